// Encoded attachments: uuencode and xxencode with and without their begin
// line, yEnc single and later parts, BinHex with and without its header,
// and the detector's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::binhex_chars;
using magpie::test::identify;
using magpie::test::on_probe;
using magpie::test::open_memory;
using magpie::test::payload;
using magpie::test::uu_line;
using magpie::test::xx_line;

namespace {

// Builds n full uuencoded lines of 45 payload bytes each. Going by the uuencode format, 45 bytes
// give a length character 'M' (32 + 45 = 77) and 60 data characters. The index goes to payload as
// its second argument, and the newline is added here because uu_line returns the bare line.
std::string uu_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += uu_line(payload(45, i)) + "\n";
    return s;
}

// The xxencode counterpart of uu_lines, with the same 45-byte payloads, so cases in the two
// encodings differ only in alphabet.
std::string xx_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += xx_line(payload(45, i)) + "\n";
    return s;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Ends with a single newline. Cases that want a blank line between header and body add a second
// one themselves.
const std::string kBinHexHeader = "(This file must be converted with BinHex 4.0)\n";
// A BinHex body: ':' and 63 characters, full lines of 64, and a short last
// line closed by ':'.
std::string binhex_body(int full_lines) {
    // The colon opens the stream and counts towards the width, so 1 + 63 characters make the first
    // line as long as the full lines of 64. The result has full_lines + 2 lines: binhex_body(1) is
    // three lines and is recognised without a header, while binhex_body(0) is two and is not.
    std::string s = ":" + binhex_chars(63) + "\n";
    for (int i = 0; i < full_lines; ++i) s += binhex_chars(64, i + 1) + "\n";
    return s + binhex_chars(20, 9) + ":\n";
}

std::string yenc_data(size_t n) {
    // yEnc data lines hold any byte but NUL, CR, LF and '='.
    std::string s;
    // The values run from 0x80 to 0xE3 and then start again, so index 100 gives 0x80 once more.
    // That range avoids the four excluded bytes without any escaping, and n bytes always make a
    // line of exactly n characters.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(0x80 + (i % 100));
    return s;
}

// Filler that counts as an unhelpful line for the detector. It is a whole line, newline included,
// so repeating it gives an exact number of lines.
const std::string kText = "An ordinary line of prose that leads nowhere.\n";

struct Case {
    const char* what;
    std::string data;
    // The type code the detector must return; 0 means the data is not recognised.
    uint16_t expected;
};

