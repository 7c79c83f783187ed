// What readers of a stream may learn from a memory stream: its bytes, to
// be read in place instead of copied out through its read operation.
#pragma once

#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

// True when h is a memory stream (open_memory_stream, IOOpen of a memory
// descriptor); *data and *size are then the caller's buffer, which lives
// at least as long as the stream.
bool memory_stream_bytes(HIOFILE h, const unsigned char** data, uint64_t* size);

}  // namespace magpie::detail
