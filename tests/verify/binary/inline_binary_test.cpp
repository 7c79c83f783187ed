// The interpreter's in-line binary checks: checksums, directories, table
// headers, offset chains, record streams, JPEG markers, icons, CGM commands,
// and the hand-overs for QuickTime movies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/binary/inline_binary.h"
#include "support/binary_builders.h"
#include "support/custom_stream.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::verify_bytes;

namespace {

// Builds small images of each format in memory and checks the number that a verifier answers for
// them, with 0 for a rejection. Each case table pairs such bytes with the expected number; the
// builders take the fields under test as arguments, so a failing case can differ from a passing
// one in a single value. The direct suites call one verifier at a chosen start offset. The last
// suite reuses the builders through identify, where the whole table has to arrive at the same
// number, first with the default window and then with a 1 KiB one.
struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};


// Suite becomes a class name, so it must be unique in this namespace. The text in what becomes the
// test name, and googletest insists on distinct names within a suite, so two cases of one table
// cannot share a description. The last line has no semicolon because each use supplies it.
#define MAGPIE_CASES(Suite, verifier, table, start)                                             \
    class Suite : public ::testing::TestWithParam<Case> {};                                     \
    TEST_P(Suite, Answers) { EXPECT_EQ(verify_bytes(verifier, GetParam().data, start), GetParam().expected); } \
    INSTANTIATE_TEST_SUITE_P(InlineBinary, Suite, ::testing::ValuesIn(table),                  \
                             [](const auto& info) { return magpie::test::case_name(info.param.what); })

// --- 1010: word checksum ------------------------------------------------------------

// "S" 04 02 01, then the end a and start b of the summed area (32 bytes on),
// and the check word c that makes the sum zero.
std::string checksummed(uint16_t a, uint16_t b, const std::vector<uint16_t>& words, int adjust = 0) {
    // The sum wraps at 16 bits. For 0x1234, 0x0101 and 0xFFFF it is 0x1334, the check word is
    // 0xECCC, and the two add up to 0x10000, which is zero in 16 bits. An adjust of 1 leaves a
    // remainder of 1.
    uint16_t sum = 0;
    for (uint16_t w : words) sum = static_cast<uint16_t>(sum + w);
    // This puts a at offset 4, b at 6 and the check word at 8. With b = 0 the words start at
    // offset 32, and a = 6 covers three of them.
    ByteWriter out("S\x04\x02\x01"s);
    out.le16(a).le16(b).le16(static_cast<uint16_t>(0x10000 - sum + adjust)).pad_to(size_t{b} + 32, 0);
    for (uint16_t w : words) out.le16(w);
    return out.str();
}

// A sum of zero is not enough: an empty area and two words of 0x8000, whose check word is 0, are
// both refused. An end of 2020 lies at 2020 + 32 = 2052, past 2048. An end of 7 is odd, so steps
// of two bytes go from 6 to 8 and miss it; a loop testing for equality alone would run on.
const Case kChecksumCases[] = {
    {"three words", checksummed(6, 0, {0x1234, 0x0101, 0xFFFF}), 1010},
    {"check word off by one", checksummed(6, 0, {0x1234, 0x0101, 0xFFFF}, 1), 0},
    {"empty area", checksummed(0, 0, {}), 0},
    {"words summing to zero", checksummed(4, 0, {0x8000, 0x8000}), 0},
    {"end beyond 2048", checksummed(2020, 0, {1}), 0},
    {"area cut short", checksummed(10, 0, {1, 2}), 0},
    {"start never meets the end", checksummed(7, 0, {1, 2, 3, 4}), 0},
};
MAGPIE_CASES(WordChecksum, FIVerifyWordChecksum, kChecksumCases, 0);

// --- 1041: entry directory ------------------------------------------------------------

