// The text fallback: each class of text, the line-end rules and the bounds
// of the sample, through the verifier alone and through the whole driver.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::on_probe;

namespace {

// Prose long enough (over 302 bytes per line-end threshold step) that the
// line-end rules have something to weigh.
std::string prose(const std::string& eol, int lines = 20) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + eol;
    return s;
}

std::string utf16le(const std::string& ascii) {
    std::string s;
    for (char c : ascii) s += std::string(1, c) + '\0';
    return s;
}

std::string utf16be(const std::string& ascii) {
    std::string s;
    for (char c : ascii) s += std::string(1, '\0') + c;
    return s;
}

// Alternating LF and CR LF line ends, as many of each.
std::string mixed_line_ends() {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "Line of text number " + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
    return s;
}

std::string ebcdic() {
    // "HELLO WORLD " in EBCDIC: letters are high bytes, 0x40 is the space.
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xc8\xc5\xd3\xd3\xd6\x40\xe6\xd6\xd9\xd3\xc4\x40"s;
    return s;
}

// A full sample of CR LF lines after a byte-order mark, with some lines
// ended by LF alone. The mark makes the line-end rules visible: with
// consistent line ends the answer is 8-bit text, otherwise the mark's UTF-8.
std::string marked_crlf_with_lone_lf(int lone) {
    std::string s = "\xef\xbb\xbf";
    for (int i = 0; s.size() < 5000; ++i) s += "A line of the sample, number " + std::to_string(i) + (i < lone ? "\n" : "\r\n");
    return s;
}

struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
    // Through the driver, when an earlier record decides first (a UTF-8
    // byte-order mark is taken by its own record).
    uint16_t driver = 0;
};

const Case kCases[] = {
    {"empty stream", "", 1999},
    {"ASCII with LF", prose("\n"), 4022},
    {"ASCII with CR LF", prose("\r\n"), 4022},
    {"ASCII with CR", prose("\r"), 4022},
    {"Latin-1 letters", "Caf\xe9 cr\xe8me br\xfbl\xe9\x65 " + prose("\n"), 4005},
    {"three UTF-8 letters", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65 " + prose("\n"), 4025},
    {"two UTF-8 letters are not enough", "Caf\xc3\xa9 cr\xc3\xa8me " + prose("\n"), 4005},
    {"a malformed sequence spoils UTF-8", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65 \xc3(x " + prose("\n"), 4005},
    {"UTF-16LE without mark", utf16le(prose("\r\n", 5)), 4003},
    {"UTF-16LE with mark", "\xff\xfe"s + utf16le(prose("\r\n", 5)), 4003},
    {"UTF-16BE with mark", "\xfe\xff"s + utf16be(prose("\r\n", 5)), 4003},
    {"UTF-16 with a two-byte character", utf16le("abcdef") + "\x4e\x2d"s + utf16le("ghij"), 1999},
    {"control byte 0x01 ends the scan", "plain text\x01 and more " + prose("\n"), 1999},
    {"one high byte beside the binary byte", "plain text\xe9\x01 more", 4005},
    {"EBCDIC", ebcdic(), 1184},
    {"one byte", "\x01"s, 4022},
    {"one zero byte", "\0"s, 4022},
    {"byte-order mark then ASCII", "\xef\xbb\xbf"s + prose("\n"), 4005, 4025},
    {"byte-order mark then two UTF-8 letters", "\xef\xbb\xbf"s + "Caf\xc3\xa9 cr\xc3\xa8me " + prose("\n"), 4025},
    {"byte-order mark, mixed line ends", "\xef\xbb\xbf"s + mixed_line_ends(), 4025},
    {"byte-order mark, CR CR LF line ends", "\xef\xbb\xbf"s + prose("\r\r\n"), 4005, 4025},
    {"byte-order mark, CR line ends with an empty line", "\xef\xbb\xbf"s + prose("\r") + "\r" + prose("\r"), 4005, 4025},
    {"two lone LF among CR LF lines are tolerated", marked_crlf_with_lone_lf(2), 4005, 4025},
    {"three are not", marked_crlf_with_lone_lf(3), 4025},
    {"Latin-1, mixed line ends", "Caf\xe9 " + mixed_line_ends(), 4005},
    {"CR CR then a letter", "first\r\rsecond\rthird\r", 4022},
    {"UTF-8 letter after a lone CR", "one\r\xc3\xa9t\xc3\xa9 \xc3\xa0 deux\r", 4025},
};

class TextFallback : public ::testing::TestWithParam<Case> {};

TEST_P(TextFallback, ClassifiesAndStoresTheAnswer) {
    const Case& c = GetParam();
    uint16_t slot = 0;
    EXPECT_EQ(on_probe(c.data, [&](FIPROBE* p) { return FIClassifyText(p, &slot); }), c.expected);
    EXPECT_EQ(slot, c.expected);
}

TEST_P(TextFallback, LastRecordOfTheTableAnswersTheSame) {
    const Case& c = GetParam();
    const uint16_t expected = c.driver ? c.driver : c.expected;
    EXPECT_EQ(identify(c.data), expected);
    EXPECT_EQ(identify(c.data, nullptr, FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT), expected);
}

INSTANTIATE_TEST_SUITE_P(Samples, TextFallback, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(TextFallbackSample, StopsAtFourKilobytes) {
    std::string text(4096, 'a');
    for (size_t i = 60; i < text.size(); i += 61) text[i] = '\n';
    EXPECT_EQ(on_probe(text + "\x01\x02\x03"s, [](FIPROBE* p) { return FIClassifyText(p, nullptr); }), 4022);
    // The last byte of the sample is not examined either.
    text.back() = '\x01';
    EXPECT_EQ(on_probe(text, [](FIPROBE* p) { return FIClassifyText(p, nullptr); }), 4022);
    text[text.size() - 2] = '\x01';
    EXPECT_EQ(on_probe(text, [](FIPROBE* p) { return FIClassifyText(p, nullptr); }), 1999);
}

TEST(TextFallbackSample, LineEndLookAheadReadsPastTheSample) {
    // A CR as the second-to-last byte still pairs with the LF after it.
    std::string text = "Caf\xe9 " + std::string(200, 'b') + "\r\n";
    EXPECT_EQ(on_probe(text, [](FIPROBE* p) { return FIClassifyText(p, nullptr); }), 4005);
}

}  // namespace
