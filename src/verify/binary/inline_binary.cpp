// In-line binary verifiers: formats whose few magic bytes are not decisive,
// confirmed by their internal structure (length fields, offset chains,
// record streams, checksums), and the candidates that hand a sample or a
// position over to a verifier of the binary family.
//
// Value conventions: W16 is a little-endian word computed in 16 bits, where
// the end value either fails the test ("end fails") or takes part in the
// arithmetic; D32 adds its four bytes as signed 16-bit values, so a byte past
// the end contributes -1 at its place.
#include "verify/binary/inline_binary.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "host/stream.h"
#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::binary::match_bytes;
using magpie::detail::binary::read_bytes;
using magpie::detail::binary::seek_to;
using magpie::detail::binary::tell32;

namespace {

// W16 taking part as read: b0 + 256 b1 in 16 bits.
uint16_t w16(FIPROBE* p) {
    const uint16_t b0 = FIProbeGetByte(p);
    const uint16_t b1 = FIProbeGetByte(p);
    return static_cast<uint16_t>(b0 + 256 * b1);
}

// W16 where a missing byte fails.
std::optional<uint16_t> w16_strict(FIPROBE* p) {
    const int32_t v = FIProbeGetWordLE(p);
    if (v < 0) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// D32: a missing byte counts as -1 at its place.
int32_t d32(FIPROBE* p) {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto b = static_cast<int16_t>(FIProbeGetByte(p));
        value += static_cast<uint32_t>(static_cast<int32_t>(b)) << shift;
    }
    return static_cast<int32_t>(value);
}

// x - 1 in 32-bit arithmetic, wrapping like the format's own readers.
int32_t minus_one(int32_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x) - 1); }

// W16 read as signed and made non-negative (0xFFFF when a byte is missing).
int32_t w16_magnitude(FIPROBE* p) {
    const int32_t v = FIProbeGetWordLE(p);
    const auto s = static_cast<int16_t>(v < 0 ? 0xFFFF : v);
    return s < 0 ? -int32_t{s} : s;
}

// advance n: the interpreter's positioning rule, in 32-bit arithmetic.
bool advance(FIPROBE* p, uint32_t n) { return FIProbeSetPosition32(p, tell32(p) + n); }

template <size_t N>
bool one_of(uint16_t b, const std::array<uint8_t, N>& set) {
    return b != kProbeEnd && std::find(set.begin(), set.end(), b) != set.end();
}

// --- 1010 -------------------------------------------------------------------------

constexpr uint32_t kChecksumHeader = 32;
constexpr uint32_t kChecksumMaxEnd = 2048;
// The position counter is 16-bit: after this many words it repeats itself.
constexpr uint32_t kChecksumMaxWords = 0x8000;

// --- 1041 -------------------------------------------------------------------------

constexpr uint16_t kDirectoryEntry = 14;
constexpr uint16_t kWantedEntry = 99;
constexpr uint16_t kWantedLength = 456;
constexpr uint16_t kWantedMark = 0xB3;

// --- 1201 -------------------------------------------------------------------------

constexpr uint16_t kDbfMinHeader = 48;  // the table header and one field descriptor
constexpr int64_t kDbfFirstFieldType = 43;
constexpr std::array<uint8_t, 6> kDbfFieldTypes = {'C', 'D', 'F', 'L', 'M', 'N'};

// --- 1206 -------------------------------------------------------------------------

constexpr int64_t kParadoxHeaderSize = 2;
constexpr int64_t kParadoxFieldCount = 32;
constexpr int64_t kParadoxFileVersion = 57;
constexpr int64_t kParadoxMark = 62;
constexpr int64_t kParadoxFields = 88;
constexpr int64_t kParadoxLaterFields = 120;
constexpr std::array<uint8_t, 12> kParadoxFieldTypes = {1, 2, 3, 4, 5, 6, 9, 12, 13, 14, 15, 16};

// --- 1416 -------------------------------------------------------------------------

constexpr int kWorksheetRecords = 5;
constexpr uint16_t kWorksheetMaxLength = 128;

// --- 1528 -------------------------------------------------------------------------

constexpr uint32_t kCgmLimit = 2576;

