// Word-processor and worksheet files: header blocks, layout trailers,
// framed records, WordPro versions, high-bit words, kilobyte blocks and the
// trailer pointer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/binary_builders.h"
#include "support/custom_stream.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::verify_bytes;

namespace {

struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};


// --- header block documents ----------------------------------------------------

struct HeaderBlock {
    // The defaults make a document that is accepted as 1007, so a row names just the bytes it
    // changes.
    uint8_t b420 = 1, b467 = 0, b508 = 1, b511 = 0;
    uint16_t block = 5;  // byte at 512, or a 16-bit word when b511 is 4
    size_t mark_at = 5 * 512 + 2;
};

std::string header_block(const HeaderBlock& h) {
    ByteWriter w;
    w.pad_to(1024, 0);
    w.put_u8(420, h.b420).put_u8(467, h.b467).put_u8(508, h.b508).put_u8(511, h.b511);
    // The word takes bytes 512 and 513, so even a mark in block 1, at 514, does not overwrite it.
    if (h.b511 == 4) w.put_le16(512, h.block);
    else w.put_u8(512, static_cast<uint8_t>(h.block));
    w.put(h.mark_at, "\xFF\x03\xB3"s);
    return w.pad_to(h.mark_at + 16, 0).str();
}

// Changes apply in the order given. An unknown field name is silently ignored, so a misspelt one
// leaves the default document.
HeaderBlock with(std::initializer_list<std::pair<const char*, int>> changes) {
    HeaderBlock h;
    for (auto [field, v] : changes) {
        const std::string f = field;
        if (f == "420") h.b420 = static_cast<uint8_t>(v);
        if (f == "467") h.b467 = static_cast<uint8_t>(v);
        if (f == "508") h.b508 = static_cast<uint8_t>(v);
        if (f == "511") h.b511 = static_cast<uint8_t>(v);
        // A block number also moves the mark to its matching place, so a row that wants the mark
        // elsewhere has to give "mark" after "block". {"block", 128}, {"mark", 2} first sets 65538
        // and then 2.
        if (f == "block") h.block = static_cast<uint16_t>(v), h.mark_at = static_cast<size_t>(v) * 512 + 2;
        if (f == "mark") h.mark_at = static_cast<size_t>(v);
    }
    return h;
}

// Block 64 starts at 32768, which is negative as a signed 16-bit number, so its row expects 0
// although the mark is there. Block 128 starts at 65536, which wraps to 0, so the mark is expected
// at offset 2. A mark at 3000 instead of 2562 gives 0: it has to be at the exact place.
const Case kHeaderBlockCases[] = {
    {"byte 420 set", header_block(with({})), 1007},
    {"bytes 420 and 467 clear", header_block(with({{"420", 0}})), 1006},
    {"letter at 467", header_block(with({{"420", 0}, {"467", 'Q'}})), 1007},
    {"other byte at 467", header_block(with({{"467", '1'}})), 0},
    {"byte 508 of 0 makes both", header_block(with({{"508", 0}})), 0},
    {"block number 1 makes both", header_block(with({{"block", 1}})), 0},
    {"block number 64 is negative", header_block(with({{"block", 64}})), 0},
    {"block number 128 wraps to offset 2", header_block(with({{"block", 128}, {"mark", 2}})), 1007},
    {"mark missing", header_block(with({{"mark", 3000}})), 0},
    {"16-bit block number", header_block(with({{"511", 4}, {"block", 6}})), 1039},
    {"16-bit block number 1", header_block(with({{"511", 4}, {"block", 1}, {"mark", 514}})), 0},
    {"other byte at 511", header_block(with({{"511", 7}})), 0},
};

