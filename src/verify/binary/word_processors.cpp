// Older word-processor and worksheet files whose headers carry no reliable
// magic number. Each verifier checks a handful of structural facts: fields
// of a fixed first block, a chain of length-framed records, a trailer padded
// to a record boundary, or statistics of the characters.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "host/derived_stream.h"
#include "host/stream.h"
#include "engine/byte_scan.h"
#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::OwnedHandle;
using magpie::detail::binary::match_bytes;
using magpie::detail::binary::seek_to;
using magpie::detail::binary::tell32;
using magpie::detail::scan::find_any_or_above;
using magpie::detail::scan::find_last_of_any;

namespace {

// --- header block documents -----------------------------------------------------

constexpr int64_t kBlockSize = 512;
constexpr std::string_view kBlockMark = "\xFF\x03\xB3";  // at offset 2 of the numbered block

// The byte offset of a block's mark, computed in 16 bits as the format's
// own readers do: block numbers from 64 on come out negative.
int16_t block_mark_offset(int32_t block) { return static_cast<int16_t>(block * kBlockSize + 2); }

// --- layout trailer documents ---------------------------------------------------

constexpr uint32_t kRecord = 128;
constexpr uint32_t kTrailerWindow = 5120;  // 40 records before the last whole record
constexpr uint8_t kPad = 0x1A;
constexpr std::string_view kLayoutTrailer = "\x1A\x1A" "LAYOUT 000\r\n";

// Scans forward for the trailer and its padding to the next record
// boundary; false when the data ends first.
bool find_layout_trailer(FIPROBE* p) {
    size_t matched = 0;
    while (true) {
        const uint16_t c = FIProbeGetByte(p);
        if (c == kProbeEnd) return false;
        // A byte that breaks the match is not tried as the pattern's first.
        matched = c == static_cast<uint8_t>(kLayoutTrailer[matched]) ? matched + 1 : 0;
        if (matched < kLayoutTrailer.size()) continue;
        matched = 0;
        bool padded = true;
        do {
            const uint16_t pad = FIProbeGetByte(p);
            if (pad == kProbeEnd) return false;
            if (pad != kPad) padded = false;
        } while (padded && FIProbeTell(p) % kRecord != 0);
        if (padded) return true;
    }
}

// --- framed records -------------------------------------------------------------

constexpr uint8_t kEsc = 0x1B;
constexpr int kFramedRecordsAfterFirst = 4;

bool is_plain_text(uint16_t c) {
    return (c >= 0x1F && c <= 0x7F) || c == 0x00 || (c >= 0x04 && c <= 0x09) || c == 0x0B || c == 0x0D;
}

// Escape types that end the look at a record body, and those that must
// carry a length within the body.
bool ends_body_scan(uint16_t type) {
    return type == 2 || type == 11 || type == 17 || type == 19 || type == 25 || type == 27;
}
bool is_sized_escape(uint16_t type) { return type >= 1 && type <= 28 && type != 12; }

enum class Body { kAccepted, kRejected };

// Scans the body of a record of total length `length` starting at `start`.
Body scan_body(FIPROBE* p, uint32_t start, int32_t length) {
    const int32_t body = length - 4;
    for (int32_t i = 0; i < body; ++i) {
        const uint16_t c = FIProbeGetByte(p);
        if (is_plain_text(c)) continue;
        if (c != kEsc) return Body::kRejected;
        const uint16_t size = FIProbeGetByte(p);
        const uint16_t type = FIProbeGetByte(p);
        if (ends_body_scan(type)) return Body::kAccepted;
        if (!is_sized_escape(type)) return Body::kRejected;
        if (size == 0 || i + 1 + size > body) return Body::kRejected;
        // ESC, the size byte, then `size` bytes of which the type is the first.
        seek_to(p, start + 2 + static_cast<uint32_t>(i) + 2 + size);
        i += 1 + size;
    }
    return Body::kAccepted;
}

// --- WordPro --------------------------------------------------------------------

constexpr int64_t kWordProMarks = 7;
constexpr uint16_t kEncoded0 = 0x0D, kEncoded1 = 0xFB;
constexpr int64_t kPlainVersion = 48;
constexpr int64_t kEncodedStart = 16;
constexpr int32_t kDecodedVersion = 32;
constexpr uint32_t kDecodeMethod = 0, kDecodeOption = 10;
constexpr uint16_t kLastEarlyVersion = 10;

// The version word at offset 32 of the decoded content, 0 when it cannot
// be read; 1999 in *failed when the decoded view cannot be opened.
uint16_t encoded_version(FIPROBE* p, bool* failed) {
    FIProbeSeek32(p, 0, 2);
    const int64_t length = FIProbeTell(p);
    if (!seek_to(p, kEncodedStart)) return 0;

    HIOFILE h = p->handle;
    magpie::detail::RangeOpenRecord range_rec{h, kEncodedStart, length};
    OwnedHandle range;
    h->open(range.out(), IOOPEN_DERIVED, &range_rec, 1);

    OwnedHandle decoded;  // declared after the range, so it closes first
    if (range) {
        magpie::detail::DecodedOpenRecord decoded_rec{};
        decoded_rec.source = range.get();
        decoded_rec.method = kDecodeMethod;
        decoded_rec.option = kDecodeOption;
        HIOFILE r = range.get();
        if (r->open(decoded.out(), IOOPEN_DERIVED_SUB, &decoded_rec, 1) != 0) decoded.release();
    }
    if (!decoded) {
        *failed = true;
        return 0;
    }
    HIOFILE d = decoded.get();
    uint8_t version[2] = {0, 0};
    uint32_t count = 0;
    if (d->seek(d, 0, kDecodedVersion) != 0 || d->read(d, version, 2, &count) != 0 || count != 2) return 0;
    return static_cast<uint16_t>(version[0] | (version[1] << 8));
}

// --- high-bit words --------------------------------------------------------------

constexpr uint32_t kHighBitSample = 1024;
constexpr int kMinHighRun = 3;
constexpr int kMaxHighRuns = 10;
constexpr int kMinMarkedLines = 4;

bool is_blank(uint8_t c) { return c == 0x09 || c == 0x0D || c == 0x0F || c == 0x1E || c == 0x20 || c == 0xA0; }
bool is_line_end(const uint8_t* b, uint32_t i, uint32_t n) {
    return i + 1 < n && (b[i] == 0x0D || b[i] == 0x8D) && b[i + 1] == 0x0A;
}

// Counts the words of the line [s, e] that end in a byte with the high bit
// set; -1 when a word ends in plain ASCII or in three distinct high bytes.
int count_marked_words(const uint8_t* b, uint32_t s, int64_t e) {
    int marks = 0;
    for (int64_t j = e; j > static_cast<int64_t>(s);) {
        // Back to the last blank of (s, j]: the bytes after it are passed over.
        const auto after_s = static_cast<size_t>(j - static_cast<int64_t>(s));
        const size_t blank = find_last_of_any<0x09, 0x0D, 0x0F, 0x1E, 0x20, 0xA0>(b + s + 1, after_s);
        if (blank == after_s) break;
        j = static_cast<int64_t>(s) + 1 + static_cast<int64_t>(blank);
        int64_t k = j;
        while (k > static_cast<int64_t>(s) && is_blank(b[k])) --k;
        if (k <= static_cast<int64_t>(s)) break;
        const uint8_t w = b[k];
        if (w >= 0x21 && w <= 0x9F) return -1;
        if (k - 3 > static_cast<int64_t>(s)) {
            const uint8_t x = b[k - 1], y = b[k - 2], z = b[k - 3];
            if (x > 0x80 && y > 0x80 && z > 0x80 && x != y && y != z && x != z) return -1;
        }
        ++marks;
        j = k - 1;
    }
    return marks;
}

// --- kilobyte blocks ------------------------------------------------------------

constexpr int64_t kKiloHeader = 256;
constexpr int64_t kKiloBlockList = 266;
constexpr int64_t kKiloBlock = 1024;
constexpr uint16_t kKiloBlockMark = 0x86;
constexpr int32_t kKiloBlocksChecked = 3;

// --- trailer pointer ------------------------------------------------------------

constexpr int64_t kTrailerPointer = 12;
constexpr int32_t kTrailerMin = 32;

}  // namespace