// The last element number of each class that has elements at all: 0
// delimiters, 1 metafile descriptors, 6 escape, 7 external.
std::optional<unsigned> cgm_last_element(unsigned cls) {
    switch (cls) {
        case 0: return 20;
        case 1: return 23;
        case 6: return 1;
        case 7: return 2;
        default: return std::nullopt;
    }
}

// --- 1535 -------------------------------------------------------------------------

constexpr uint16_t kJpegStartOfScan = 0xDA;
// Real files reach a frame or a scan within a few dozen segments; a walk this
// long is treated as the data ending.
constexpr int kJpegMaxSegments = 4096;

bool is_first_jpeg_marker(uint16_t m) { return m == 0xC4 || m == 0xC8 || m == 0xCC || (m >= 0xDB && m <= 0xFE); }

// --- 1814 -------------------------------------------------------------------------

constexpr uint32_t kLhaSample = 4096;
constexpr uint32_t kLhaHeaderSpan = 19;  // the method id to the header level byte

// --- 1505 and 1807 ----------------------------------------------------------------

constexpr uint32_t kFaxSample = 2048;
constexpr size_t kFaxBuffer = 4096;  // zero bytes after the sample for the 32-bit window
constexpr uint32_t kTarBlock = 512;

// Reads count bytes from the start of the stream into buffer through the
// handle; false when seeking or reading fails.
bool read_head(FIPROBE* p, uint8_t* buffer, uint32_t count, uint32_t* got) {
    HIOFILE h = p->handle;
    *got = 0;
    if (h->seek(h, 0, 0) != 0 || magpie::detail::read_full(h, buffer, count, got) != 0) return false;
    *got = std::min(*got, count);
    return true;
}

// --- 2405 -------------------------------------------------------------------------

constexpr uint32_t kCollectionFirstOffset = 12;

}  // namespace

uint16_t FIVerifyWordChecksum(FIPROBE* p) {
    std::optional<uint16_t> a, b, c;
    if (!seek_to(p, 4) || !(a = w16_strict(p))) return 0;
    if (!seek_to(p, 6) || !(b = w16_strict(p))) return 0;
    if (!seek_to(p, 8) || !(c = w16_strict(p))) return 0;
    const uint32_t end = uint32_t{*a} + kChecksumHeader;
    if (end > kChecksumMaxEnd) return 0;

    auto at = static_cast<uint16_t>(*b + kChecksumHeader);
    if (!seek_to(p, at)) return 0;
    uint16_t sum = 0;
    for (uint32_t words = 0; at != end; ++words, at = static_cast<uint16_t>(at + 2)) {
        if (words == kChecksumMaxWords) return 0;
        const std::optional<uint16_t> w = w16_strict(p);
        if (!w) return 0;
        sum = static_cast<uint16_t>(sum + *w);
    }
    return sum != 0 && static_cast<uint16_t>(sum + *c) == 0 ? 1010 : 0;
}

uint16_t FIVerifyEntryDirectory(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    const uint16_t n = w16(p);
    if (n != 130 && n != 256) return 0;
    const uint32_t count = n;
    const uint32_t base = 4 + kDirectoryEntry * count;  // the data after the directory
    FIProbeSkip(2, p);
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t b0 = FIProbeGetByte(p);
        if (b0 == kProbeEnd) return 0;
        const auto id = static_cast<uint16_t>(b0 + 256 * FIProbeGetByte(p));
        if (id != kWantedEntry) {
            FIProbeSkip(kDirectoryEntry - 2, p);
            continue;
        }
        if (w16(p) != kWantedLength) return 0;
        FIProbeSkip(4, p);
        uint16_t o[3];
        if (!read_bytes(p, o, 3)) return 0;
        const uint32_t offset = o[0] | (uint32_t{o[1]} << 8) | (uint32_t{o[2]} << 16);
        if (!seek_to(p, int64_t{offset} + base) || FIProbeGetByte(p) != kWantedMark) return 0;
        return 1041;
    }
    return 0;
}

