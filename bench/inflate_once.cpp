// Inflates one deflated member of a ZIP file with the small-member
// inflater and with libdeflate, for instruction counts per member under
// callgrind (bench/inflate_parts.sh). Each inflater runs once unmeasured
// (symbol binding, the fixed-code tables), then once in its counted_
// function, the one callgrind is told to count.
//
//   inflate_once FILE        lists the members: index, sizes, name
//   inflate_once FILE INDEX  inflates that member with both
#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/small_inflate.h"

namespace {

constexpr size_t kSlack = 512;  // what the ZIP reader gives past the size

struct Member {
    std::string name;
    const unsigned char* data;
    size_t compressed, size;
};

unsigned le16(const unsigned char* p) { return p[0] | p[1] << 8; }
size_t le32(const unsigned char* p) { return le16(p) | static_cast<size_t>(le16(p + 2)) << 16; }

// The deflated members, from the central directory.
std::vector<Member> members(const std::string& zip) {
    std::vector<Member> found;
    const auto* p = reinterpret_cast<const unsigned char*>(zip.data());
    size_t end = zip.size() >= 22 ? zip.size() - 22 : 0;
    while (end > 0 && le32(p + end) != 0x06054b50) --end;
    if (zip.size() < 22 || le32(p + end) != 0x06054b50) return found;
    size_t at = le32(p + end + 16);
    for (unsigned n = le16(p + end + 10); n > 0 && at + 46 <= zip.size() && le32(p + at) == 0x02014b50; --n) {
        const unsigned method = le16(p + at + 10), name_len = le16(p + at + 28);
        const size_t compressed = le32(p + at + 20), size = le32(p + at + 24), local = le32(p + at + 42);
        const std::string name = zip.substr(at + 46, name_len);
        at += 46 + name_len + le16(p + at + 30) + le16(p + at + 32);
        if (method != 8 || local + 30 > zip.size()) continue;
        const size_t data = local + 30 + le16(p + local + 26) + le16(p + local + 28);
        if (data + compressed <= zip.size()) found.push_back({name, p + data, compressed, size});
    }
    return found;
}

}  // namespace

extern "C" __attribute__((noinline)) bool counted_small(const Member& m, unsigned char* out) {
    return magpie::detail::inflate_small(m.data, m.compressed, out, m.size, m.size + kSlack);
}

extern "C" __attribute__((noinline)) bool counted_libdeflate(libdeflate_decompressor* d, const Member& m,
                                                             unsigned char* out) {
    size_t produced = 0;
    return libdeflate_deflate_decompress(d, m.data, m.compressed, out, m.size + kSlack, &produced) ==
               LIBDEFLATE_SUCCESS &&
           produced == m.size;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: inflate_once FILE [INDEX]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string zip{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const std::vector<Member> list = members(zip);
    if (argc < 3) {
        for (size_t i = 0; i < list.size(); ++i)
            std::printf("%zu\t%zu\t%zu\t%s\n", i, list[i].compressed, list[i].size, list[i].name.c_str());
        return 0;
    }
    const size_t index = std::strtoul(argv[2], nullptr, 10);
    if (index >= list.size()) return 2;
    const Member& m = list[index];
    std::vector<unsigned char> a(m.size + kSlack), b(m.size + kSlack);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return 1;
    size_t produced = 0;
    magpie::detail::inflate_small(m.data, m.compressed, a.data(), m.size, a.size());
    libdeflate_deflate_decompress(d, m.data, m.compressed, b.data(), b.size(), &produced);
    const bool ours = counted_small(m, a.data()), theirs = counted_libdeflate(d, m, b.data());
    libdeflate_free_decompressor(d);
    std::printf("%s %s\n", ours ? "inflated" : "declined",
                ours && theirs && std::memcmp(a.data(), b.data(), m.size) == 0 ? "same" : "differs");
    return 0;
}
