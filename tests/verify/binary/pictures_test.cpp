// Picture formats confirmed by structure: QuickDraw pictures, MacPaint
// rows, word records and tagged blocks.
#include <gtest/gtest.h>

#include <string>

#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::verify_bytes;

namespace {

// Checks four picture verifiers against small tables of hand-built bytes. A table row holds a
// label, the whole input and the type number wanted, with 0 for data the verifier must refuse.
// Builder functions put the inputs together field by field, so a row can differ from an accepted
// one in a single respect. The first four suites call one verifier each; the last sends samples of
// all four kinds through identify. Strings and tables are initialised in order of definition, so a
// string must stand above the table that uses it.
struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};


// --- QuickDraw pictures -------------------------------------------------------

std::string pict(uint16_t size, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right,
                 const std::string& version) {
    // The size word and the frame are big-endian and take ten bytes. The size is written as given,
    // never computed from the string, so a case can state one that does not match its data.
    return ByteWriter().be16(size).be16(top).be16(left).be16(bottom).be16(right).raw(version).str();
}
// The s suffix keeps the zero bytes; as a plain C string this one would be empty.
const std::string kVersion2 = "\x00\x11\x02\xFF\x0C\x00\xFF\xFE\x00\x00"s;
const std::string kVersion1 = "\x11\x01\x01\x00\x0A"s;

// Read as a picture this is size 0x4250, top 0x47FB, left 0, bottom 0x5000, right 0x0010, then 11
// 01: a valid frame and version. The first table row has FA in place of FB and is accepted.
const std::string kBpgLikePict = "BPG\xFB\x00\x00\x50\x00\x00\x10\x11\x01\x00\x00\x20\x30"s;

// Size 13 is accepted and 12 refused, with 0 as an exception below that limit. The frame needs top
// < bottom and left < right, so 10 to 10 is empty. 0xFFF6 is -10 as a signed word and 65526
// unsigned; the row wants it refused.
const Case kPictCases[] = {
    {"the same bytes without the BPG magic", "\x42\x50\x47\xFA\x00\x00\x50\x00\x00\x10\x11\x01"s, 5004},
    {"version 2", pict(2000, 0, 0, 48, 64, kVersion2), 5004},
    {"version 1", pict(500, 0, 0, 48, 64, kVersion1), 5004},
    {"size word 0 is not rejected", pict(0, 0, 0, 48, 64, kVersion2), 5004},
    {"size word 13", pict(13, 0, 0, 48, 64, kVersion2), 5004},
    {"size word 12", pict(12, 0, 0, 48, 64, kVersion2), 0},
    {"empty frame", pict(2000, 10, 10, 10, 20, kVersion2), 0},
    {"negative top above bottom", pict(2000, 0xFFF6, 0, 10, 64, kVersion2), 0},
    {"left not below right", pict(2000, 0, 64, 48, 64, kVersion2), 0},
    {"version 2 without its header opcode", pict(2000, 0, 0, 48, 64, "\x00\x11\x02\xFF\x0C\x01"s), 0},
    {"version 2 cut short", pict(2000, 0, 0, 48, 64, "\x00\x11\x02\xFF"s), 0},
    {"other opcode", pict(2000, 0, 0, 48, 64, "\x00\x12\x02\xFF\x0C\x00"s), 0},
    {"frame cut short", "\x07\xD0\x00\x00\x00"s, 0},
    // "BPG" FB, then bytes that read as a frame and a version 1 opcode
    {"BPG image that passes the picture tests", kBpgLikePict, 0},
};