uint16_t FIVerifyDBaseHeader(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    uint16_t result = 0;
    switch (FIProbeGetByte(p)) {
        case 0x03: case 0x83: result = 1201; break;
        case 0x63: case 0x8B: case 0x8E: case 0xF5: result = 1202; break;
        default: return 0;
    }
    FIProbeSkip(1, p);  // year
    if (FIProbeGetByte(p) > 12 || FIProbeGetByte(p) > 31) return 0;  // month, day; the end value fails both
    FIProbeSkip(4, p);  // record count
    const std::optional<uint16_t> header = w16_strict(p);
    if (!header || *header < kDbfMinHeader) return 0;
    if (!seek_to(p, kDbfFirstFieldType) || !one_of(FIProbeGetByte(p), kDbfFieldTypes)) return 0;
    // The field descriptors end with a CR just before the header's end.
    if (!seek_to(p, *header - 2)) return 0;
    const uint16_t e0 = FIProbeGetByte(p);
    const uint16_t e1 = FIProbeGetByte(p);
    return e0 == 0x0D || e1 == 0x0D ? result : 0;
}

uint16_t FIVerifyParadoxHeader(FIPROBE* p) {
    // The header size at 2: 2048 bytes for the version 4 layout.
    if (!seek_to(p, kParadoxHeaderSize)) return 0;
    const int32_t word = FIProbeGetWordLE(p);
    const uint16_t header_size = word < 0 ? 0xFFFF : static_cast<uint16_t>(word);
    // The field count: a 16-bit value below 256.
    if (!seek_to(p, kParadoxFieldCount) || FIProbeGetByte(p) != 0) return 0;
    const uint8_t fields = FIProbeGetByte(p) & 0xFF;
    if (fields == 0) return 0;
    if (!seek_to(p, kParadoxFileVersion)) return 0;
    const uint8_t file_version = FIProbeGetByte(p) & 0xFF;
    if (!seek_to(p, kParadoxMark) || !match_bytes(p, "\x1F\x0F")) return 0;
    // Field descriptors (type, size) follow a header that grew in later versions.
    const bool later = file_version > 8;
    if (!seek_to(p, later ? kParadoxLaterFields : kParadoxFields)) return 0;
    for (unsigned i = 0; i < fields; ++i) {
        const uint16_t type = FIProbeGetByte(p);
        FIProbeSkip(1, p);  // field size
        if (!one_of(type, kParadoxFieldTypes)) return 0;
    }
    if (later) return 1217;
    return header_size == 2048 ? 1207 : 1206;
}

uint16_t FIVerifyOffsetChain(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    int32_t a = minus_one(d32(p));
    if (a == -1) {
        if (!seek_to(p, 8)) return 0;
        const int32_t w = w16_magnitude(p);
        if (!seek_to(p, w + 10)) return 0;
        a = minus_one(d32(p));
    }
    if (!seek_to(p, a)) return 0;
    int32_t b = d32(p);
    if (b == 0) {
        if (!seek_to(p, int64_t{a} + 8)) return 0;
        const int32_t w = w16_magnitude(p);
        a = static_cast<int32_t>(static_cast<uint32_t>(a) + 8 + static_cast<uint32_t>(w) + 2);
        if (!seek_to(p, a)) return 0;
        b = d32(p);
    }
    if (!seek_to(p, int64_t{b} + 3)) return 0;
    const int32_t e = minus_one(d32(p));
    return e == a && e > 0 ? 1210 : 0;
}

uint16_t FIVerifyWorksheetRecords(FIPROBE* p) {
    FIProbeSkip(2, p);  // the rest of the beginning-of-file record
    bool f2 = false, f3 = false, f6 = false, f47 = false, f75 = false, f150 = false;
    for (int i = 0; i < kWorksheetRecords; ++i) {
        const uint16_t type = w16(p);
        const uint16_t length = w16(p);
        if (length > kWorksheetMaxLength) return 0;
        auto require = [&](uint16_t wanted, bool& flag) {
            flag = true;
            return length == wanted;
        };
        switch (type) {
            case 2: if (!require(1, f2)) return 0; break;
            case 3: if (!require(1, f3)) return 0; break;
            case 6: if (!require(8, f6)) return 0; break;
            case 47: if (!require(1, f47)) return 0; break;
            case 75: f75 = true; break;
            case 150: f150 = true; break;
            default: break;
        }
        if (!advance(p, length)) return 0;
    }
    const int others = f2 + f3 + f47 + f75 + f150;
    return f6 && others >= 2 ? 1416 : 0;
}