uint16_t FIVerifyHeaderBlockDoc(FIPROBE* p) {
    bool a = false, b = false;
    if (!seek_to(p, 420)) return 0;
    if (FIProbeGetByte(p) != 0) a = true;

    if (!seek_to(p, 440)) return 0;
    const uint16_t b440 = FIProbeGetByte(p);
    if (b440 != kProbeEnd && b440 > 9) return 0;
    if (FIProbeGetByte(p) != 0) return 0;

    if (!seek_to(p, 467)) return 0;
    const uint16_t b467 = FIProbeGetByte(p);
    if (b467 >= 'A' && b467 <= 'Z') a = true;
    else if (b467 != 0) return 0;
    b = !a;
    for (int i = 468; i <= 471; ++i)
        if (FIProbeGetByte(p) != 0) a = b = true;

    if (!seek_to(p, 499)) return 0;
    if (FIProbeGetByte(p) != 0 || FIProbeGetByte(p) != 0) return 0;

    if (!seek_to(p, 508)) return 0;
    const uint16_t b508 = FIProbeGetByte(p);
    if (b508 == 0 || b508 == 0xFF || b508 == kProbeEnd) a = b = true;

    if (!seek_to(p, 511)) return 0;
    const uint16_t x = FIProbeGetByte(p);
    if (x == 0) {
        if (a && b) return 0;
        const uint16_t y_byte = FIProbeGetByte(p);
        const int32_t y = y_byte == kProbeEnd ? -1 : y_byte;
        if (y < 2) a = b = true;
        const int16_t mark = block_mark_offset(y);
        if (mark < 0 || !seek_to(p, mark) || !match_bytes(p, kBlockMark)) return 0;
        if (!b) return 1007;
        if (!a) return 1006;
        return 0;
    }
    if (x == 4) {
        if (!seek_to(p, kBlockSize)) return 0;
        const int32_t word = FIProbeGetWordLE(p);
        const auto w = static_cast<int16_t>(word);
        const bool failed = word < 0 || w < 2;
        const int16_t mark = block_mark_offset(w);
        if (mark < 0 || !seek_to(p, mark) || !match_bytes(p, kBlockMark)) return 0;
        return failed ? 0 : 1039;
    }
    return 0;
}