const Case kCases[] = {
    {"uuencode after begin 644", "begin 644 data.bin\n" + uu_lines(2) + "`\nend\n", 4050},
    {"uuencode after begin 755", "begin 755 run.sh\n" + uu_lines(2), 4050},
    {"begin line with a four-digit mode", "begin 0644 data.bin\n" + uu_lines(2), 4050},
    {"begin line with a bad mode", "begin 648 data.bin\n" + uu_lines(2), 0},
    {"begin line and one data line, then end", "begin 644 data.bin\n" + uu_lines(1) + "end\n", 4050},
    {"six uuencoded lines", uu_lines(6), 4051},
    {"five uuencoded lines", uu_lines(5), 0},
    {"a uuencoded run ended by end", uu_lines(3) + "end\n", 4051},
    {"a uuencoded run ended by text", uu_lines(3) + kText + uu_lines(6), 0},
    {"xxencode after begin", "begin 644 data.bin\n" + xx_lines(2), 4052},
    {"six xxencoded lines", xx_lines(6), 4053},
    {"yEnc single part", "=ybegin line=128 size=300 name=a.bin\n" + yenc_data(128) + "\n", 4054},
    {"yEnc first part", "=ybegin part=1 total=3 line=128 size=900 name=a.bin\n=ypart begin=1 end=300\n" +
                            yenc_data(128) + "\n", 4054},
    {"yEnc later part", "=ybegin part=10 total=12 line=128 size=9000 name=a.bin\n=ypart begin=1 end=300\n" +
                            yenc_data(128) + "\n", 4055},
    {"yEnc data line one longer", "=ybegin line=128 size=300 name=a.bin\n" + yenc_data(129) + "\n", 4054},
    {"yEnc line length before the part number", "=ybegin line=128 part=2 size=300 name=a.bin\n" + yenc_data(128), 0},
    {"yEnc header without name", "=ybegin line=128 size=300\n" + yenc_data(128) + "\n", 0},
    {"yEnc short file with its trailer", "=ybegin line=30 size=20 name=a.bin\n" + yenc_data(20) +
                                             "\n=yend size=20 part=1 pcrc32=0123abcd crc32=0123abcd\n", 4054},
    {"yEnc short line, trailer shorter than a line", "=ybegin line=128 size=20 name=a.bin\n" + yenc_data(20) +
                                                         "\n=yend size=20 crc32=0123abcd\n", 0},
    {"yEnc keywords in upper case far into the header line",
     "=yBegin PART=12 total=12 comment=" + std::string(40, 'c') + " LINE=128 SIZE=9000 NAME=a.bin\n=ypart begin=1\n" +
         yenc_data(128) + "\n", 4055},
    {"yEnc NAME in upper case after a long file size", "=YBEGIN line=128 size=" + std::string(60, '9') + " NAME=a.bin\n" +
                                                            yenc_data(128) + "\n", 4054},
    {"BinHex after its header", kBinHexHeader + "\n" + binhex_body(3), 4056},
    {"BinHex after its header in upper case", "(THIS FILE MUST BE CONVERTED WITH BINHEX 4.0)\n" + binhex_body(3), 4056},
    {"BinHex header not followed by data", kBinHexHeader + "not binhex\n", 0},
    {"BinHex without header, long run", binhex_body(6), 4057},
    {"BinHex without header, closed after three lines", binhex_body(1), 4057},
    {"BinHex without header, closed after two lines", binhex_body(0), 0},
    {"eleven lines of text are tolerated", repeat(kText, 11) + uu_lines(6), 4051},
    {"the twelfth gives up", repeat(kText, 12) + uu_lines(6), 0},
    {"blank lines are skipped", "\n\n   \n\t\n" + uu_lines(6), 4051},
    {"lines starting _=_ are not counted as unhelpful", repeat("_=_ separator line\n", 20) + uu_lines(6), 4051},
    {"line limit reached just after the run", repeat("_=_ separator line\n", 94) + uu_lines(6), 4051},
    {"line limit reached inside the run", repeat("_=_ separator line\n", 95) + uu_lines(6), 0},
    {"a byte above 127 gives up at once", "caf\xe9\n" + uu_lines(6), 0},
    {"empty stream", "", 0},
};

// Both tests below run over the same table, so a new row checks the detector and the special check
// together.
class EncodedText : public ::testing::TestWithParam<Case> {};

TEST_P(EncodedText, Detector) {
    const Case& c = GetParam();
    // Calls the detector directly on a probe, so no other format's check can influence the answer.
    EXPECT_EQ(on_probe(c.data, FIDetectEncodedText), c.expected);
}

TEST_P(EncodedText, SpecialCheck) {
    const Case& c = GetParam();
    HIOFILE h = open_memory(c.data);
    // This has to be a fatal assertion, because the handle is dereferenced below to close it.
    ASSERT_NE(h, nullptr);
    // 4050 stands for the whole family here: asking for it returns the specific code, for example
    // 4053 for six xxencoded lines.
    EXPECT_EQ(FIIdSpecial(h, 4050), c.expected);
    // Asking for 4051 gives 0 even for rows whose own answer is 4051, so callers must ask with
    // 4050.
    EXPECT_EQ(FIIdSpecial(h, 4051), 0);
    // The checks above are non-fatal, so the handle is closed even when one of them fails.
    h->close(h);
}