std::string directory(uint16_t count, int wanted_at, uint32_t offset, uint16_t length_word = 456,
                      bool mark = true) {
    ByteWriter w;
    w.le16(count).le16(0);
    // Both branches must write 14 bytes, since the position of the mark is worked out from that
    // size. The other entries are numbered from 1000, so they cannot be taken for entry 99, and a
    // wanted_at of -1 leaves 99 out altogether.
    for (int i = 0; i < count; ++i) {
        if (i == wanted_at)
            w.le16(99).le16(length_word).le32(0).u8(offset & 0xFF).u8((offset >> 8) & 0xFF).u8((offset >> 16) & 0xFF)
                .fill(3, 0);
        else
            w.le16(static_cast<uint16_t>(1000 + i)).fill(12, 0x11);
    }
    // The offset in entry 99 counts from the end of the directory, not from the start of the file.
    // With 130 entries the base is 4 + 14 * 130 = 1824, so offset 1 puts the mark at 1825.
    const size_t base = 4 + 14u * count;
    if (mark) w.put_u8(base + offset, 0xB3);
    return w.pad_to(base + offset + 8, 0).str();
}

const Case kDirectoryCases[] = {
    {"130 entries, entry 5", directory(130, 5, 1), 1041},
    {"256 entries, last entry", directory(256, 255, 300), 1041},
    {"no mark at the offset", directory(130, 5, 1, 456, false), 0},
    {"other length word", directory(130, 5, 1, 457), 0},
    {"no entry 99", directory(130, -1, 1), 0},
    {"other count", directory(131, 5, 1), 0},
};
MAGPIE_CASES(EntryDirectory, FIVerifyEntryDirectory, kDirectoryCases, 0);

// --- 1201: dBASE headers ---------------------------------------------------------------

std::string dbf(uint8_t version, uint8_t month, uint8_t day, uint16_t header, char type, size_t cr_at) {
    ByteWriter w;
    // The header length stands at offset 8 and the record length, 20, at 10. Three records of 20
    // bytes account for the 60 bytes added after the header.
    w.u8(version).u8(124).u8(month).u8(day).le32(3).le16(header).le16(20).pad_to(32, 0);
    // The field descriptor starts at 32 with its type letter at 43. The rest of the header is
    // filled with spaces so that the filler adds no stray 0x0D.
    w.raw("NAME").pad_to(43, 0).u8(static_cast<uint8_t>(type)).pad_to(header, 0x20);
    w.put_u8(cr_at, 0x0D);
    return w.pad_to(size_t{header} + 60, 0x20).str();
}

// The closing CR is accepted one or two bytes before the header's end (64 or 63 of 65) but not
// four before it (61). A header of 257 is 0x0101, so it also shows that both bytes of the length
// are read.
const Case kDbfCases[] = {
    {"dBASE III", dbf(0x03, 6, 30, 65, 'C', 64), 1201},
    {"dBASE III with memo", dbf(0x83, 12, 31, 97, 'N', 95), 1201},
    {"FoxPro header of 257", dbf(0xF5, 1, 1, 257, 'C', 255), 1202},
    {"dBASE IV", dbf(0x8B, 2, 2, 65, 'M', 63), 1202},
    {"month 13", dbf(0x03, 13, 1, 65, 'C', 64), 0},
    {"day 32", dbf(0x03, 1, 32, 65, 'C', 64), 0},
    {"header of 47", dbf(0x03, 1, 1, 47, 'C', 46), 0},
    {"unknown field type", dbf(0x03, 1, 1, 65, 'X', 64), 0},
    {"no CR before the header's end", dbf(0x03, 1, 1, 65, 'C', 61), 0},
    {"other version", dbf(0x04, 1, 1, 65, 'C', 64), 0},
};
MAGPIE_CASES(DBaseHeader, FIVerifyDBaseHeader, kDbfCases, 0);

// --- 1206: Paradox headers ---------------------------------------------------------------

std::string paradox(uint16_t version_word, uint8_t fields, uint8_t file_version, const std::vector<uint8_t>& types) {
    ByteWriter w;
    // The field count lands at offset 33 and the file version at 57; the 1F 0F pair follows at 62.
    w.pad_to(2, 0).le16(version_word).pad_to(32, 0).u8(0).u8(fields).pad_to(57, 0).u8(file_version);
    w.pad_to(62, 0).u8(0x1F).u8(0x0F);
    // The list of field types moves with the file version: it starts at 120 when that byte is
    // above 8, otherwise at 88. Each field takes two bytes there, type first.
    w.pad_to(file_version > 8 ? 120 : 88, 0);
    for (uint8_t t : types) w.u8(t).u8(4);
    return w.pad_to(w.size() + 16, 0).str();
}