class HeaderBlockCase : public ::testing::TestWithParam<Case> {};
TEST_P(HeaderBlockCase, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyHeaderBlockDoc, GetParam().data), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(WordProcessors, HeaderBlockCase, ::testing::ValuesIn(kHeaderBlockCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// Each part starts from a fresh copy of the accepted default and changes one byte, so that byte
// alone decides the result. Value 9 at offset 440 still passes, while 10 does not.
TEST(HeaderBlockDoc, RejectsByteChecks) {
    ByteWriter digit(header_block(with({})));
    EXPECT_EQ(verify_bytes(FIVerifyHeaderBlockDoc, digit.put_u8(440, 10).str()), 0);
    ByteWriter nine(header_block(with({})));
    EXPECT_EQ(verify_bytes(FIVerifyHeaderBlockDoc, nine.put_u8(440, 9).str()), 1007);
    ByteWriter padding(header_block(with({})));
    EXPECT_EQ(verify_bytes(FIVerifyHeaderBlockDoc, padding.put_u8(500, 1).str()), 0);
}

// --- layout trailers -------------------------------------------------------------

// Text records of 128 bytes, the trailer padded to its record, then a
// record whose third byte tells the version.
std::string layout(int text_records, uint8_t version, size_t extra = 0) {
    // The trailer text is 14 bytes long. With three text records it starts at 384 and is padded to
    // 512, and the version byte lies at 514.
    ByteWriter w;
    for (int i = 0; i < text_records; ++i) w.fill(128, 'a' + static_cast<uint8_t>(i % 26));
    w.raw("\x1A\x1ALAYOUT 000\r\n"s);
    // The outer remainder keeps a trailer that already ends on a record boundary from gaining a
    // whole extra record. With 14 bytes used, 114 are filled.
    w.pad_to(w.size() + (128 - w.size() % 128) % 128, 0x1A);
    // Since C++17 the calls left of pad_to run before its argument is evaluated, so size() already
    // counts the three bytes just written and 125 more complete the record.
    w.raw("ab"s).u8(version).pad_to(w.size() + 125, 0x1A);
    return w.fill(extra, 0x1A).str();
}

// layout(3, 2) is 640 bytes long; 641 is accepted and 642 is not. The x at 404 lies behind the
// trailer text, which ends at 397, so it breaks the padding alone.
const Case kLayoutCases[] = {
    {"version byte 2", layout(3, 2), 1020},
    {"version byte 3", layout(3, 3), 1024},
    {"length one past a record", layout(3, 2, 1), 1020},
    {"length two past a record", layout(3, 2, 2), 0},
    {"long file scanned near its end", layout(60, 1), 1020},
    {"trailer not padded", ByteWriter(layout(3, 2)).put_u8(3 * 128 + 20, 'x').str(), 0},
    {"no trailer", std::string(512, 'a'), 0},
};

class LayoutCase : public ::testing::TestWithParam<Case> {};
TEST_P(LayoutCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyLayoutTrailer, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(WordProcessors, LayoutCase, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- framed records ----------------------------------------------------------------

std::string framed(const std::string& body) {
    // The length counts both of its own copies, 2 bytes each, so "Hello" has 9 in front and 9
    // behind. A body over 65531 bytes would overflow it.
    const auto length = static_cast<uint16_t>(body.size() + 4);
    return ByteWriter().be16(length).raw(body).be16(length).str();
}
const std::string kFirstRecord = framed("\x1B\x00\x11\x00"s);

// The opening record is added here, so the number of records in a row's name leaves it out.
std::string framed_file(const std::vector<std::string>& bodies) {
    std::string out = kFirstRecord;
    for (const auto& b : bodies) out += framed(b);
    return out;
}

// In the bytes 1B 03 05 the 03 covers "xyz", which just fits, while 09 would run past the body.
// The last row has the proper first record in second place, which does not help. The literal with
// "\x00\x08" is split before "abcd" because those letters would be read as hex digits.
const Case kFramedCases[] = {
    {"four records", framed_file({"Hello", "world", "\tone\r", "two"}), 1018},
    {"three records", framed_file({"Hello", "world", "three"}), 0},
    {"control byte in a body", framed_file({"Hello", "wor\x01ld", "a", "b"}), 0},
    {"escape that ends the look", framed_file({"ab\x1B\x05\x02\x01\x02"s, "c", "d", "e"}), 1018},
    {"sized escape inside the body", framed_file({"ab\x1B\x03\x05xyz"s, "c", "d", "e"}), 1018},
    {"sized escape of length 0", framed_file({"ab\x1B\x00\x05xyz"s, "c", "d", "e"}), 0},
    {"sized escape past the body", framed_file({"ab\x1B\x09\x05xyz"s, "c", "d", "e"}), 0},
    {"escape of type 12", framed_file({"ab\x1B\x03\x0Cxyz"s, "c", "d", "e"}), 0},
    {"closing length differs", kFirstRecord + "\x00\x08" "abcd\x00\x09"s + framed("x") + framed("y") + framed("z"), 0},
    {"first record without its escape", framed("\x1A\x00\x11\x00"s) + framed_file({"a", "b", "c", "d"}), 0},
};

class FramedCase : public ::testing::TestWithParam<Case> {};
TEST_P(FramedCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyFramedRecords, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(WordProcessors, FramedCase, ::testing::ValuesIn(kFramedCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- WordPro ---------------------------------------------------------------------

std::string wordpro(bool encoded, uint8_t version) {
    // The name and two marker bytes take 9 bytes and seven zeros fill up to 16; blanks then run to
    // the version byte at 48.
    ByteWriter w("WordPro");
    if (encoded) w.u8(0x0D).u8(0xFB);
    else w.u8(0x01).u8(0x02);
    w.fill(7, 0).pad_to(48, 0x20).u8(version).u8(0).fill(64, 0x20);
    return w.str();
}

const Case kWordProCases[] = {
    {"version 10", wordpro(false, 10), 1108},
    {"version 11", wordpro(false, 11), 1145},
    // The decoded view presents the stored bytes: offset 32 of the view
    // is offset 48 of the file.
    {"encoded, version 5", wordpro(true, 5), 1108},
    {"encoded, version 12", wordpro(true, 12), 1145},
};

class WordProCase : public ::testing::TestWithParam<Case> {};
TEST_P(WordProCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyWordPro, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(WordProcessors, WordProCase, ::testing::ValuesIn(kWordProCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(WordPro, EncodedContentThatCannotBeOpenedEndsTheIdentification) {
    // This stream offers no derived views at all.
    magpie::test::CustomStream s(wordpro(true, 12));
    FIPROBE* p = FIProbeCreate(s.handle());
    ASSERT_NE(p, nullptr);
    // EXPECT instead of ASSERT, so that the probe is still destroyed when the result is wrong.
    EXPECT_EQ(FIVerifyWordPro(p), 1999);
    FIProbeDestroy(p);
    EXPECT_EQ(s.opens, 1);

    magpie::test::CustomStream whole(wordpro(true, 12));
    // Starts at 0, so 1999 has to come from the call: the verifier's answer reaches the caller and
    // is not replaced by another format's code.
    uint16_t result = 0;
    FIIdHandle(whole.handle(), FIFLAG_DECIDE_TEXT, &result);
    EXPECT_EQ(result, 1999);
}

// --- high-bit words ------------------------------------------------------------------

const std::string kMarkedLine = "abc\x1B\x85\x1C" "def\r\n"s;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Four marked lines are accepted and three are not. The rows with runs keep those four in front,
// so ten runs against eleven is all that decides. Literals are split before "def" because its
// letters would extend the hex escape.
const Case kHighBitCases[] = {
    {"four marked lines", repeat(kMarkedLine, 4), 1003},
    {"three marked lines", repeat(kMarkedLine, 3), 0},
    {"empty lines between", repeat(kMarkedLine + "\r\n\r\n"s, 4), 1003},
    {"soft line ends", repeat("abc\x1B\x85\x1C" "def\x8D\n"s, 4), 1003},
    {"words ending in high bytes", repeat("xy\xE9 zz\xE9\r\n"s, 4), 1003},
    {"word ending in a plain letter abandons the line",
     repeat("x\x1B\x85\x1C" "ab cd\r\n"s, 3) + kMarkedLine, 0},
    {"word ending in three distinct high bytes",
     repeat("q\xE1\xE2\xE3\xE4 z\r\n"s, 3) + kMarkedLine, 0},
    {"eleven runs of high bytes", repeat(kMarkedLine, 4) + repeat("\xC1\xC2\xC3 "s, 11), 0},
    {"ten runs of high bytes", repeat(kMarkedLine, 4) + repeat("\xC1\xC2\xC3 "s, 10), 1003},
    {"plain text", repeat("Plain text line.\r\n"s, 10), 0},
};

class HighBitCase : public ::testing::TestWithParam<Case> {};
TEST_P(HighBitCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyHighBitWords, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(WordProcessors, HighBitCase, ::testing::ValuesIn(kHighBitCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// Eight marked lines are twice what is needed, so their place past the first 1024 bytes is what
// explains the 0.
TEST(HighBitWords, LooksAtTheFirstKilobyteOnly) {
    EXPECT_EQ(verify_bytes(FIVerifyHighBitWords, std::string(1024, 'a') + repeat(kMarkedLine, 8)), 0);
}

// --- kilobyte blocks ------------------------------------------------------------------

std::string kilo(uint16_t p, uint16_t q, uint16_t r, const std::vector<uint16_t>& blocks, bool marks = true,
                 uint16_t zero1 = 0) {
    // The words lie at fixed offsets: p at 256, zero1 at 258, q at 260, r at 262, a zero at 264
    // and the block list from 266.
    ByteWriter w;
    w.pad_to(256, 0).le16(p).le16(zero1).le16(q).le16(r).le16(0);
    for (uint16_t b : blocks) w.le16(b);
    // The marks need a second loop: put_u8 extends the data to the block and le16 appends at the
    // end, so a mark written earlier would push later block numbers out of the list. Block 0 gets
    // no mark, since that would change the first byte of the file, which must be zero.
    for (uint16_t b : blocks)
        if (marks && b != 0) w.put_u8(size_t{b} * 1024, 0x86);
    return w.pad_to(w.size() + 16, 0).str();
}

// The count p includes q and r: 4 - 1 - 1 leaves the two blocks listed, while 1 - 1 - 1 is
// negative and gives 0. The last row replaces the first byte and so keeps all offsets.
const Case kKiloCases[] = {
    {"three blocks", kilo(3, 0, 0, {1, 2, 3}), 1025},
    {"five listed, three checked", kilo(5, 0, 0, {2, 3, 4, 5, 6}), 1025},
    {"two of four after Q and R", kilo(4, 1, 1, {4, 2}), 1025},
    {"count 1 with Q and R set", kilo(1, 1, 1, {1}), 0},
    {"count 0", kilo(0, 0, 0, {1}), 0},
    {"block number 0", kilo(3, 0, 0, {1, 0, 3}), 0},
    {"missing block mark", kilo(2, 0, 0, {1, 2}, false), 0},
    {"non-zero reserved word", kilo(3, 0, 0, {1, 2, 3}, true, 7), 0},
    {"first bytes not zero", "\x01"s + kilo(3, 0, 0, {1, 2, 3}).substr(1), 0},
};

class KiloCase : public ::testing::TestWithParam<Case> {};
TEST_P(KiloCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyKiloBlocks, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(WordProcessors, KiloCase, ::testing::ValuesIn(kKiloCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- trailer pointer ------------------------------------------------------------------

std::string worksheet(uint32_t pointer, size_t length) {
    // The s suffix is needed because the string begins with a zero byte. The pointer lies at 12,
    // high byte first, and the filler starts at 32.
    ByteWriter w("\x00\x00\x00\x04"s);
    w.pad_to(12, 0).be32(pointer).raw("\x00\x03"s).pad_to(32, 0);
    return w.pad_to(length, 0x41).str();
}

// The pointer has to leave more than 32 bytes: 200 - 167 is 33 and passes, 200 - 168 is 32 and
// does not. 0xFFFFFFF0 is -16 when read as signed.
const Case kTrailerCases[] = {
    {"pointer well inside", worksheet(100, 200), 1417},
    {"pointer 32 bytes before the end", worksheet(168, 200), 0},
    {"pointer 33 bytes before the end", worksheet(167, 200), 1417},
    {"pointer past the end", worksheet(300, 200), 0},
    {"pointer 0", worksheet(0, 200), 0},
    {"negative pointer", worksheet(0xFFFFFFF0, 200), 0},
};

class TrailerCase : public ::testing::TestWithParam<Case> {};
TEST_P(TrailerCase, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyTrailerPointer, GetParam().data), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(WordProcessors, TrailerCase, ::testing::ValuesIn(kTrailerCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- through the whole table ------------------------------------------------------------

const Case kDriverCases[] = {
    {"header block document", header_block(with({})), 1007},
    {"WordPro", wordpro(false, 10), 1108},
    {"WordPro, later version", wordpro(false, 11), 1145},
    {"WordPro, encoded", wordpro(true, 11), 1145},
    {"worksheet with a trailer pointer", worksheet(100, 200), 1417},
    {"kilobyte blocks", kilo(3, 0, 0, {1, 2, 3}), 1025},
    {"framed records", framed_file({"Hello", "world", "\tone\r", "two"}), 1018},
};

class WordProcessorsThroughDriver : public ::testing::TestWithParam<Case> {};
TEST_P(WordProcessorsThroughDriver, Identifies) {
    EXPECT_EQ(identify(GetParam().data), GetParam().expected);
    // With this window some evidence lies outside the first kilobyte: the header block's mark is
    // at 2562 and the last kilobyte block starts at 3072.
    EXPECT_EQ(magpie::test::identify_with_window(GetParam().data, 1), GetParam().expected) << "1 KiB window";
}
INSTANTIATE_TEST_SUITE_P(WordProcessors, WordProcessorsThroughDriver, ::testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

}  // namespace
