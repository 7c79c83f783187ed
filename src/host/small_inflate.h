// An inflater for the small deflated members that identification reads
// whole: a package's content types, relationships and properties parts, a
// few kilobytes each inflated from a few hundred bytes.
//
// A general inflater builds large decoding tables for every dynamic block,
// which costs more than decoding the few hundred symbols such a part holds.
// This one sizes its tables for small alphabets and takes a slower path for
// the rare long codes.
//
// It is conservative: it succeeds only on a complete raw deflate stream
// (final block seen) that inflates to exactly the size asked for, and it
// declines anything unusual (incomplete or over-subscribed codes beyond the
// single-code cases, reserved symbols and block types, distances before the
// output's start, reading past the input, output past the size). Whatever it
// decodes, a general inflater decodes to the same bytes; whatever it
// declines is left to one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace magpie::detail {

// Members inflating to at most this are tried here first: the package
// parts identification reads are 0.6 to 4 KiB. Past that the general
// inflater's faster symbol loop outweighs its table set-up (measured by
// instruction counts on XML members).
inline constexpr size_t kSmallInflateLimit = 4 * 1024;

// Inflates the raw deflate stream [in, in + in_size) into out, which has
// room for capacity bytes (capacity >= size). True only when the stream is
// complete and makes exactly size bytes; bytes of out past size may be
// overwritten either way (room past size lets matches be copied a word at a
// time). Reads no byte outside the input, allocates nothing, never throws.
bool inflate_small(const unsigned char* in, size_t in_size, unsigned char* out, size_t size,
                   size_t capacity) noexcept;

}  // namespace magpie::detail