// File versions 3, 4 and 9 give three different answers. In the type 7 case the bad type is the
// second field, so checking the first field alone would let it pass.
const Case kParadoxCases[] = {
    {"version 3", paradox(0x0800 + 1, 2, 3, {1, 6}), 1206},
    {"version 4", paradox(2048, 3, 4, {1, 2, 16}), 1207},
    {"version 5 or later", paradox(2048, 2, 9, {12, 13}), 1217},
    {"no fields", paradox(2048, 0, 4, {}), 0},
    {"field type 7", paradox(2048, 2, 4, {1, 7}), 0},
    {"field type 17", paradox(2048, 1, 4, {17}), 0},
    {"no 1F 0F", ByteWriter(paradox(2048, 1, 4, {1})).put_u8(63, 0x0E).str(), 0},
};
MAGPIE_CASES(ParadoxHeader, FIVerifyParadoxHeader, kParadoxCases, 0);

// --- 1210: offset chain --------------------------------------------------------------

// The value at 0 points one past A; at A stands B; at B + 3 stands A + 1.
std::string chain(int32_t a, int32_t b) {
    // For a = 40 and b = 100, offset 0 holds 41, offset 40 holds 100 and offset 103 holds 41
    // again, which closes the chain. The case that does not close overwrites the value at 103 with
    // 99.
    ByteWriter w;
    w.le32(static_cast<uint32_t>(a + 1)).pad_to(static_cast<size_t>(a), 0).le32(static_cast<uint32_t>(b));
    w.put_le32(static_cast<size_t>(b) + 3, static_cast<uint32_t>(a + 1));
    return w.pad_to(static_cast<size_t>(std::max(a, b)) + 16, 0).str();
}

// The value at 0 is 0: the chain starts from the word at 8.
std::string chain_from_word(uint16_t w8, int32_t b) {
    // The word at 8 counts from its own end, hence 8 + 2 = 10. With w8 = 30 the pointer is read at
    // 40 and holds 201, so 200 takes the part of A: it holds b, and b + 3 holds 201. The word must
    // stay small enough that the pointer does not run into offset 200.
    const int32_t a = w8 + 10;  // where the first pointer is read
    ByteWriter w;
    w.le32(0).pad_to(8, 0).le16(w8).pad_to(static_cast<size_t>(a), 0).le32(static_cast<uint32_t>(200 + 1));
    w.put_le32(200, static_cast<uint32_t>(b));
    w.put_le32(static_cast<size_t>(b) + 3, 201);
    return w.pad_to(static_cast<size_t>(b) + 16, 0).str();
}

const Case kChainCases[] = {
    {"closed chain", chain(40, 100), 1210},
    {"chain that does not close", ByteWriter(chain(40, 100)).put_le32(103, 99).str(), 0},
    {"chain from the word at 8", chain_from_word(30, 300), 1210},
    {"empty file", ""s, 0},
};
MAGPIE_CASES(OffsetChain, FIVerifyOffsetChain, kChainCases, 0);

// --- 1416: worksheet records ------------------------------------------------------------

std::string worksheet(const std::vector<std::pair<uint16_t, uint16_t>>& records) {
    // Beginning of file and a version that no signature record names.
    ByteWriter w("\x00\x00\x02\x00\x03\x04"s);
    for (auto [type, length] : records) w.le16(type).le16(length).fill(length, 0x01);
    return w.str();
}

// A match needs record 6 with a length of exactly 8, in any position, and two more of the telling
// types among the five records. Types 75 and 150 are enough, while 2 with only 9, 10 and 11 beside
// it is not. The 129-byte record comes after the range and two others, so it must still spoil a
// match that looks complete.
const Case kWorksheetCases[] = {
    {"range, calc modes and a window", worksheet({{6, 8}, {2, 1}, {3, 1}, {47, 1}, {1, 0}}), 1416},
    {"range with two others among five", worksheet({{75, 10}, {6, 8}, {9, 4}, {150, 3}, {12, 2}}), 1416},
    {"range with one other", worksheet({{6, 8}, {2, 1}, {9, 1}, {10, 1}, {11, 1}}), 0},
    {"no range", worksheet({{2, 1}, {3, 1}, {47, 1}, {75, 1}, {150, 1}}), 0},
    {"range of wrong length", worksheet({{6, 9}, {2, 1}, {3, 1}, {47, 1}, {1, 0}}), 0},
    {"record longer than 128", worksheet({{6, 8}, {2, 1}, {3, 1}, {9, 129}, {1, 0}}), 0},
};
// Start 4 skips the type and length of the opening record and enters at its version word.
MAGPIE_CASES(WorksheetRecords, FIVerifyWorksheetRecords, kWorksheetCases, 4);

