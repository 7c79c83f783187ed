// Bytecode and compiled data: Python bytecode, compiled terminfo entries and
// gettext message catalogues.
#include <algorithm>
#include <iterator>

#include "verify/system/reading.h"
#include "verify/system/verifiers.h"

namespace magpie::detail::system {
namespace {

// Python's bytecode magic numbers, by the release that wrote them. Each
// release used a run of numbers during its development; the ranges below
// hold every number a release line used (the 2.x "-U" variants are one
// more than the plain ones).
struct MagicRange {
    uint16_t low, high;
    uint16_t id;
};

constexpr MagicRange kPythonMagics[] = {
    {3000, 3131, 3046}, {3141, 3151, 3047}, {3160, 3180, 3048}, {3190, 3230, 3049}, {3250, 3310, 3050},
    {3320, 3351, 3051}, {3360, 3379, 3052}, {3390, 3399, 3053}, {3400, 3419, 3054}, {3420, 3429, 3055},
    {3430, 3449, 3056}, {3450, 3499, 3057}, {3500, 3549, 3058}, {3550, 3599, 3059}, {3600, 3699, 3060},
    {20121, 20122, 3040}, {50428, 50429, 3040}, {50823, 50824, 3040}, {60202, 60203, 3040},
    {60717, 60718, 3040}, {62011, 62022, 3041}, {62041, 62062, 3042}, {62071, 62132, 3043},
    {62151, 62162, 3044}, {62171, 62212, 3045},
};

const MagicRange* python_release(uint16_t magic) {
    for (const auto& r : kPythonMagics)
        if (magic >= r.low && magic <= r.high) return &r;
    return nullptr;
}

// The header before the marshalled code object grew twice: a source size
// in 3.3, a flags word in 3.7 (PEP 552).
size_t python_header_size(uint16_t magic) {
    if (magic < 3190 || magic >= 20000) return 8;  // 2.x numbers are the larger ones
    if (magic < 3390) return 12;
    return 16;
}

// A marshalled code object: type 'c', with the reference flag (80h) that
// 3.4 and later set.
bool is_code_object(uint8_t b) { return b == 'c' || b == ('c' | 0x80); }

}  // namespace
}  // namespace magpie::detail::system

using namespace magpie::detail::system;

uint16_t FIVerifyPythonBytecode(FIPROBE* p) {
    uint8_t h[17];
    const size_t got = read_at(p, 0, h, sizeof h);
    if (got < 9) return 0;
    const uint16_t magic = le16(h);
    const MagicRange* release = python_release(magic);
    if (!release) return 0;
    const size_t header = python_header_size(magic);
    if (got <= header) return 0;
    // Flags: 0 for a time stamp, 1 or 3 for a source hash.
    if (header == 16) {
        const uint32_t flags = le32(h + 4);
        if (flags != 0 && flags != 1 && flags != 3) return 0;
    }
    return is_code_object(h[header]) ? release->id : 0;
}

namespace {

// The legacy format (magic 0432) stores numbers in 16 bits, the extended
// one in 32.
constexpr uint16_t kTerminfoExtended = 01036;
constexpr uint16_t kTerminfo = 3064;
constexpr uint16_t kTerminfoExtendedId = 3065;

// Bounds ncurses itself applies when it reads an entry.
constexpr int kMaxNames = 4096;
constexpr int kMaxCounts = 4096;

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

uint16_t FIVerifyTerminfo(FIPROBE* p) {
    uint8_t b[12 + 128];
    const size_t got = read_at(p, 0, b, sizeof b);
    if (got < 14) return 0;
    const uint16_t id = le16(b) == kTerminfoExtended ? kTerminfoExtendedId : kTerminfo;
    const auto field = [&](int i) { return static_cast<int16_t>(le16(b + 2 * i)); };
    const int names = field(1);
    if (names < 2 || names > kMaxNames) return 0;
    for (int i = 2; i <= 4; ++i)
        if (field(i) < 0 || field(i) > kMaxCounts) return 0;
    if (field(5) < 0) return 0;
    // The names section: "name|alias|description", ended by its only NUL.
    const size_t length = static_cast<size_t>(names);
    const size_t shown = std::min(length, got - 12);
    for (size_t i = 0; i < shown; ++i) {
        const uint8_t c = b[12 + i];
        if (c == 0) return i + 1 == length ? id : 0;
        if (!printable(c)) return 0;
    }
    return shown < length ? id : 0;
}

namespace {

constexpr uint16_t kGettextLittle = 3066;
constexpr uint16_t kGettextBig = 3067;
constexpr uint32_t kMaxMessages = 1u << 24;

}  // namespace

uint16_t FIVerifyGettext(FIPROBE* p) {
    uint8_t h[28];
    if (read_at(p, 0, h, sizeof h) != sizeof h) return 0;
    const Fields f{h[0] == 0x95};
    const int64_t size = stream_size(p);
    // Major revisions 0 and 1 exist; the tables lie after the header and
    // inside the file.
    if ((f.u32(h + 4) >> 16) > 1) return 0;
    const uint32_t count = f.u32(h + 8), originals = f.u32(h + 12), translations = f.u32(h + 16);
    if (count > kMaxMessages) return 0;
    for (uint32_t table : {originals, translations})
        if (table < 28 || static_cast<int64_t>(table) + 8 * static_cast<int64_t>(count) > size) return 0;
    return f.big_endian ? kGettextBig : kGettextLittle;
}
