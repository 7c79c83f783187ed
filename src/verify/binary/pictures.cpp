// Picture formats whose records carry no byte test: QuickDraw pictures
// without their 512-byte preamble, MacPaint images without a MacBinary
// header, and two record-structured formats. Each runs for most inputs that
// reach its record, so each rejects ordinary data within a few bytes.
#include <array>
#include <string_view>

#include "host/stream.h"
#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::binary::seek_to;

namespace {

// --- QuickDraw picture ---------------------------------------------------------

constexpr int32_t kPictMinSize = 13;  // a size word of 1 to 12 cannot hold a picture

// --- MacPaint -------------------------------------------------------------------

constexpr int64_t kMacPaintRows = 512;  // rows start after the 512-byte header
constexpr int kRowBytes = 72;           // 576 pixels
constexpr int kRowsDecoded = 11;
constexpr int kTextPairs = 16;
constexpr int kMaxZeroLiterals = 16;
constexpr int kMaxFullRepeats = 30;

// Data of 16-bit big-endian text starts with pairs of a zero and a non-zero byte.
bool looks_like_wide_text(FIPROBE* p, bool& missing) {
    for (int i = 0; i < kTextPairs; ++i) {
        const uint16_t a = FIProbeGetByte(p);
        const uint16_t b = FIProbeGetByte(p);
        if (a == kProbeEnd || b == kProbeEnd) {
            missing = true;
            return false;
        }
        if (a != 0 || b == 0) return false;
    }
    return true;
}

// --- word records -------------------------------------------------------------

constexpr int kWordRecordTypes[] = {8, 9, 10};

// --- tagged blocks ------------------------------------------------------------

constexpr uint32_t kTaggedRead = 2000;
constexpr size_t kTaggedBuffer = 4096;  // room for tests a little past what was read
constexpr uint8_t kBlockMark = 0x02;
constexpr uint8_t kGroupBegin = 0x7E;
constexpr uint8_t kGroupEnd = 0x7F;

}  // namespace

uint16_t FIVerifyPICT(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    // A BPG image's magic and the variable-length numbers after it can pass
    // the frame and version tests; BPG has its own record further on.
    if (magpie::detail::binary::match_bytes(p, std::string_view("BPG\xFB", 4))) return 0;
    if (!seek_to(p, 0)) return 0;
    const int32_t size = FIProbeGetWordBE(p);
    if (size < 0) return 0;
    if (size != 0 && size < kPictMinSize) return 0;
    // The frame, compared unsigned: a negative top reads as a large number.
    const auto top = static_cast<uint32_t>(FIProbeGetWordBE(p));
    const auto left = static_cast<uint32_t>(FIProbeGetWordBE(p));
    const auto bottom = static_cast<uint32_t>(FIProbeGetWordBE(p));
    const auto right = static_cast<uint32_t>(FIProbeGetWordBE(p));
    if (top >= bottom || left >= right) return 0;

    seek_to(p, 10);
    const uint16_t v0 = FIProbeGetByte(p);
    const uint16_t v1 = FIProbeGetByte(p);
    if (v0 == kProbeEnd || v1 == kProbeEnd) return 0;
    if (v0 == 0x11 && v1 == 0x01) return 5004;  // version 1
    // Version 2: the version opcode 0011 02FF, then the header opcode 0C00.
    if (v0 != 0x00 || v1 != 0x11) return 0;
    return magpie::detail::binary::match_bytes(p, std::string_view("\x02\xFF\x0C\x00", 4)) ? 5004 : 0;
}

