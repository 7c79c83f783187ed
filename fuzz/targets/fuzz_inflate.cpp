// The small-member inflater against the general ones. An input is a raw
// deflate stream behind a two-byte size (little-endian). The small
// inflater is asked for that size, and for the size libdeflate finds the
// stream to make, both with the room past it the ZIP reader gives and
// with none. Whenever it succeeds, libdeflate and zlib must inflate the
// stream to the same bytes; a difference aborts.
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

constexpr size_t kSlack = 512;            // what the ZIP reader gives past the size
constexpr size_t kMaxSize = 64 * 1024 + 1;  // past what the size prefix can say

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

libdeflate_decompressor* decompressor() {
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    return d;
}

// The small inflater asked for size with slack bytes of room past it; when
// it succeeds, the general inflaters must agree byte for byte.
void check(const uint8_t* in, size_t n, size_t size, size_t slack) {
    // Exactly the buffer asked for, so AddressSanitizer sees any write past it.
    std::vector<unsigned char> ours(size + slack), theirs(size + kSlack);
    if (!magpie::detail::inflate_small(in, n, ours.data(), size, ours.size())) return;
    size_t produced = 0;
    if (libdeflate_deflate_decompress(decompressor(), in, n, theirs.data(), theirs.size(), &produced) !=
        LIBDEFLATE_SUCCESS)
        fail("libdeflate declines", size);
    if (produced != size) fail("libdeflate's size", size);
    if (std::memcmp(ours.data(), theirs.data(), size) != 0) fail("libdeflate's bytes", size);
    if (!zlib_inflates_to(in, n, ours.data(), size)) fail("zlib", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2 || !decompressor()) return 0;
    const size_t claimed = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    data += 2;
    n -= 2;
    check(data, n, claimed, kSlack);
    check(data, n, claimed, 0);
    std::vector<unsigned char> out(kMaxSize);
    size_t made = 0;
    if (libdeflate_deflate_decompress(decompressor(), data, n, out.data(), out.size(), &made) != LIBDEFLATE_SUCCESS ||
        made == claimed)
        return 0;
    check(data, n, made, kSlack);
    check(data, n, made, 0);
    if (made > 0) check(data, n, made - 1, kSlack);  // must decline: the stream makes more
    return 0;
}
