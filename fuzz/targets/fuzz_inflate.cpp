// The small-member inflater against the general one: an input is a raw
// deflate stream behind a two-byte size (little-endian) it must inflate to.
// Whenever the small inflater succeeds, libdeflate must succeed on the same
// stream with the same bytes, and so must zlib; a difference aborts.
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/small_inflate.h"

namespace {

constexpr size_t kSlack = 512;  // what the ZIP reader gives the inflater past the size

[[noreturn]] void fail(const char* what, size_t size) {
    std::fprintf(stderr, "inflaters disagree: %s (size %zu)\n", what, size);
    std::abort();
}

bool zlib_inflates_to(const uint8_t* in, size_t n, const unsigned char* expected, size_t size) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    std::vector<unsigned char> out(size + 1);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    return rc == Z_STREAM_END && produced == size && std::memcmp(out.data(), expected, size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2) return 0;
    const size_t size = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    data += 2;
    n -= 2;
    // Exactly the buffer the reader hands over, so ASan sees any write past it.
    std::vector<unsigned char> ours(size + kSlack), theirs(size + kSlack);
    if (!magpie::detail::inflate_small(data, n, ours.data(), size, ours.size())) return 0;

    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t produced = 0;
    if (libdeflate_deflate_decompress(d, data, n, theirs.data(), theirs.size(), &produced) != LIBDEFLATE_SUCCESS)
        fail("libdeflate declines", size);
    if (produced != size) fail("libdeflate's size", size);
    if (std::memcmp(ours.data(), theirs.data(), size) != 0) fail("libdeflate's bytes", size);
    if (!zlib_inflates_to(data, n, ours.data(), size)) fail("zlib", size);
    return 0;
}
