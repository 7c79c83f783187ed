// Small helpers for verifiers that read text through the probe.
#pragma once

#include <cstdint>

#include "engine/probe.h"

namespace magpie::detail {

// Gives the byte just delivered by FIProbeGetByte back to the window, so the
// next read delivers it again. A byte that came out of the window is still
// there; after the end of the data there is nothing to give back.
inline void give_back_byte(FIPROBE* probe) {
    if (probe->cursor > probe->window && probe->remaining < static_cast<int32_t>(probe->filled)) {
        ++probe->remaining;
        --probe->cursor;
    }
}

// ASCII-only case folding; text formats of this family never fold other bytes.
inline constexpr uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline constexpr uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

inline constexpr bool is_blank(uint16_t c) { return c == ' ' || c == '\t'; }
inline constexpr bool is_white(uint16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline constexpr bool is_digit(uint16_t c) { return c >= '0' && c <= '9'; }

}  // namespace magpie::detail
