// Tar header blocks and their octal fields, and the two data-file checks.
#include <gtest/gtest.h>

#include <string>

#include "verify/binary/inline_binary.h"
#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::tar_header;
using magpie::test::TarFields;
using magpie::test::verify_bytes;

namespace {


// --- octal fields --------------------------------------------------------------------

struct FieldCase {
    const char* what;
    std::string field;  // its width is its length
    bool ustar;
    int32_t valid;      // 0 valid, 1 not
    // Checked for invalid fields too, so it also fixes what the parser leaves behind when it
    // answers 1.
    uint32_t value;
};

// An invalid field yields the digits read before the bad byte: "0000648" stops at the 8 with 064,
// and "00644x" gives 0644. A base-256 field is accepted under ustar, but its value is expected to
// be 0, not the 5 in its last byte. The flag is tested on the first byte alone, as the case with a
// zero before it shows.
const FieldCase kFieldCases[] = {
    {"digits then NUL", "0000644\0"s, false, 0, 0644},
    {"digits then space", "0000644 "s, false, 0, 0644},
    {"all digits", "12345670"s, false, 0, 012345670},
    {"eight spaces", "        "s, false, 0, 0},
    {"zeros then NUL", "0000000\0"s, false, 0, 0},
    {"leading spaces", "   644 \0"s, false, 0, 0644},
    {"begins with NUL", "\0\0\0\0\0\0\0\0"s, false, 1, 0},
    {"other byte after digits", "00644x\0\0"s, false, 1, 0644},
    {"digit 8", "0000648\0"s, false, 1, 064},
    {"base-256 under ustar", "\x80\0\0\0\0\0\0\x05"s, true, 0, 0},
    {"base-256 without ustar", "\x80\0\0\0\0\0\0\x05"s, false, 1, 0},
    {"base-256 after a skipped zero", "0\x80\0\0\0\0\0\x05"s, true, 1, 0},
    {"empty field", ""s, false, 1, 0},
};

class OctalFieldCase : public ::testing::TestWithParam<FieldCase> {};

TEST_P(OctalFieldCase, Parses) {
    const FieldCase& c = GetParam();
    // No case expects this preset, so the test fails if the parser leaves the value unwritten,
    // even for an empty field.
    uint32_t value = 0xDEAD;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.field.data());
    EXPECT_EQ(FIParseOctalField(bytes, static_cast<int16_t>(c.field.size()), &value, c.ustar), c.valid);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(ArchiveHeaders, OctalFieldCase, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- tar header blocks ------------------------------------------------------------------

int32_t check_block(const std::string& block, size_t count = 512) {
    // count is the number of bytes the check is told it has, and may be less than the block really
    // holds.
    return FICheckTarHeader(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint16_t>(count));
}

// Applies one change to the default fields, so each case differs from a good header only in what
// it names. The parameter is a plain function pointer, so the lambdas cannot capture anything.
TarFields fields(void (*change)(TarFields&)) {
    TarFields f;
    change(f);
    return f;
}

// Makes the block's 16-bit word sum zero by setting its last word (in the
// padding after the header fields).
std::string with_zero_word_sum(std::string block) {
    uint32_t sum = 0;
    // Sums big-endian words whose low byte counts as signed. The last word, at 510, is left out
    // because it is about to be replaced.
    for (size_t i = 0; i < 510; i += 2)
        sum += static_cast<uint8_t>(block[i]) * 256 + static_cast<int8_t>(block[i + 1]);
    // The amount that brings the sum to 0 modulo 65536; a sum that is 0 already gives 0.
    const uint16_t want = static_cast<uint16_t>(0x10000 - (sum & 0xFFFF));
    const auto low = static_cast<int8_t>(want & 0xFF);
    block[511] = static_cast<char>(low);
    // A low byte from 0x80 up counts as negative, so the high byte must make up for it. For want
    // 0x12F0, low is -16 and the high byte becomes 0x13, as 0x1300 - 16 is 0x12F0 again.
    block[510] = static_cast<char>(((want - low) >> 8) & 0xFF);
    return block;
}

struct TarCase {
    const char* what;
    std::string block;
    // 0 when the block is taken for a tar header, 1 when it is not.
    int32_t expected;
};

const TarCase kTarCases[] = {
    {"ustar header", tar_header({}), 0},
    {"old header without magic", tar_header(fields([](TarFields& f) { f.ustar = false; })), 0},
    {"checksum over signed bytes", tar_header(fields([](TarFields& f) {
         // Bytes from 0x80 up tell the two sums apart: each counts 256 less when signed, so the
         // five in this name make a difference of 1280.
         f.name = "h\xC3\xA9llo-\xE2\x82\xAC.txt";
         f.signed_checksum = true;
     })),
     0},
    {"checksum over unsigned bytes", tar_header(fields([](TarFields& f) { f.name = "h\xC3\xA9llo.txt"; })), 0},
    {"mode of eight spaces", tar_header(fields([](TarFields& f) { f.mode = "        "; })), 0},
    {"mode beginning with NUL", tar_header(fields([](TarFields& f) { f.mode = ""; })), 1},
    {"owner and group all NUL under ustar", tar_header(fields([](TarFields& f) { f.uid = f.gid = ""; })), 0},
    {"owner all NUL without ustar", tar_header(fields([](TarFields& f) {
         // The same empty owner passes in the case above, where the header has its ustar magic.
         f.uid = "";
         f.ustar = false;
     })),
     1},
    {"owner NUL before its digits", tar_header(fields([](TarFields& f) { f.uid = "\0" "001750"s; })), 1},
    {"binary size under ustar", tar_header(fields([](TarFields& f) { f.size = "\x80\0\0\0\0\0\0\0\0\0\x10\0"s; })),
     0},
    {"binary size without ustar", tar_header(fields([](TarFields& f) {
         // The same bytes as in the case before, so only the lack of ustar turns the answer to 1.
         f.size = "\x80\0\0\0\0\0\0\0\0\0\x10\0"s;
         f.ustar = false;
     })),
     1},
    {"bad digit in the time", tar_header(fields([](TarFields& f) { f.mtime = "1450663652x"; })), 1},
    {"wrong checksum", tar_header(fields([](TarFields& f) { f.checksum = "0001234"; })), 1},
    {"wrong checksum, zero word sum",
     with_zero_word_sum(tar_header(fields([](TarFields& f) { f.checksum = "0001234"; }))), 0},
    {"wrong checksum, zero word sum, octal name",
     with_zero_word_sum(tar_header(fields([](TarFields& f) {
         // With a zero checksum field the name matters: this block passes with a name of octal
         // digits, while the next case keeps the default name and expects 1. The case before shows
         // that a nonzero wrong checksum passes with the default name.
         f.checksum = "0000000";
         f.name = "0017";
     }))),
     0},
    {"zero checksum, zero word sum, other name",
     with_zero_word_sum(tar_header(fields([](TarFields& f) { f.checksum = "0000000"; }))), 1},
    {"block of zeros", std::string(512, '\0'), 1},
};

class TarCaseTest : public ::testing::TestWithParam<TarCase> {};

TEST_P(TarCaseTest, Checks) { EXPECT_EQ(check_block(GetParam().block), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(ArchiveHeaders, TarCaseTest, ::testing::ValuesIn(kTarCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(TarHeader, ShortReadIsRejected) {
    // The full block passes first, so the failure below can only come from the count of 511.
    EXPECT_EQ(check_block(tar_header({})), 0);
    EXPECT_EQ(check_block(tar_header({}), 511), 1);
}

TEST(TarHeader, ThroughTheInlineCheckAndTheDriver) {
    // One member of 5 bytes, padded with 507 NULs to a 512-byte block, then the two zero blocks
    // that end a tar archive.
    const std::string archive = tar_header({}) + "hello" + std::string(507, '\0') + std::string(1024, '\0');
    EXPECT_EQ(verify_bytes(FIVerifyTar, archive), 1807);
    EXPECT_EQ(verify_bytes(FIVerifyTar, archive.substr(0, 511)), 0);
    EXPECT_EQ(identify(archive), 1807);
}

TEST(TarHeader, ArchivesWrittenByTar) {
    if (!magpie::test::have_tool("tar")) GTEST_SKIP() << "tar is not installed";
    magpie::test::ScratchDir dir;
    ASSERT_TRUE(magpie::test::run_quietly("printf 'hello\\n' > " + dir.path("hello.txt")));
    // The formats differ in their magic, and v7 writes none, so real headers are covered with and
    // without it.
    for (const char* format : {"gnu", "oldgnu", "ustar", "posix", "v7"}) {
        const std::string out = dir.path(std::string(format) + ".tar");
        ASSERT_TRUE(magpie::test::run_quietly("tar --format=" + std::string(format) + " -C " + dir.path("") +
                                              " -cf " + out + " hello.txt"))
            << format;
        const auto data = magpie::test::read_file(out);
        ASSERT_TRUE(data) << format;
        EXPECT_EQ(identify(*data), 1807) << format;
    }
}

// --- echoed bytes (1212) -----------------------------------------------------------------

std::string echoed(uint16_t x, size_t echo_at) {
    ByteWriter w;
    // The value x goes to offset 14 and the 8-byte sample to offset 34.
    w.le16(0xFF37).pad_to(14, 0).le16(x).pad_to(34, 0).raw("SAMPLE42");
    w.put(echo_at, "SAMPLE42");
    return w.str();
}

// A row for either data-file check; expected 0 means the check does not recognise the data.
struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};

// The echo is found at x + 15 or x + 57: 1009 gives 1024 and 1066. The case for 1008 has its echo
// at the matching 1023, so only the size of x can reject it. For x 2000 the copy at 100 is at
// neither place.
const Case kEchoCases[] = {
    {"echo after the offset", echoed(1009, 1024), 1212},
    {"echo at the second place", echoed(1009, 1066), 1212},
    {"offset 1008 is too small", echoed(1008, 1023), 0},
    {"no echo", echoed(2000, 100), 0},
    {"other magic", ByteWriter(echoed(1009, 1024)).put_le16(0, 0xFF38).str(), 0},
};

class EchoCase : public ::testing::TestWithParam<Case> {};
TEST_P(EchoCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyEchoedBytes, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(ArchiveHeaders, EchoCase, ::testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(EchoedBytes, MissingBytesEchoMissingBytes) {
    // The sample lies past the end, and so does the place it is compared at.
    const std::string data = ByteWriter().le16(0xFF37).pad_to(14, 0).le16(2000).pad_to(20, 0).str();
    EXPECT_EQ(verify_bytes(FIVerifyEchoedBytes, data), 1212);
}

// --- marker entries (1213) -----------------------------------------------------------------

std::string marker_file(size_t length, size_t marker_at) {
    // The marker overwrites four of the filler spaces, so it occurs just once in the file.
    return ByteWriter().pad_to(length, 0x20).put(marker_at, "\xFF\xFF\xFF\x7F"s).str();
}

// Offsets 24 and 492 start an entry and 26 does not. Offset 504 fails even in a file of 1024
// bytes, so a longer file does not bring more entries. The file of 1000 bytes has its marker at
// the good offset 24, which leaves the length as the reason for 0.
const Case kMarkerCases[] = {
    {"1024 bytes, marker at 24", marker_file(1024, 24), 1213},
    {"marker in the last entry", marker_file(512, 492), 1213},
    {"1000 bytes is not a multiple of 512", marker_file(1000, 24), 0},
    {"marker off an entry boundary", marker_file(512, 26), 0},
    {"marker past the entries", marker_file(1024, 504), 0},
};

class MarkerCase : public ::testing::TestWithParam<Case> {};
TEST_P(MarkerCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyMarkerEntries, GetParam().data), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(ArchiveHeaders, MarkerCase, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(DataFileHeaders, ThroughTheDriver) {
    EXPECT_EQ(identify(echoed(1009, 1066)), 1212);
    EXPECT_EQ(identify(marker_file(1024, 24), "table.rbf"), 1213);
    // The bytes are those of the line above, which the verifier alone accepts, so through the
    // driver the file name decides.
    EXPECT_NE(identify(marker_file(1024, 24), "table.dat"), 1213);
}

}  // namespace