// --- 1504: EPS binary header ----------------------------------------------------------------

std::string eps(uint32_t preview_offset) {
    return ByteWriter("\xC5\xD0\xD3\xC6"s).le32(30).le32(100).le32(0).le32(0).le32(preview_offset).le32(0).str();
}

// The preview offset occupies bytes 20 to 23. Cutting the data to 21 bytes leaves one byte of it,
// and the expected answer is still 1504; a complete offset of zero is what gives 0.
const Case kEpsCases[] = {
    {"with a preview", eps(130), 1504},
    {"without a preview", eps(0), 0},
    {"preview offset cut short", eps(0).substr(0, 21), 1504},
    {"other magic", "\xC5\xD0\xD3\xC7"s + eps(130).substr(4), 0},
};
MAGPIE_CASES(EpsBinaryHeader, FIVerifyEPSBinaryHeader, kEpsCases, 0);

// --- 1515: icons and cursors -----------------------------------------------------------------

std::string icon(uint8_t type, uint32_t header_size) {
    ByteWriter w;
    // The directory and its one entry take 22 bytes, with the image offset at 18. The image itself
    // is 680 bytes, so the file ends at 22 + 680 = 702.
    w.le16(0).le16(type).le16(1).u8(16).u8(16).u8(0).u8(0).le16(1).le16(32).le32(680).le32(22);
    w.le32(header_size).le32(16).le32(32);
    return w.pad_to(702, 0).str();
}

// 0x474E5089 is stored little-endian as 89 50 4E 47, the start of a PNG signature, where a bitmap
// has its header size of 40. An image offset of 5000 lies beyond the 702 bytes.
const Case kIconCases[] = {
    {"icon with a bitmap header", icon(1, 40), 1515},
    {"cursor with a bitmap header", icon(2, 40), 1516},
    {"icon holding a PNG image", icon(1, 0x474E5089), 0},
    {"other type", icon(3, 40), 0},
    {"offset past the end", ByteWriter(icon(1, 40)).put_le32(18, 5000).str(), 0},
};
MAGPIE_CASES(IconDirectory, FIVerifyIconDirectory, kIconCases, 0);

// --- 1528: binary CGM ----------------------------------------------------------------------

const Case kCgmCases[] = {
    {"begin metafile without a name, version 1", "\x00\x20\x10\x22\x00\x01"s, 1528},
    {"version 5", "\x00\x20\x10\x22\x00\x05"s, 0},
    {"name, then version 4", "\x00\x26\x05" "demo\x00" "\x10\x22\x00\x04"s, 1528},
    {"name and a description first", "\x00\x24\x03" "abc\x10\x5F\x00\x08" "12345678\x10\x22\x00\x03"s, 1528},
    {"long-form name", "\x00\x3F\x00\x06\x05" "hello\x10\x22\x00\x02"s, 1528},
    {"element beyond its class", "\x00\x20\x0A\x80\x10\x22\x00\x01"s, 0},
    {"class 3 command", "\x00\x20\x30\x22\x00\x00\x10\x22\x00\x01"s, 0},
    {"not begin metafile", "\x00\x40\x10\x22\x00\x01"s, 0},
    {"parameters beyond the limit", "\x00\x3F\x0A\x10"s + std::string(2576, '\0'), 0},
};
// A command word holds the class in 4 bits, the element in 7 and the length in 5. So 0x1022 is
// class 1, element 1, two bytes: the version. A length of 31, as in 0x003F, means that the real
// length follows in the next word. Some literals are split because a hex escape would otherwise
// swallow letters such as the d and e of "demo".
MAGPIE_CASES(BinaryCgm, FIVerifyBinaryCGM, kCgmCases, 0);

// --- 1535: JPEG markers --------------------------------------------------------------------

