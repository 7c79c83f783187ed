// GMime streams of the mail walk. GMime parses a message from a stream and,
// when that stream can seek, keeps each part's content as a range of it
// rather than a copy; so the walk hands GMime the member's own bytes (in
// memory or in its spilled file) through a stream that reads the handle in
// place, and a message that has to be written out again (an attached
// message) goes into a Content that spills past the memory cap like any
// member's bytes.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>

#include "magpie/fi.h"
#include "magpie/members.hpp"
#include "members/content.h"

namespace magpie::detail::members {

// A read-only GMime stream over the whole of h, read where it lies (h's
// position is moved at every read, so other readers of h must seek before
// they read). h must outlive the stream and every substream GMime makes of
// it. Null when h's length cannot be told.
GMimeStream* handle_gmime_stream(HIOFILE h);

// Where a GMime stream writes to: content, held in memory up to memory_cap,
// spilled past it to a temporary file of temps, and never more than limit
// bytes (the walk's remaining byte budget).
struct ContentSink {
    Content content;
    uint64_t memory_cap = 0;
    TempFiles* temps = nullptr;
    uint64_t limit = 0;
    // The bytes written, kept or not.
    uint64_t total = 0;
    // kOk while every byte was kept; kByteLimit once the limit cut the
    // bytes off (writing then fails), kTempFileLimit when no temporary file
    // was at hand (the head up to memory_cap is kept, the rest counted).
    MemberStatus status = MemberStatus::kOk;

    // Takes n more bytes; false once the limit has cut them off.
    bool write(const char* bytes, size_t n);

private:
    bool keep(const char* bytes, size_t n);
    bool keeping_ = true;
};

// A write-only GMime stream into sink, which must outlive it.
GMimeStream* sink_gmime_stream(ContentSink& sink);

}  // namespace magpie::detail::members
