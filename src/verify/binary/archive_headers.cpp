// Archive and data-file headers: the tar header block, and two data files
// whose first block carries its own cross-checks.
//
// A tar header has no magic number before POSIX added "ustar", so the check
// rests on its octal fields and its checksum. Writers disagree on how to sum
// (old ones added the bytes as signed chars), so both sums are accepted.
// Blocks whose checksum fails get one more chance: a block whose 16-bit word
// sum is zero and that has a number in its checksum field or its name.
#include <cstring>

#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::binary::seek_to;

namespace {

constexpr uint16_t kTarBlock = 512;

struct Field {
    uint16_t offset;
    int16_t width;
    // Some ustar writers leave the owner and group ids all NUL: the value is
    // 0 there. A field that merely begins with NUL stays invalid.
    bool nul_under_ustar = false;
};

constexpr Field kName = {0, 8};  // the first 8 bytes, read as a number in the fallback
constexpr Field kNumericFields[] = {
    {100, 8},         // mode
    {108, 8, true},   // owner id
    {116, 8, true},   // group id
    {124, 12},        // size
    {136, 12},        // modification time
};
constexpr Field kChecksum = {148, 8};
constexpr uint16_t kMagicOffset = 257;

bool is_octal(uint8_t c) { return c >= '0' && c <= '7'; }

bool all_nul(const uint8_t* field, int16_t width) {
    for (int16_t i = 0; i < width; ++i)
        if (field[i] != 0) return false;
    return true;
}

// Shared by the field parser and the fallback's reading of the name. A
// lenient reading ends the number at any non-digit and never fails.
int32_t parse_octal(const uint8_t* field, int16_t width, uint32_t* value, bool ustar, bool lenient) {
    *value = 0;
    int16_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '0')) ++i;
    if (ustar && i == 0) {
        if (width < 1) return 1;
        if (field[0] >= 0x80) return 0;  // a base-256 number
    }
    if (width < 1) return 1;
    if (i == width) return 0;
    for (; i < width; ++i) {
        const uint8_t c = field[i];
        if (!is_octal(c)) {
            if (lenient) return 0;
            if (c == 0 || c == ' ') return i > 0 ? 0 : 1;
            return 1;
        }
        *value = *value * 8 + static_cast<uint32_t>(c - '0');
    }
    return 0;
}

// --- echoed bytes -----------------------------------------------------------------

constexpr int32_t kEchoMagic = 0xFF37;
constexpr int64_t kEchoOffsetField = 14;
constexpr int64_t kEchoSample = 34;
constexpr int kEchoLength = 8;
constexpr int32_t kEchoMinOffset = 1024;

// Compares the next bytes with the sample; a byte past the end reads as
// 0xFFFF and agrees with another such byte.
bool echoes(FIPROBE* p, const uint16_t (&sample)[kEchoLength]) {
    for (uint16_t b : sample)
        if (FIProbeGetByte(p) != b) return false;
    return true;
}

// --- marker entries ----------------------------------------------------------------

constexpr uint32_t kMarkerBlock = 512;
constexpr int64_t kMarkerEntry = 12;
constexpr int64_t kMarkerEntries = 42;

}  // namespace

int32_t FIParseOctalField(const uint8_t* field, int16_t width, uint32_t* value, bool ustar) {
    return parse_octal(field, width, value, ustar, false);
}

int32_t FICheckTarHeader(const uint8_t* block, uint16_t count) {
    if (count != kTarBlock) return 1;
    const bool ustar = std::memcmp(block + kMagicOffset, "ustar", 5) == 0;
    uint32_t value = 0;
    for (const Field& f : kNumericFields) {
        if (ustar && f.nul_under_ustar && all_nul(block + f.offset, f.width)) continue;
        if (FIParseOctalField(block + f.offset, f.width, &value, ustar) != 0) return 1;
    }

    uint32_t checksum = 0;
    const bool checksum_valid = FIParseOctalField(block + kChecksum.offset, kChecksum.width, &checksum, ustar) == 0;
    if (checksum_valid) {
        int64_t signed_sum = 0, unsigned_sum = 0;
        for (uint16_t i = 0; i < kTarBlock; ++i) {
            const bool in_checksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
            const uint8_t c = in_checksum ? ' ' : block[i];
            signed_sum += static_cast<int8_t>(c);
            unsigned_sum += c;
        }
        if (signed_sum == checksum || unsigned_sum == checksum) return 0;
    }

    uint16_t word_sum = 0;
    for (uint16_t i = 0; i < kTarBlock; i += 2)
        word_sum = static_cast<uint16_t>(word_sum + block[i] * 256 + static_cast<int8_t>(block[i + 1]));
    uint32_t name_number = 0;
    parse_octal(block + kName.offset, kName.width, &name_number, ustar, true);
    if (name_number == 0 && checksum == 0) return 1;
    return word_sum == 0 ? 0 : 1;
}

uint16_t FIVerifyEchoedBytes(FIPROBE* p) {
    if (!seek_to(p, 0) || FIProbeGetWordLE(p) != kEchoMagic) return 0;
    if (!seek_to(p, kEchoOffsetField)) return 0;
    const int32_t offset = FIProbeGetWordLE(p);
    if (offset + 15 < kEchoMinOffset) return 0;
    if (!seek_to(p, kEchoSample)) return 0;
    uint16_t sample[kEchoLength];
    for (auto& b : sample) b = FIProbeGetByte(p);
    // The sample reappears at one of two places after the offset.
    if (!seek_to(p, offset + 15)) return 0;
    if (echoes(p, sample)) return 1212;
    if (!seek_to(p, offset + 57)) return 0;
    return echoes(p, sample) ? 1212 : 0;
}

uint16_t FIVerifyMarkerEntries(FIPROBE* p) {
    HIOFILE h = p->handle;
    uint32_t length = 0;
    if (h->seek(h, 2, 0) == 0 && h->tell(h, &length) == 0 && seek_to(p, length) && length % kMarkerBlock != 0)
        return 0;
    for (int64_t i = 0; i < kMarkerEntries; ++i) {
        if (!seek_to(p, i * kMarkerEntry)) return 0;
        if (magpie::detail::binary::match_bytes(p, "\xFF\xFF\xFF\x7F")) return 1213;
    }
    return 0;
}