std::string segment(uint8_t marker, size_t payload) {
    // The length field counts its own two bytes, so a payload of 14 is written as 16. The filler
    // 0x10 cannot be mistaken for the FF of a marker.
    return ByteWriter().u8(0xFF).u8(marker).be16(static_cast<uint16_t>(payload + 2)).fill(payload, 0x10).str();
}
// This must stay above the tables that use it, because objects in one source file are initialised
// in the order of their definitions.
const std::string kApp0 = segment(0xE0, 14);

// The answer is 1535 unless a progressive frame (C2 or CA) turns up, so data that ends or loses
// its markers after a good first segment still counts as baseline. The first marker is judged more
// strictly: a table (DB) may open the chain, a frame (C0) may not.
const Case kJpegCases[] = {
    {"baseline", kApp0 + segment(0xDB, 65) + segment(0xC0, 15) + segment(0xC4, 30) + segment(0xDA, 10), 1535},
    {"progressive", kApp0 + segment(0xC2, 15) + segment(0xDA, 10), 1599},
    {"progressive arithmetic", kApp0 + segment(0xDB, 65) + segment(0xCA, 15), 1599},
    {"ends after the first segment", kApp0, 1535},
    {"no marker after a segment", kApp0 + "\x00\x01"s, 1535},
    {"first marker a frame", segment(0xC0, 15) + segment(0xDA, 10), 0},
    {"first marker a quantisation table", segment(0xDB, 65) + segment(0xC2, 15), 1599},
    {"first marker FF", segment(0xFF, 4), 0},
};