// GoogleTest accepts only unique names made of letters, digits and underscores, so descriptions go
// through case_name and must remain distinct after it.
INSTANTIATE_TEST_SUITE_P(Samples, EncodedText, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

// Goes through identify, where the other formats get their chance too. The plain runs use eight
// lines, two more than the six the detector needs.
TEST(EncodedTextDriver, EachKindThroughTheTable) {
    EXPECT_EQ(identify("begin 644 data.bin\n" + uu_lines(3) + "`\nend\n"), 4050);
    EXPECT_EQ(identify(uu_lines(8)), 4051);
    EXPECT_EQ(identify("begin 644 data.bin\n" + xx_lines(3)), 4052);
    EXPECT_EQ(identify(xx_lines(8)), 4053);
    EXPECT_EQ(identify("=ybegin line=128 size=300 name=a.bin\n" + yenc_data(128) + "\n"), 4054);
    EXPECT_EQ(identify(kBinHexHeader + "\n" + binhex_body(3)), 4056);
    EXPECT_EQ(identify(binhex_body(6)), 4057);
}

TEST(UULine, LengthCharacterMustMatch) {
    std::string line = uu_line(payload(45));
    EXPECT_TRUE(FIIsUULine(line.data(), static_cast<uint16_t>(line.size()), 0));
    // 'L' announces 44 bytes instead of 45 while the characters behind it stay the same, so the
    // length no longer fits.
    line[0] = 'L';
    EXPECT_FALSE(FIIsUULine(line.data(), static_cast<uint16_t>(line.size()), 0));
    // 'm' is 109, and 109 - 32 = 77 lies outside the 0 to 63 that a uuencoded character can
    // express.
    std::string lower = "m" + uu_line(payload(45)).substr(1);
    EXPECT_FALSE(FIIsUULine(lower.data(), static_cast<uint16_t>(lower.size()), 0));
}

TEST(UULine, ChecksumCharacter) {
    const std::string data = uu_line(payload(15));
    unsigned sum = 0;
    // The sum starts at index 1 to leave out the length character. The mask makes '`' count as 0,
    // like a space: (96 - 32) & 63 = 0.
    for (size_t i = 1; i < data.size(); ++i) sum += (static_cast<uint8_t>(data[i]) - 32) & 63;
    std::string good = data + static_cast<char>(32 + sum % 64);
    // One more than the right value modulo 64, so it differs from the good character even when the
    // sum wraps from 63 to 0.
    std::string bad = data + static_cast<char>(32 + (sum + 1) % 64);
    EXPECT_TRUE(FIIsUULine(good.data(), static_cast<uint16_t>(good.size()), 0));
    EXPECT_FALSE(FIIsUULine(bad.data(), static_cast<uint16_t>(bad.size()), 0));
}

// The third argument is the expected sequence character, and 0 leaves it open. 'a' is 97, above
// the 32 to 95 that a checksum character can take, so it can pass only as a sequence character.
TEST(UULine, SequenceCharacterAfterFullLine) {
    std::string line = uu_line(payload(45)) + "a";
    std::string copy = line;
    EXPECT_TRUE(FIIsUULine(line.data(), static_cast<uint16_t>(line.size()), 0));
    EXPECT_TRUE(FIIsUULine(copy.data(), static_cast<uint16_t>(copy.size()), 'a'));
    // A sequence character other than the expected one is taken as a
    // checksum, which this one is not.
    std::string other = uu_line(payload(45)) + "a";
    EXPECT_FALSE(FIIsUULine(other.data(), static_cast<uint16_t>(other.size()), 'b'));
}

TEST(XXLine, Alphabet) {
    const std::string line = xx_line(payload(45));
    EXPECT_TRUE(FIIsXXLine(line.data(), static_cast<uint16_t>(line.size())));
    const std::string uu = uu_line(payload(45));
    EXPECT_FALSE(FIIsXXLine(uu.data(), static_cast<uint16_t>(uu.size())));
    // One character short of what the length character announces, so the line is refused although
    // its alphabet is right.
    EXPECT_FALSE(FIIsXXLine(line.data(), static_cast<uint16_t>(line.size() - 1)));
}

TEST(ReadLine, EndsAndCuts) {
    // CR LF and LF CR each count as one line end, and a lone CR or a form feed ends a line too.
    // The last line has 4 + 1030 = 1034 characters, more than the buffer holds.
    const std::string data = "one\r\ntwo\n\rthree\rfour\ffive" + std::string(1030, 'x') + "\n";
    char line[1024];
    std::string got;
    on_probe(data, [&](FIPROBE* p) {
        // Six lines are expected, and the seventh read shows that the end of the data gives length
        // 0 and an empty string.
        for (int i = 0; i < 7; ++i) {
            const uint16_t n = FIReadLine(p, line);
            // Records the length and up to three leading characters, which also relies on
            // FIReadLine terminating the buffer.
            got += std::to_string(n) + ":" + std::string(line).substr(0, 3) + " ";
        }
        return 0;
    });
    // The long line is cut at 1022 characters, and the next read returns the remaining 12, so
    // nothing is lost at the cut.
    EXPECT_EQ(got, "3:one 3:two 5:thr 4:fou 1022:fiv 12:xxx 0: ");
}

}  // namespace