uint16_t FIVerifyEPSBinaryHeader(FIPROBE* p) {
    if (!seek_to(p, 0) || !match_bytes(p, "\xC5\xD0\xD3\xC6")) return 0;
    FIProbeSkip(16, p);
    // The preview offset at 20: a missing byte counts as 0xFF.
    uint16_t any = 0;
    for (int i = 0; i < 4; ++i) any |= FIProbeGetByte(p) & 0xFF;
    return any != 0 ? 1504 : 0;
}

uint16_t FIVerifyIconDirectory(FIPROBE* p) {
    if (!seek_to(p, 0) || FIProbeGetByte(p) != 0 || FIProbeGetByte(p) != 0) return 0;
    const uint16_t type = FIProbeGetByte(p);
    if ((type != 1 && type != 2) || FIProbeGetByte(p) != 0) return 0;
    // The first image's offset, where a bitmap information header must start.
    if (!seek_to(p, 18)) return 0;
    const int32_t offset = d32(p);
    if (!seek_to(p, offset) || d32(p) != 40) return 0;
    return type == 1 ? 1515 : 1516;
}

uint16_t FIVerifyBinaryCGM(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    // Begin metafile: class 0, element 1.
    const uint16_t h0 = FIProbeGetByte(p);
    const uint16_t h1 = FIProbeGetByte(p);
    if (h0 != 0 || h1 == kProbeEnd || (h1 & 0xE0) != 0x20) return 0;
    uint32_t length = h1 & 31;
    uint32_t consumed = 2;
    const bool long_form = length == 31;
    if (long_form) {
        const int32_t l = FIProbeGetWordBE(p);
        if (l < 0) return 0;
        length = static_cast<uint32_t>(l);
        consumed = 4;
    }
    const uint32_t padded = length + (length & 1);
    uint32_t skip = padded;
    if (padded != 0 && !long_form) {
        // The metafile name's length byte, then the rest of the parameter.
        const auto d = static_cast<int16_t>(FIProbeGetByte(p));
        ++consumed;
        skip = static_cast<uint32_t>(std::max<int32_t>(d, static_cast<int32_t>(padded)) - 1);
    }
    consumed += skip;
    if (consumed >= kCgmLimit) return 0;
    FIProbeSkip(static_cast<uint16_t>(skip), p);

    while (true) {
        const uint16_t c0 = FIProbeGetByte(p);
        const uint16_t c1 = FIProbeGetByte(p);
        if (c0 == kProbeEnd || c1 == kProbeEnd) return 0;
        consumed += 2;
        const unsigned cls = c0 >> 4;
        const unsigned element = ((c0 & 15u) << 3) | (c1 >> 5u);
        if (cls == 1 && element == 1) {
            // Metafile version: a 16-bit integer from 1 to 4.
            const uint16_t v0 = FIProbeGetByte(p);
            const uint16_t v1 = FIProbeGetByte(p);
            return v0 == 0 && v1 >= 1 && v1 <= 4 ? 1528 : 0;
        }
        const std::optional<unsigned> last = cgm_last_element(cls);
        if (!last || element > *last) return 0;
        uint32_t parameters = c1 & 31u;
        if (parameters == 31) {
            const int32_t l = FIProbeGetWordBE(p);
            if (l < 0) return 0;
            parameters = static_cast<uint32_t>(l);
            consumed += 2;
        }
        parameters += parameters & 1;
        consumed += parameters;
        if (consumed >= kCgmLimit) return 0;
        FIProbeSkip(static_cast<uint16_t>(parameters), p);
    }
}

uint16_t FIVerifyJPEG(FIPROBE* p) {
    uint16_t marker = FIProbeGetByte(p);
    if (!is_first_jpeg_marker(marker)) return 0;
    for (int segment = 0; segment < kJpegMaxSegments; ++segment) {
        if (marker == kProbeEnd) return 1535;
        const int32_t length = FIProbeGetWordBE(p);
        // A segment that cannot be passed over counts as the data ending.
        if (!advance(p, static_cast<uint16_t>(length - 2))) return 1535;
        if (FIProbeGetByte(p) != 0xFF) return 1535;
        marker = FIProbeGetByte(p);
        if (marker == 0xC2 || marker == 0xCA) return 1599;  // progressive frames
        if (marker == kJpegStartOfScan) return 1535;
    }
    return 1535;
}