// Entered after FF D8, at the first marker's FF, as the record leaves it
// (the record read FF D8 FF).
class Jpeg : public ::testing::TestWithParam<Case> {};
TEST_P(Jpeg, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyJPEG, "\xFF\xD8"s + GetParam().data, 3), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(InlineBinary, Jpeg, ::testing::ValuesIn(kJpegCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(Jpeg, AnUnpassableSegmentCountsAsTheDataEnding) {
    // A segment longer than the probe's window, so passing it needs a seek.
    const std::string data = "\xFF\xD8"s + segment(0xE0, 5000) + segment(0xC2, 15);
    EXPECT_EQ(verify_bytes(FIVerifyJPEG, data, 3), 1599);

    magpie::test::CustomStream s(data);
    // With the 64-bit interface off, the seek callback replaced below is the one that counts.
    s.has_64bit = false;
    FIPROBE* p = FIProbeCreate(s.handle());
    ASSERT_NE(p, nullptr);
    FIProbeSeek(p, 3, 0);
    // The callback is swapped after the probe has been created and placed at 3, so that this setup
    // still works. The seek past the 5000-byte segment then fails, the C2 frame is not reached,
    // and the answer falls back to 1535.
    s.seek = [](HIOFILE, uint16_t, int32_t) -> int32_t { return -1; };
    EXPECT_EQ(FIVerifyJPEG(p), 1535);
    FIProbeDestroy(p);
}

// --- 1575: X window dumps ---------------------------------------------------------------------

std::string xwd(uint8_t format, uint8_t depth, uint8_t unit, uint8_t visual) {
    ByteWriter w;
    // The header consists of big-endian 32-bit words: format at 8, depth at 12, bitmap unit at 32
    // and visual class at 52.
    w.be32(100).be32(7).be32(format).be32(depth).pad_to(32, 0).be32(unit).pad_to(52, 0).be32(visual);
    return w.pad_to(100, 0).str();
}

const Case kXwdCases[] = {
    {"24-bit true colour", xwd(2, 24, 32, 4), 1575},
    {"8-bit pseudo colour", xwd(2, 8, 8, 3), 1575},
    {"depth 16", xwd(2, 16, 32, 4), 0},
    {"format 3", xwd(3, 24, 32, 4), 0},
    {"bitmap unit 24", xwd(2, 24, 24, 4), 0},
    {"visual class 2", xwd(2, 24, 32, 2), 0},
};
MAGPIE_CASES(Xwd, FIVerifyXWD, kXwdCases, 0);

// --- 1814: self-extracting LHA archives -----------------------------------------------------------

std::string lha_sfx(size_t header_at, uint8_t level, size_t total) {
    ByteWriter w("MZ");
    // The level byte stands 18 bytes after the start of "-lh5-": five for the method name and 13
    // of filler.
    w.pad_to(header_at, 0x90).raw("-lh5-").fill(13, 0x20).u8(level);
    return w.pad_to(total, 0x90).str();
}

// With the header at 2 the level byte is at 20, so 21 bytes is the shortest file that can pass.
// With the header at 4090 the method name still fits in the first 4096 bytes, but the level byte
// at 4108 does not.
const Case kLhaCases[] = {
    {"header far into the program", lha_sfx(3000, 1, 4096), 1814},
    {"21 bytes with the header at 2", lha_sfx(2, 2, 21), 1814},
    {"20 bytes", lha_sfx(2, 2, 21).substr(0, 20), 0},
    {"header level 3", lha_sfx(3000, 3, 4096), 0},
    {"header beyond the first 4096 bytes", lha_sfx(4090, 1, 8192), 0},
};
MAGPIE_CASES(SelfExtractingLha, FIVerifySelfExtractingLHA, kLhaCases, 0);

// --- 1705: QuickTime movies ---------------------------------------------------------------------

std::string atom(const std::string& type, size_t payload) {
    return ByteWriter().be32(static_cast<uint32_t>(payload + 8)).raw(type).fill(payload, 0x01).str();
}

// Two known atoms in a row are needed, so a lone moov fails, and so does one followed by trak.
const Case kQuickTimeCases[] = {
    {"mdat then moov", atom("mdat", 100) + atom("moov", 50), 1705},
    {"wide, mdat, moov", atom("wide", 0) + atom("mdat", 20) + atom("moov", 20), 1705},
    {"moov then an unknown atom", atom("moov", 30) + atom("trak", 10), 0},
    {"ftyp first", atom("ftyp", 12) + atom("moov", 10), 0},
    {"one atom only", atom("moov", 30), 0},
};
MAGPIE_CASES(QuickTime, FIVerifyQuickTime, kQuickTimeCases, 0);

// --- through the whole table ------------------------------------------------------------------

const Case kDriverCases[] = {
    {"JPEG", "\xFF\xD8"s + kApp0 + segment(0xDB, 65) + segment(0xC0, 15) + segment(0xDA, 10), 1535},
    {"progressive JPEG", "\xFF\xD8"s + kApp0 + segment(0xC2, 15) + segment(0xDA, 10), 1599},
    {"icon", icon(1, 40), 1515},
    {"cursor", icon(2, 40), 1516},
    {"dBASE table", dbf(0x03, 6, 30, 65, 'C', 64), 1201},
    {"binary CGM", "\x00\x26\x05" "demo\x00" "\x10\x22\x00\x04"s + std::string(20, '\x01'), 1528},
    {"EPS with a binary header", eps(130) + std::string(100, 'x'), 1504},
    {"X window dump", xwd(2, 24, 32, 4), 1575},
    {"Paradox table", paradox(2048, 3, 4, {1, 2, 16}), 1207},
    {"word checksum", checksummed(6, 0, {0x1234, 0x0101, 0xFFFF}), 1010},
    {"worksheet records", worksheet({{6, 8}, {2, 1}, {3, 1}, {47, 1}, {1, 0}}), 1416},
    {"self-extracting LHA", lha_sfx(3000, 1, 4096), 1814},
    {"QuickTime movie", atom("mdat", 100) + atom("moov", 50), 1705},
    {"offset chain as .rbf", chain(40, 100), 1210},
};

class InlineBinaryThroughDriver : public ::testing::TestWithParam<Case> {};
TEST_P(InlineBinaryThroughDriver, Identifies) {
    // The description doubles as a switch here: a case with ".rbf" in its text is identified under
    // a file name, the others without one. Rewording the offset chain case would take its name
    // away.
    const char* name = std::string(GetParam().what).find(".rbf") != std::string::npos ? "chain.rbf" : nullptr;
    EXPECT_EQ(identify(GetParam().data, name), GetParam().expected);
    // With a 1 KiB window the LHA header at 3000 is not in the first window, so the probe has to
    // move on to find it.
    EXPECT_EQ(magpie::test::identify_with_window(GetParam().data, 1, name), GetParam().expected) << "1 KiB window";
}
INSTANTIATE_TEST_SUITE_P(InlineBinary, InlineBinaryThroughDriver, ::testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

}  // namespace