uint16_t FIVerifyLayoutTrailer(FIPROBE* p) {
    // Positions are 64-bit throughout: with a length cut to 32 bits, a file
    // of 4 GiB or more would be scanned from a point far before its end.
    if (FIProbeSeek(p, 0, 2) != 0) return 0;
    const int64_t length = FIProbeTell(p);
    if (length % kRecord > 1) return 0;
    const int64_t scan = length <= kTrailerWindow ? 0 : length - length % kRecord - kTrailerWindow;
    if (!seek_to(p, scan)) return 0;

    // The last byte of each record, up to the first record ending in padding.
    while (true) {
        if (FIProbeSeek(p, kRecord - 1, 1) != 0) return 0;
        const uint16_t last = FIProbeGetByte(p);
        if (last == kProbeEnd) return 0;
        if (last == kPad) break;
    }
    if (FIProbeSeek(p, -2 * static_cast<int64_t>(kRecord), 1) != 0 && !seek_to(p, 0)) return 0;
    if (!find_layout_trailer(p)) return 0;

    uint16_t next[3];
    if (!magpie::detail::binary::read_bytes(p, next, 3)) return 0;
    return next[2] <= 2 ? 1020 : 1024;
}

uint16_t FIVerifyFramedRecords(FIPROBE* p) {
    seek_to(p, 0);
    const int32_t first_word = FIProbeGetWordBE(p);
    const int32_t first = first_word < 0 ? 0 : first_word;
    if (first < 4) return 0;
    if (FIProbeSeek32(p, first - 4, 1) != 0) return 0;
    if (FIProbeGetWordBE(p) != first) return 0;
    if (!seek_to(p, 2) || FIProbeGetByte(p) != kEsc) return 0;
    FIProbeGetByte(p);
    if (FIProbeGetByte(p) != 0x11) return 0;

    if (!seek_to(p, first)) return 0;
    int records = 0;
    while (records < kFramedRecordsAfterFirst) {
        const uint32_t start = tell32(p);
        const int32_t length = FIProbeGetWordBE(p);
        if (length < 4) break;
        if (!seek_to(p, start + static_cast<uint32_t>(length) - 2)) break;
        if (FIProbeGetWordBE(p) != length) break;
        if (!seek_to(p, start + 2)) break;
        if (scan_body(p, start, length) == Body::kRejected) return 0;
        if (!seek_to(p, start + static_cast<uint32_t>(length))) break;
        ++records;
    }
    return records == kFramedRecordsAfterFirst ? 1018 : 0;
}

