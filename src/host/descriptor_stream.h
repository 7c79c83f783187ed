// A stream over an open descriptor: a regular file or block device read in
// place, or a pipe, FIFO, terminal, socket or character device read once, in
// order, with the part read kept for the identification's later reads. A
// read that fails (or a temporary file that cannot be written) is kept and
// answers the read-failure info query.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "magpie/fi.h"

namespace magpie::detail {

struct DescriptorLimits {
    // Bytes of a sequential descriptor kept in memory; what arrives beyond
    // goes to a private temporary file, unlinked at once.
    uint32_t memory_bytes = 1u << 20;
    // Bytes read at most from a sequential descriptor; 0 for no bound. What
    // lies beyond counts as past the end of the data.
    uint64_t max_bytes = 0;
    // How long one read of a sequential descriptor may wait for data, in
    // milliseconds; a read that waits longer ends the data. -1 waits.
    int read_timeout_ms = -1;
    // Sequential only: called with every byte once it is kept, in order;
    // null for none. Outlives the stream.
    const std::function<void(const void*, size_t)>* observe = nullptr;
};

// Opens fd (which stays the caller's and open) as a read-only stream named
// name (may be null; its extension takes part in some tests). A regular file
// is read from the descriptor's current offset. Answers an IOERR_* status,
// and on failure the errno that says why in *error (EISDIR for a folder,
// ENOMEM when memory ran out). opened, when given, is the descriptor's status
// taken just after the caller opened it: it is not taken again, and a file
// is read from offset 0.
int32_t open_descriptor_stream(int fd, const char* name, const DescriptorLimits& limits, HIOFILE* out, int* error,
                               const struct stat* opened = nullptr);

}  // namespace magpie::detail
