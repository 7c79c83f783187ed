// Block reads and fixed-width fields for the system verifiers, whose
// formats are laid out as headers at known offsets in either byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/probe.h"

namespace magpie::detail::system {

// Reads up to n bytes from offset into out; answers how many were read
// (fewer at the end of the data, 0 when the stream cannot be positioned).
inline size_t read_at(FIPROBE* p, int64_t offset, uint8_t* out, size_t n) {
    if (FIProbeSeek(p, offset, 0) != 0) return 0;
    size_t got = 0;
    while (got < n) {
        const uint16_t b = FIProbeGetByte(p);
        if (b == kProbeEnd) break;
        out[got++] = static_cast<uint8_t>(b);
    }
    return got;
}

// The stream's length, or -1 when it cannot be told.
inline int64_t stream_size(FIPROBE* p) {
    if (FIProbeSeek(p, 0, 2) != 0) return -1;
    return FIProbeTell(p);
}

inline uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
inline uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
inline uint32_t le32(const uint8_t* b) {
    return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint32_t be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline uint64_t le64(const uint8_t* b) { return le32(b) | (uint64_t{le32(b + 4)} << 32); }
inline uint64_t be64(const uint8_t* b) { return (uint64_t{be32(b)} << 32) | be32(b + 4); }

// Fields of a header whose byte order the file states.
struct Fields {
    bool big_endian;
    uint16_t u16(const uint8_t* b) const { return big_endian ? be16(b) : le16(b); }
    uint32_t u32(const uint8_t* b) const { return big_endian ? be32(b) : le32(b); }
    uint64_t u64(const uint8_t* b) const { return big_endian ? be64(b) : le64(b); }
};

}  // namespace magpie::detail::system
