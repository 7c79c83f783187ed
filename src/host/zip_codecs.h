// Member decoders for the ZIP methods beyond stored and deflated data:
// bzip2 (method 12), LZMA (14) and Zstandard (93), which archivers other
// than the office suites write when asked for better compression.
//
// Each decodes one member's data as a stream, from compressed chunks into
// the caller's buffer, so a member is never held whole and the view's bound
// on what a member delivers bounds what is decoded. Their own memory is
// bounded too: a dictionary or window is never sized beyond what that bound
// can reach back into, whatever the member's header claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace magpie::detail {

enum class CodecStep {
    kMore,    // room or input ran out; call again with more of whichever
    kEnd,     // the compressed stream ended
    kFailed,  // corrupt data, or memory for the decoder ran out
};

class MemberCodec {
public:
    virtual ~MemberCodec() = default;
    // Decodes from [in, in + in_left) into [out, out + out_left), advancing
    // both past what was consumed and produced.
    virtual CodecStep decode(const unsigned char*& in, size_t& in_left, char*& out, size_t& out_left) = 0;
};

inline constexpr uint16_t kZipMethodBzip2 = 12;
inline constexpr uint16_t kZipMethodLzma = 14;
inline constexpr uint16_t kZipMethodZstd = 93;

// True for the methods make_member_codec decodes.
bool member_codec_known(uint16_t method);

// A decoder for a member of method whose inflated size the directory gives
// as size; null for other methods or when no memory was left.
std::unique_ptr<MemberCodec> make_member_codec(uint16_t method, uint64_t size);

}  // namespace magpie::detail
