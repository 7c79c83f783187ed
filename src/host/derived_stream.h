// Derived streams of plain streams: the records of open kinds 8 (a range of
// a stream) and 19 (the decoded view of such a range).
#pragma once

#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

// Open kind 8: the bytes [start, start + size) of parent.
struct RangeOpenRecord {
    HIOFILE parent;
    int64_t start;
    int64_t size;
};

// Open kind 19: the decoded view of a stream (a kind-8 range). The two
// 32-bit values select the decoding; the rest is reserved and zero.
struct DecodedOpenRecord {
    HIOFILE source;
    uint32_t method;
    uint32_t option;
    uint8_t reserved[24];
};

// Opens the decoded view described by record (a DecodedOpenRecord). No
// decoding is known for these streams yet, so the view presents the source
// unchanged, from its first byte to its end.
int32_t open_decoded_view(const void* record, HIOFILE* out);

}  // namespace magpie::detail