class PictCase : public ::testing::TestWithParam<Case> {};
TEST_P(PictCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyPICT, GetParam().data), GetParam().expected); }
// googletest wants distinct names within a suite, so two rows of one table cannot share a label.
INSTANTIATE_TEST_SUITE_P(Pictures, PictCase, ::testing::ValuesIn(kPictCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- MacPaint -------------------------------------------------------------------

const std::string kBlankRow = "\xB9\x00"s;  // 72 copies of one byte

// A 512-byte header (version 2), then the given rows and blank rows after them.
std::string macpaint(const std::string& first_rows, int blank_rows) {
    ByteWriter w;
    // The header starts 00 00 00 02 and is zero from there to offset 512, where the rows begin.
    w.be32(2).pad_to(512, 0);
    w.raw(first_rows);
    for (int i = 0; i < blank_rows; ++i) w.raw(kBlankRow);
    return w.str();
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A row of n full repeats (two bytes each, 0xFF: 2 copies) filled up to 72.
std::string row_with_full_repeats(int n) {
    std::string row = repeat("\xFF\x55"s, n);
    // rest is even, so a filler run has 2 to 72 bytes and its count byte, 257 - rest, lies between
    // 0xFF and 0xB9. For n = 30 the rest is 12 and the count byte 0xF5; at n = 36 the row is
    // already full.
    const int rest = 72 - 2 * n;
    if (rest > 0) row += std::string(1, static_cast<char>(257 - rest)) + "\x00"s;
    return row;
}

// A low count byte brings count + 1 literal bytes, a high one repeats the next byte 257 - count
// times: 1F gives 32 and D9 gives 40, together 72. Eleven rows are needed, hence ten blank ones
// after one special row. Full repeats add up across rows, so 30 in the first and 1 in the second
// are refused. Eight pairs 00 00 with C1 (64 copies) also make 72 but are refused; seven with C0
// (65 copies) pass.
const Case kMacPaintCases[] = {
    {"blank rows", macpaint("", 11), 1518},
    {"literal and repeat runs", macpaint("\x1F"s + std::string(32, '\x0F') + "\xD9\xAA"s, 10), 1518},
    {"a row of 73 bytes", macpaint("\xB8\x00"s, 10), 0},
    {"a row of 71 bytes", macpaint("\xBA\x00"s, 11), 0},
    {"literal longer than a row", macpaint("\x49"s + std::string(74, '\x01'), 10), 0},
    {"30 full repeats", macpaint(row_with_full_repeats(30), 10), 1518},
    {"31 full repeats", macpaint(row_with_full_repeats(30) + row_with_full_repeats(1), 9), 0},
    {"eight zero literals of zero", macpaint(repeat("\x00\x00"s, 8) + "\xC1\x00"s, 10), 0},
    {"seven zero literals of zero", macpaint(repeat("\x00\x00"s, 7) + "\xC0\x00"s, 10), 1518},
    {"rows cut short", macpaint("", 10), 0},
    {"first byte not zero", "\x01"s + macpaint("", 11).substr(1), 0},
    {"header that reads as wide text", repeat("\x00\x41"s, 16) + macpaint("", 11).substr(32), 0},
};

class MacPaintCase : public ::testing::TestWithParam<Case> {};
TEST_P(MacPaintCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyMacPaint, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Pictures, MacPaintCase, ::testing::ValuesIn(kMacPaintCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- word records -----------------------------------------------------------------

std::string word_record(uint8_t type, uint16_t words) {
    // The length field counts two-byte units, so word_record(8, 3) takes 4 + 6 = 10 bytes, and
    // with 0 words the next header follows at once.
    return ByteWriter().u8(0x01).u8(type).le16(words).fill(2u * words, 0x20).str();
}

// Types 8, 9 and 10 are all needed, though not in that order, and a second 9 does not replace the
// 10. The last row leaves the third header one byte short of its four.
const Case kWordRecordCases[] = {
    {"8, 9, 10", word_record(8, 3) + word_record(9, 0) + word_record(10, 5), 1601},
    {"10, 8, 9", word_record(10, 1) + word_record(8, 2) + word_record(9, 3), 1601},
    {"type byte 0x88 counts as 8", word_record(0x88, 1) + word_record(9, 1) + word_record(10, 1), 1601},
    {"8, 9, 9", word_record(8, 1) + word_record(9, 1) + word_record(9, 1), 0},
    {"other type", word_record(8, 1) + word_record(7, 1) + word_record(10, 1), 0},
    {"cut inside the third header", word_record(8, 1) + word_record(9, 1) + "\x01\x0A\x01"s, 0},
};

class WordRecordCase : public ::testing::TestWithParam<Case> {};
TEST_P(WordRecordCase, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyWordRecords, GetParam().data), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Pictures, WordRecordCase, ::testing::ValuesIn(kWordRecordCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- tagged blocks ------------------------------------------------------------------

// A block: 02, length L (the block takes L + 2 bytes), class, code, then L - 2 bytes.
std::string block(uint8_t cls, uint8_t code, uint8_t length = 2) {
    // length must be at least 2, because length - 2u is unsigned and would wrap to a huge fill
    // count.
    return ByteWriter().u8(2).u8(length).u8(cls).u8(code).fill(length - 2u, 0x33).str();
}
const std::string kOpening = "\x02\x02\x02\x7E"s;
const std::string kClass1Group = block(1, 0x7E) + block(1, 0x10, 6) + block(1, 0x7F);
const std::string kClass4Group = block(4, 0x7E) + block(4, 0x20, 8) + block(4, 0x7F);

std::string long_class1_group() {
    // The group grows from 4 bytes by 202 a block: nine blocks make 1822 bytes and the tenth 2024,
    // so the tenth spans offset 2000. No end block or opening block follows, and 1570 is still
    // expected.
    std::string g = block(1, 0x7E);
    while (g.size() < 1990) g += block(1, 0x10, 200);
    return g;
}

const Case kTaggedCases[] = {
    {"opening block alone", kOpening, 1570},
    {"after a class-0 block", block(0, 0x01, 6) + kOpening, 1570},
    {"after a class-1 group", kClass1Group + kOpening, 1570},
    {"after both groups", block(0, 0x01) + kClass1Group + kClass4Group + kOpening, 1570},
    {"class-1 group running past the 2000th byte", long_class1_group(), 1570},
    {"bad block in the class-1 group", block(1, 0x7E) + block(2, 0x10) + kOpening, 0},
    {"class-4 group without its end", block(4, 0x7E) + block(4, 0x20) + block(4, 0x21) + kOpening, 0},
    {"other opening", "\x02\x02\x02\x7D"s, 0},
    {"two bytes", "\x02\x02"s, 0},
    {"class-0 block as long as the data", block(0, 0x01, 10), 0},
};

class TaggedCase : public ::testing::TestWithParam<Case> {};
TEST_P(TaggedCase, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyTaggedBlocks, GetParam().data), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Pictures, TaggedCase, ::testing::ValuesIn(kTaggedCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- through the whole table ---------------------------------------------------------

const Case kDriverCases[] = {
    {"PICT version 2 at 0", pict(2000, 0, 0, 48, 64, kVersion2) + std::string(40, '\x01'), 5004},
    {"MacPaint", macpaint("", 20), 1518},
    {"word records", word_record(8, 3) + word_record(9, 2) + word_record(10, 5), 1601},
    {"tagged blocks", kClass1Group + kOpening + std::string(30, '\x01'), 1570},
    {"BPG that the picture tests would take", kBpgLikePict + std::string(40, '\x01'), 1739},
};

class PicturesThroughDriver : public ::testing::TestWithParam<Case> {};
TEST_P(PicturesThroughDriver, Identifies) {
    EXPECT_EQ(identify(GetParam().data), GetParam().expected);
    // The answer must not depend on how much of the data the window holds at a time.
    EXPECT_EQ(magpie::test::identify_with_window(GetParam().data, 1), GetParam().expected) << "1 KiB window";
}
INSTANTIATE_TEST_SUITE_P(Pictures, PicturesThroughDriver, ::testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

}  // namespace
