// What the fuzz targets share: one-time host initialisation, plain memory
// streams over the input, and reading a handle to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/file_stream.h"
#include "host/stream.h"
#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::fuzz {

// A finding that is not a memory fault: a broken contract of the library.
// It aborts, so libFuzzer records the input as a crash.
#define MAGPIE_FUZZ_CHECK(condition) \
    do {                             \
        if (!(condition)) std::abort(); \
    } while (0)

inline void init_host() { FIInit(); }

// A plain stream over the input (a compound file stays a byte stream here;
// IOOpen would turn it into a storage).
inline detail::OwnedHandle plain_stream(const uint8_t* data, size_t size, const char* name = nullptr) {
    HIOFILE h = nullptr;
    if (detail::open_memory_stream(data, size, name, &h) != 0) return {};
    return detail::OwnedHandle(h);
}

// Reads h to its end in chunks, at most limit bytes, and answers how many
// were delivered. A read must never claim more than it was asked for.
inline uint64_t drain(HIOFILE h, uint64_t limit = uint64_t{1} << 26) {
    static thread_local uint8_t chunk[16384];
    uint64_t total = 0;
    while (total < limit) {
        uint32_t count = 0;
        if (h->read(h, chunk, sizeof chunk, &count) != 0) break;
        MAGPIE_FUZZ_CHECK(count <= sizeof chunk);
        if (count == 0) break;
        total += count;
    }
    return total;
}

}  // namespace magpie::fuzz