uint16_t FIVerifyXWD(FIPROBE* p) {
    auto byte_at = [p](int64_t offset) -> uint16_t { return seek_to(p, offset) ? FIProbeGetByte(p) : kProbeEnd; };
    if (byte_at(7) != 7) return 0;  // file version
    if (const uint16_t b = byte_at(11); b > 2) return 0;  // pixmap format
    if (const uint16_t b = byte_at(15); b != 8 && b != 24) return 0;  // depth
    if (const uint16_t b = byte_at(35); b != 8 && b != 16 && b != 32) return 0;  // bitmap unit
    if (const uint16_t b = byte_at(55); b != 0 && b != 3 && b != 4 && b != 5) return 0;  // visual class
    return 1575;
}

// "BM" with a header size no earlier record knows. A bitmap's file header
// (type, file size, two reserved words, pixel offset) keeps its reserved
// words zero and has binary sizes; a text that starts "BM" has letters in
// all fourteen bytes. Only that is declined.
uint16_t FIVerifyBitmapAnyHeader(FIPROBE* p) {
    constexpr int kFileHeader = 14;
    constexpr int64_t kReserved = 6;
    if (!seek_to(p, 0)) return 0;
    bool reserved_zero = true, text = true;
    for (int i = 0; i < kFileHeader; ++i) {
        const uint16_t b = FIProbeGetByte(p);
        if (i >= kReserved && i < kReserved + 4 && b != 0) reserved_zero = false;
        if (b == kProbeEnd || !(b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x7F))) text = false;
    }
    return !reserved_zero && text ? 0 : 5016;
}

uint16_t FIVerifySelfExtractingLHA(FIPROBE* p) {
    std::array<uint8_t, kLhaSample> buffer{};
    HIOFILE h = p->handle;
    uint32_t n = 0;
    h->seek(h, 0, 0);
    magpie::detail::read_full(h, buffer.data(), kLhaSample, &n);
    n = std::min(n, kLhaSample);
    if (n <= 20) return 0;
    // An LHA header inside the executable: "-lh?-" or "-lz?-", then a
    // header level of at most 2 at 18 bytes from the method id.
    const uint8_t* b = buffer.data();
    for (uint32_t s = 2; s + kLhaHeaderSpan <= n; ++s) {
        if (b[s] == '-' && b[s + 1] == 'l' && (b[s + 2] == 'z' || b[s + 2] == 'h') && b[s + 4] == '-' &&
            b[s + 18] <= 2)
            return 1814;
    }
    return 0;
}

uint16_t FIVerifyRawFax(FIPROBE* p) {
    std::array<uint8_t, kFaxBuffer> buffer{};
    uint32_t count = 0;
    if (!read_head(p, buffer.data(), kFaxSample, &count) || count == 0) return 0;
    return FIVerifyFaxG3(buffer.data(), static_cast<uint16_t>(count)) != 0 ? 1505 : 0;
}

uint16_t FIVerifyQuickTime(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    uint32_t size = 0;
    if (FIProbeGetDWordBE(p, &size) != 0) return 0;
    uint16_t t[4];
    if (FIIsQuickTimeAtom(p, &t[0], &t[1], &t[2], &t[3]) != 1) return 0;
    // The second atom's type field.
    if (!seek_to(p, uint32_t{size + 4})) return 0;
    return FIIsQuickTimeAtom(p, &t[0], &t[1], &t[2], &t[3]) == 1 ? 1705 : 0;
}

uint16_t FIVerifyTar(FIPROBE* p) {
    std::array<uint8_t, kTarBlock> block{};
    uint32_t count = 0;
    if (!read_head(p, block.data(), kTarBlock, &count)) return 0;
    return FICheckTarHeader(block.data(), static_cast<uint16_t>(count)) == 0 ? 1807 : 0;
}

uint16_t FIVerifySfntFont(FIPROBE* p, uint16_t candidate) { return FICheckSfntTables(p, 0) != 0 ? candidate : 0; }

uint16_t FIVerifySfntCollection(FIPROBE* p) {
    if (!FIProbeSetPosition32(p, kCollectionFirstOffset)) return 0;
    uint32_t first = 0;
    if (FIProbeGetDWordBE(p, &first) != 0) return 0;
    if (!FIProbeSetPosition32(p, first) || !match_bytes(p, std::string_view("\x00\x01\x00\x00", 4))) return 0;
    return FICheckSfntTables(p, first) != 0 ? 2405 : 0;
}
