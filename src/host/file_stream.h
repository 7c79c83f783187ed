// Opening plain files and memory buffers as streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

int32_t open_file_stream(const char* path, HIOFILE* out);
// The buffer is read in place and must outlive the handle.
int32_t open_memory_stream(const void* data, size_t size, const char* name, HIOFILE* out);

}  // namespace magpie::detail