uint16_t FIVerifyWordPro(FIPROBE* p) {
    if (!seek_to(p, kWordProMarks)) return 0;
    const uint16_t m0 = FIProbeGetByte(p);
    const uint16_t m1 = FIProbeGetByte(p);
    uint16_t version = 0;
    if (m0 != kEncoded0 || m1 != kEncoded1) {
        if (!seek_to(p, kPlainVersion)) return 0;
        version = FIProbeGetByte(p);
        FIProbeGetByte(p);
    } else {
        bool failed = false;
        version = encoded_version(p, &failed);
        if (failed) return 1999;
    }
    return version > kLastEarlyVersion ? 1145 : 1108;
}

uint16_t FIVerifyHighBitWords(FIPROBE* p) {
    HIOFILE h = p->handle;
    std::array<uint8_t, kHighBitSample> buffer;  // only the n bytes read are looked at
    uint32_t n = 0;
    if (h->seek(h, 0, 0) != 0 || magpie::detail::read_full(h, buffer.data(), kHighBitSample, &n) != 0 || n == 0) return 0;
    n = std::min(n, kHighBitSample);
    const uint8_t* b = buffer.data();

    int lines = 0, high_runs = 0;
    for (uint32_t s = 0; s < n;) {
        int marks = 0;
        uint32_t i = s;
        while (i + 1 < n) {
            // Bytes that cannot end a line, start a run of high bytes or
            // open a mark only step on; the last byte is never examined.
            i += static_cast<uint32_t>(find_any_or_above<0xA0, 0x0D, 0x8D, 0x1B>(b + i, n - 1 - i));
            if (i + 1 >= n) break;
            if (is_line_end(b, i, n)) {
                if (i != s) break;
                s = i = i + 2;  // an empty line
                continue;
            }
            if (b[i] > 0xA0) {
                const uint32_t run_start = i;
                while (i + 1 < n && b[i] > 0xA0) ++i;
                if (i - run_start >= kMinHighRun && ++high_runs > kMaxHighRuns) return 0;
            }
            if (i + 2 < n && b[i] == 0x1B && b[i + 1] > 0x80 && b[i + 2] == 0x1C) {
                ++marks;
                i += 2;
            } else if (is_line_end(b, i, n)) {
                break;
            } else {
                ++i;
            }
        }
        const int words = count_marked_words(b, s, static_cast<int64_t>(i) - 1);
        if (words >= 0 && marks + words != 0) ++lines;
        s = i + 2;
    }
    return lines >= kMinMarkedLines ? 1003 : 0;
}

uint16_t FIVerifyKiloBlocks(FIPROBE* p) {
    if (!seek_to(p, 0)) return 0;
    for (int i = 0; i < 3; ++i)
        if (FIProbeGetByte(p) != 0) return 0;
    if (!seek_to(p, kKiloHeader)) return 0;
    const int32_t blocks = FIProbeGetWordLE(p);
    const int32_t zero1 = FIProbeGetWordLE(p);
    const int32_t q = FIProbeGetWordLE(p);
    const int32_t r = FIProbeGetWordLE(p);
    const int32_t zero2 = FIProbeGetWordLE(p);
    if (blocks <= 0 || zero1 != 0 || zero2 != 0 || q < 0 || r < 0) return 0;
    const int32_t listed = blocks - (q != 0) - (r != 0);
    if (listed < 1) return 0;
    const int32_t checked = std::min(listed, kKiloBlocksChecked);

    if (!seek_to(p, kKiloBlockList)) return 0;
    int32_t numbers[kKiloBlocksChecked] = {};
    for (int32_t i = 0; i < checked; ++i) {
        numbers[i] = FIProbeGetWordLE(p);
        if (numbers[i] <= 0) return 0;
    }
    for (int32_t i = 0; i < checked; ++i)
        if (!seek_to(p, numbers[i] * kKiloBlock) || FIProbeGetByte(p) != kKiloBlockMark) return 0;
    return 1025;
}

uint16_t FIVerifyTrailerPointer(FIPROBE* p) {
    if (!seek_to(p, kTrailerPointer)) return 0;
    uint32_t pointer = 0;
    if (FIProbeGetDWordBE(p, &pointer) != 0) pointer = 0;
    HIOFILE h = p->handle;
    uint32_t end = 0;
    if (h->seek(h, 2, 0) != 0 || h->tell(h, &end) != 0) return 0;
    if (!seek_to(p, end)) return 0;
    const auto length = static_cast<int32_t>(tell32(p));
    const auto x = static_cast<int32_t>(pointer);
    return x >= 1 && static_cast<int32_t>(pointer + kTrailerMin) < length ? 1417 : 0;
}
