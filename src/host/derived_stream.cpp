/*
 * Measures a source stream by seeking to its end and back, then opens a range stream over that
 * whole length, so the view starts at byte 0 wherever the source's position stood.
 */
#include "host/derived_stream.h"

#include <cstring>

#include "host/stream.h"

namespace magpie::detail {
namespace {

// The source's length, leaving its position where it was.
bool stream_length(HIOFILE s, int64_t* length) {
    if (s->info(s, IOINFO_HAS_64BIT, nullptr) == 0 && s->seek64 && s->tell64) {
        int64_t here = 0;
        if (s->tell64(s, &here) != 0 || s->seek64(s, 2, 0) != 0) return false;
        const bool ok = s->tell64(s, length) == 0;
        // Seeks back even when the length could not be read; failing to return to the old position
        // also fails the call.
        return s->seek64(s, 0, here) == 0 && ok;
    }
    uint32_t here = 0, end = 0;
    if (s->tell(s, &here) != 0 || s->seek(s, 2, 0) != 0) return false;
    const bool ok = s->tell(s, &end) == 0;
    *length = end;
    return s->seek(s, 0, static_cast<int32_t>(here)) == 0 && ok;
}

}  // namespace

int32_t open_decoded_view(const void* record, HIOFILE* out) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!record) return IOERR_BADPARAM;
    DecodedOpenRecord rec;
    // Copied out because record arrives untyped and may not be aligned for the struct.
    std::memcpy(&rec, record, sizeof rec);
    if (!rec.source) return IOERR_BADPARAM;
    int64_t length = 0;
    if (!stream_length(rec.source, &length)) return IOERR_READ;
    return open_range_stream(rec.source, 0, length, out);
}

}  // namespace magpie::detail
