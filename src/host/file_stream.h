// Opening plain files and memory buffers as streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

// Opens a regular file. Anything else is refused without being read:
// IOERR_BADPARAM for a folder, IOERR_UNSUPPORTED for a FIFO, device, socket
// or a generated file that reports no size, with *refusal (when given) set
// to a short description; other failures leave errno set.
int32_t open_file_stream(const char* path, HIOFILE* out, const char** refusal = nullptr);
// Opens fd as a stream read in place: size bytes from the file offset origin
// (size 0: a file that reports no length, read until its end shows). name's
// last component is the stream's name (may be null). The descriptor is
// closed with the stream when owned, else it stays the caller's and open.
int32_t open_in_place_stream(int fd, bool owned, int64_t origin, int64_t size, const char* name, HIOFILE* out);
// The buffer is read in place and must outlive the handle.
int32_t open_memory_stream(const void* data, size_t size, const char* name, HIOFILE* out);

}  // namespace magpie::detail
