// Executables and libraries: ELF files by type, class and byte order, and
// headerless DOS programs.
#include <algorithm>

#include "verify/system/reading.h"
#include "verify/system/verifiers.h"

namespace magpie::detail::system {
namespace {

// The ELF answers: a base per file type, plus class and byte order
// (32-bit LSB, 32-bit MSB, 64-bit LSB, 64-bit MSB).
constexpr uint16_t kElfRelocatable = 3000;
constexpr uint16_t kElfExecutable = 3004;
constexpr uint16_t kElfPie = 3008;
constexpr uint16_t kElfShared = 3012;
constexpr uint16_t kElfCore = 3016;

constexpr uint32_t kPtDynamic = 2;
constexpr int64_t kDtFlags1 = 0x6ffffffb;
constexpr uint64_t kDf1Pie = 0x08000000;

// Bounds on what is read of a hostile header: program headers and
// dynamic entries beyond these are not looked at.
constexpr unsigned kMaxProgramHeaders = 256;
constexpr unsigned kMaxDynamicEntries = 1024;

struct ElfLayout {
    bool is64;
    Fields f;
    uint64_t phoff;
    unsigned phentsize;
    unsigned phnum;
};

struct Segment {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool present = false;
};

// ET_DYN holds both shared objects and position-independent executables;
// the linker marks the latter with DF_1_PIE in DT_FLAGS_1. A program
// interpreter alone does not tell them apart: the C library asks for one
// so that it can be run, and is a shared object.
bool is_pie(FIPROBE* p, const ElfLayout& e) {
    const unsigned need = e.is64 ? 56 : 32;
    if (e.phentsize < need) return false;
    Segment dynamic;
    uint8_t ph[56];
    const unsigned count = std::min(e.phnum, kMaxProgramHeaders);
    for (unsigned i = 0; i < count && !dynamic.present; ++i) {
        if (read_at(p, static_cast<int64_t>(e.phoff + uint64_t{i} * e.phentsize), ph, need) != need) break;
        if (e.f.u32(ph) != kPtDynamic) continue;
        dynamic = {e.is64 ? e.f.u64(ph + 8) : e.f.u32(ph + 4), e.is64 ? e.f.u64(ph + 32) : e.f.u32(ph + 16), true};
    }
    if (!dynamic.present) return false;
    const unsigned entry = e.is64 ? 16 : 8;
    const auto entries = static_cast<unsigned>(std::min<uint64_t>(dynamic.size / entry, kMaxDynamicEntries));
    uint8_t d[16];
    for (unsigned i = 0; i < entries; ++i) {
        if (read_at(p, static_cast<int64_t>(dynamic.offset + uint64_t{i} * entry), d, entry) != entry) break;
        const int64_t tag = e.is64 ? static_cast<int64_t>(e.f.u64(d)) : static_cast<int32_t>(e.f.u32(d));
        if (tag == 0) break;
        if (tag == kDtFlags1) return ((e.is64 ? e.f.u64(d + 8) : e.f.u32(d + 4)) & kDf1Pie) != 0;
    }
    return false;
}

}  // namespace
}  // namespace magpie::detail::system

using namespace magpie::detail::system;

uint16_t FIVerifyELF(FIPROBE* p) {
    uint8_t h[64];
    const size_t got = read_at(p, 0, h, sizeof h);
    if (got < 52) return 0;
    const bool is64 = h[4] == 2;
    if (is64 && got < 64) return 0;
    const Fields f{h[5] == 2};
    const unsigned variant = (is64 ? 2u : 0u) + (f.big_endian ? 1u : 0u);
    switch (f.u16(h + 16)) {
        case 1: return static_cast<uint16_t>(kElfRelocatable + variant);
        case 2: return static_cast<uint16_t>(kElfExecutable + variant);
        case 4: return static_cast<uint16_t>(kElfCore + variant);
        case 3: break;
        default: return 0;
    }
    const ElfLayout e{is64, f, is64 ? f.u64(h + 32) : f.u32(h + 28), f.u16(h + (is64 ? 54 : 42)),
                      f.u16(h + (is64 ? 56 : 44))};
    return static_cast<uint16_t>((is_pie(p, e) ? kElfPie : kElfShared) + variant);
}

namespace {

constexpr uint16_t kDosCom = 3162;
// A COM program is loaded at offset 100h of one 64 KiB segment.
constexpr int64_t kMaxComSize = 0xFF00;

// Text of any code page has no control bytes besides the line and page
// layout ones; machine code and its data almost always do.
bool holds_control_bytes(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = b[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1A) || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

uint16_t FIVerifyDOSCom(FIPROBE* p) {
    const int64_t size = stream_size(p);
    if (size < 3 || size > kMaxComSize) return 0;
    uint8_t b[64];
    const size_t got = read_at(p, 0, b, sizeof b);
    if (got < 3) return 0;
    // The jump's target as an offset into the file: the instruction pointer
    // wraps within the segment, where the file starts at 100h.
    const unsigned next = b[0] == 0xEB ? 0x102u : 0x103u;
    const unsigned displacement = b[0] == 0xEB ? static_cast<unsigned>(static_cast<int8_t>(b[1]))
                                               : static_cast<unsigned>(b[1] | (b[2] << 8));
    const int64_t target = static_cast<int64_t>((next + displacement) & 0xFFFFu) - 0x100;
    if (target < 0 || target >= size) return 0;
    return holds_control_bytes(b, got) ? kDosCom : 0;
}