uint16_t FIVerifyMacPaint(FIPROBE* p) {
    if (!seek_to(p, 0) || FIProbeGetByte(p) != 0) return 0;
    if (!seek_to(p, 0)) return 0;
    bool missing = false;
    if (looks_like_wide_text(p, missing) || missing) return 0;
    if (!seek_to(p, kMacPaintRows)) return 0;

    // Rows are PackBits-coded. Long runs of zero literals and many full
    // repeats are typical of other data, not of a picture's first rows.
    int zero_literals = 0, full_repeats = 0;
    for (int row = 0; row < kRowsDecoded; ++row) {
        int produced = 0;
        while (produced < kRowBytes) {
            const uint16_t c = FIProbeGetByte(p);
            if (c == kProbeEnd) return 0;
            if (c >= 0x80) {
                zero_literals = 0;
                if (FIProbeGetByte(p) == kProbeEnd) return 0;
                if (c == 0xFF) ++full_repeats;
                produced += 257 - c;
            } else if (c >= 0x01 && c <= 0x48) {
                zero_literals = 0;
                if (FIProbeSkip(static_cast<uint16_t>(c + 1), p) != 0) return 0;
                produced += c + 1;
            } else if (c > 0x48) {
                return 0;  // a literal longer than a row
            } else {
                ++zero_literals;
                const uint16_t b = FIProbeGetByte(p);
                if (b == kProbeEnd) return 0;
                ++produced;
                if (b == 0 && ++zero_literals >= kMaxZeroLiterals) return 0;
            }
        }
        if (full_repeats > kMaxFullRepeats || produced != kRowBytes) return 0;
    }
    return 1518;
}

uint16_t FIVerifyWordRecords(FIPROBE* p) {
    seek_to(p, 0);
    if (!seek_to(p, 0)) return 0;
    bool seen[std::size(kWordRecordTypes)] = {};
    for (int i = 0; i < 3; ++i) {
        FIProbeGetByte(p);
        const uint16_t type_byte = FIProbeGetByte(p);
        const int32_t words = FIProbeGetWordLE(p);
        if (type_byte == kProbeEnd || words < 0) return 0;
        const int type = type_byte & 0x7F;
        bool known = false;
        for (size_t t = 0; t < std::size(kWordRecordTypes); ++t)
            if (kWordRecordTypes[t] == type) seen[t] = known = true;
        if (!known) return 0;
        FIProbeSeek(p, 2 * static_cast<int64_t>(words), 1);
    }
    for (bool s : seen)
        if (!s) return 0;
    return 1601;
}

uint16_t FIVerifyTaggedBlocks(FIPROBE* p) {
    HIOFILE h = p->handle;
    // Positions past what was read test zero bytes.
    std::array<uint8_t, kTaggedBuffer> b{};
    uint32_t n = 0;
    if (h->seek(h, 0, 0) != 0 || magpie::detail::read_full(h, b.data(), kTaggedRead, &n) != 0) return 0;
    if (n > kTaggedRead) n = kTaggedRead;
    if (n < 3) return 0;

    auto block_is = [&](uint16_t at, uint8_t cls) { return b[at] == kBlockMark && b[at + 2] == cls; };
    uint16_t pos = 0;
    if (b[0] == kBlockMark && b[2] == 0) pos = static_cast<uint16_t>(b[1] + 2);  // leading class-0 block
    if (pos >= n) return 0;

    if (block_is(pos, 1) && b[pos + 3] == kGroupBegin) {
        pos = static_cast<uint16_t>(pos + 4);
        bool bad = false;
        while (pos < n) {
            if (!block_is(pos, 1)) {
                bad = true;
                break;
            }
            const uint8_t code = b[pos + 3];
            pos = static_cast<uint16_t>(pos + b[pos + 1] + 2);
            if (code == kGroupEnd) break;
        }
        if (pos > n) return 1570;  // the group runs on past what was read
        if (bad) return 0;
    }
    if (block_is(pos, 4) && b[pos + 3] == kGroupBegin) {
        pos = static_cast<uint16_t>(pos + 4);
        if (!block_is(pos, 4)) return 0;
        pos = static_cast<uint16_t>(pos + b[pos + 1] + 2);
        if (pos > n) return 1570;
        if (!block_is(pos, 4) || b[pos + 3] != kGroupEnd) return 0;
        pos = static_cast<uint16_t>(pos + 4);
    }
    return (b[pos] == 2 && b[pos + 1] == 2 && b[pos + 2] == 2 && b[pos + 3] == kGroupBegin) ? 1570 : 0;
}
