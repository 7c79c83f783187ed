// Position bookkeeping shared by the stream kinds: seeks may go past the end
// (a read there delivers nothing), never before the start; the 32-bit tell
// refuses positions it cannot express.
#pragma once

#include <climits>
#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

inline int32_t seek_position(int64_t& pos, int64_t size, uint16_t whence, int64_t offset) {
    int64_t base = 0;
    if (whence == 1) base = pos;
    else if (whence == 2) base = size;
    else if (whence != 0) return IOERR_BADPARAM;
    if (offset < 0 ? base < INT64_MIN - offset : base > INT64_MAX - offset) return IOERR_BADPARAM;
    const int64_t target = base + offset;
    if (target < 0) return IOERR_BADPARAM;
    pos = target;
    return 0;
}

inline int32_t tell_position(int64_t pos, uint32_t* position) {
    if (!position) return IOERR_BADPARAM;
    if (pos > static_cast<int64_t>(UINT32_MAX)) return IOERR_UNSUPPORTED;
    *position = static_cast<uint32_t>(pos);
    return 0;
}

inline int32_t tell_position(int64_t pos, int64_t* position) {
    if (!position) return IOERR_BADPARAM;
    *position = pos;
    return 0;
}

// The write operation of read-only streams.
inline int32_t refuse_write(HIOFILE, const void*, uint32_t, uint32_t* count) {
    if (count) *count = 0;
    return IOERR_UNSUPPORTED;
}

}  // namespace magpie::detail
