// Small readers shared by the binary verifiers: fixed byte runs, literal
// comparisons and four-character codes, all through the probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/probe.h"

namespace magpie::detail::binary {

// A four-character code as its big-endian 32-bit value: fourcc("ftyp").
constexpr uint32_t fourcc(std::string_view s) {
    return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Positions the probe at an absolute offset; false when the stream refuses.
inline bool seek_to(FIPROBE* p, int64_t offset) { return FIProbeSeek(p, offset, 0) == 0; }

// The probe's position cut to 32 bits, as the 32-bit positioning rule counts.
inline uint32_t tell32(const FIPROBE* p) { return static_cast<uint32_t>(FIProbeTell(p)); }

// Reads n bytes into out (each 0..255); false at the first missing byte.
inline bool read_bytes(FIPROBE* p, uint16_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = FIProbeGetByte(p);
        if (out[i] == kProbeEnd) return false;
    }
    return true;
}

// Reads bytes and compares them with a literal, stopping at the first byte
// that differs; the end of the data never matches.
inline bool match_bytes(FIPROBE* p, std::string_view literal) {
    for (char c : literal)
        if (FIProbeGetByte(p) != static_cast<uint8_t>(c)) return false;
    return true;
}

// Four bytes as a big-endian code; false when one is missing.
inline bool read_fourcc(FIPROBE* p, uint32_t* code) { return FIProbeGetDWordBE(p, code) == 0; }

}  // namespace magpie::detail::binary
