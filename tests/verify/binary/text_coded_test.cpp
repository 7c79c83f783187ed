// Text-coded formats (DXF, XBM, XPM, shell command files, vCard and
// vCalendar) and documents with embedded command codes.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/binary/text_coded.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::lines;
using magpie::test::on_probe;

namespace {

using VerifyFn = uint16_t (*)(FIPROBE*);

// An expected 0 means that this verifier refuses the data, whatever other verifiers would say of
// it.
struct Case {
    const char* what;
    VerifyFn verifier;
    std::string data;
    uint16_t expected;
};

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Split at blanks, this bitmap has twelve words before its data: three in each #define line and
// six in the static line. The 14th is "0x01," with more text behind it. The row whose 14th token
// runs to the end stops right after that same word and expects 0.
const std::string kXbm = lines({"#define test_width 16", "#define test_height 16",
                                "static unsigned char test_bits[] = {", "   0x00, 0x01, 0x02, 0x03, 0x04, 0x05};"});
const std::string kXbmHotSpot = lines({"#define cursor_width 16", "#define cursor_height 16", "#define cursor_x_hot 1",
                                       "#define cursor_y_hot 1", "static char cursor_bits[] = {", "  0x00, 0x01};"});
const std::string kXpm = lines({"/* XPM */", "static char *image[] = {", "\"2 2 1 1\",", "\"a c #ff0000\",", "};"});
const std::string kShell = lines({"[Shell]", "Command=2", "IconFile=explorer.exe,3", "[Taskbar]", "Command=ToggleDesktop"},
                                 "\r\n");

// Plus-codes, header items and guillemet commands, n of each.
std::string plus_codes(int n) { return times("text +\xd1 more ", n); }
// The literal is split after \xae because a hex escape takes in every hex digit that follows, and
// F and C are both hex digits.
std::string commands(int n) { return times("\xae" "FC" "\xaf word ", n); }
// header_block(2) gives byte 0x0B, then "AU Name-0, AU Name-1" and CR LF.
std::string header_block(int items) {
    std::string s = "\x0b";
    // One side of the first + has to be a std::string, as two C strings cannot be added.
    for (int i = 0; i < items; ++i) s += (i ? ", " : "") + std::string("AU Name-") + std::to_string(i);
    return s + "\r\n";
}

// Many rows stand on both sides of a limit, so change them together: an opening plus-code with two
// more gives 1034, with one more 0. The tie row also holds 32 header items and 32 guillemet
// commands and still expects 1034. The 4096-byte row ends in three commands, enough by themselves
// for 1033. Keep the strings above defined before this table, since globals in one file are
// constructed in order of definition.
const Case kCases[] = {
    {"DXF", FIVerifyDXF, lines({"  0", "SECTION", "  2", "HEADER", "  0", "ENDSEC"}), 1544},
    {"DXF with CR LF and leading blank lines", FIVerifyDXF, "\r\n\r\n" + lines({"  0", "SECTION", "  2"}, "\r\n"), 1544},
    {"DXF after a comment group", FIVerifyDXF, lines({"999", "made by hand", "  0", "SECTION"}), 1544},
    {"DXF blank group code after a comment", FIVerifyDXF, lines({"999", "comment", "", "SECTION"}), 1544},
    {"DXF value in lower case with blanks", FIVerifyDXF, lines({"0", "  section   ", "2"}), 1544},
    {"DXF first group code 2", FIVerifyDXF, lines({"  2", "SECTION"}), 0},
    {"DXF value with a second word", FIVerifyDXF, lines({"  0", "SECTION ENTITIES"}), 0},
    {"DXF other value", FIVerifyDXF, lines({"  0", "EOF"}), 0},
    {"DXF group code with a letter", FIVerifyDXF, lines({"  0x", "SECTION"}), 0},
    {"DXF empty", FIVerifyDXF, " \n\t\n", 0},

    {"XBM", FIVerifyXBM, kXbm, 1571},
    {"XBM with a hot spot", FIVerifyXBM, kXbmHotSpot, 1571},
    {"XBM after a comment without a slash inside", FIVerifyXBM, "/* made by hand */\n" + kXbm, 1571},
    {"XBM comment never closed", FIVerifyXBM, "/* made by hand\n" + std::string(60, '-'), 0},
    {"XBM under 42 bytes", FIVerifyXBM, "#define w 1\n#define h 1\nstatic x;\n", 0},
    {"XBM with too few tokens", FIVerifyXBM, "#define test_width 16\n#define test_height 16\nstatic  char", 0},
    {"XBM whose 14th token runs to the end", FIVerifyXBM,
     "#define test_width 16\n#define test_height 16\nstatic unsigned char test_bits[] = {\n 0x00, 0x01,", 0},
    {"XBM with an include line", FIVerifyXBM, "#include <x.h>\n" + kXbm, 0},

    {"XPM", FIVerifyXPM, kXpm, 1572},
    {"XPM comment without blanks", FIVerifyXPM, "/*XPM*/\nstatic char *image[] = {};\n", 0},
    {"XPM other comment", FIVerifyXPM, "/* XBM */\nstatic char *image[] = {};\n", 0},
    {"XPM empty", FIVerifyXPM, "", 0},

    {"shell commands", FIVerifyShellCommands, kShell, 2400},
    {"taskbar section in lower case with blanks, line 3", FIVerifyShellCommands,
     lines({"; saved", "", " [ taskbar ] ", "Command=ToggleDesktop"}), 2400},
    {"shell section on line 11", FIVerifyShellCommands, times("; comment\n", 10) + kShell, 0},
    {"shell section on line 10", FIVerifyShellCommands, times("; comment\n", 9) + kShell, 2400},
    {"other section", FIVerifyShellCommands, lines({"[Shellx]", "[Desktop]"}), 0},
    {"shell section without line end", FIVerifyShellCommands, "[Shell]", 0},

    {"vCard", FIVerifyVCard, lines({"BEGIN:VCARD", "VERSION:3.0", "FN:Alice", "END:VCARD"}, "\r\n"), 1141},
    {"vCard in lower case with blanks", FIVerifyVCard, "begin : vcard\nfn:alice\nend:vcard\n", 1141},
    {"vCalendar", FIVerifyVCard, lines({"BEGIN:VCALENDAR", "VERSION:2.0", "END:VCALENDAR"}, "\r\n"), 1196},
    {"vCard cut short", FIVerifyVCard, "BEGIN:VCARD", 1141},
    {"to-do item", FIVerifyVCard, "BEGIN:VTODO\r\nEND:VTODO\r\n", 0},
    {"no colon", FIVerifyVCard, "BEGIN VCARD\r\n", 0},

    {"opening plus-code and two more", FIVerifyCommandCodes, "+\xd1" + plus_codes(2), 1034},
    {"opening plus-code and one more", FIVerifyCommandCodes, "+\xd1" + plus_codes(1), 0},
    {"thirty-two plus-codes", FIVerifyCommandCodes, plus_codes(32), 1034},
    {"header block at the start", FIVerifyCommandCodes, header_block(2) + "Body text.\r\n", 1022},
    {"header block after CR LF", FIVerifyCommandCodes, "Title\r\n" + header_block(2) + "Body text.\r\n", 1022},
    {"header block after a lone LF", FIVerifyCommandCodes, "Title\n" + header_block(2) + "Body text.\r\n", 0},
    {"header block with a lone J", FIVerifyCommandCodes, "\x0bJ, DT 1.2\r\nBody\r\n", 1022},
    {"header word of 51 letters", FIVerifyCommandCodes,
     "\x0b" + std::string(51, 'A') + " 1\r\n" + "\x0f" "field" "\x0e" "\x0f" "more" "\x0e", 0},
    {"two fields", FIVerifyCommandCodes, "Dear \x0f" "name" "\x0e, at \x0f" "address" "\x0e.", 1022},
    {"a field with a control byte", FIVerifyCommandCodes, "\x0f" "na\x01me" "\x0e \x0f" "a" "\x0e \x0f" "b" "\x0e", 0},
    {"three guillemet commands", FIVerifyCommandCodes, commands(3), 1033},
    {"an unmatched closing guillemet", FIVerifyCommandCodes, commands(3) + "\xaf", 0},
    {"a command left open", FIVerifyCommandCodes, commands(3) + "\xae" "FC", 0},
    {"an unlisted command does not count", FIVerifyCommandCodes, commands(2) + "\xae" "ZZ" "\xaf", 0},
    {"an unlisted command still opens", FIVerifyCommandCodes, commands(3) + "\xae" "ZZ", 0},
    {"ties go to plus-codes", FIVerifyCommandCodes, "+\xd1" + plus_codes(2) + "\r\n" + header_block(32) + commands(32),
     1034},
    {"evidence beyond 4096 bytes is not seen", FIVerifyCommandCodes, std::string(4096, 'a') + commands(3), 0},
    {"plain text", FIVerifyCommandCodes, "Just some text.\n", 0},
};

class TextCoded : public ::testing::TestWithParam<Case> {};

TEST_P(TextCoded, Verifier) {
    const Case& c = GetParam();
    // The verifier is called directly, so no other format can answer in its place.
    EXPECT_EQ(on_probe(c.data, c.verifier), c.expected);
}

// gtest requires a distinct name for each row, so no two rows should share their text in what.
INSTANTIATE_TEST_SUITE_P(Formats, TextCoded, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(ReadTextLine, EndsCutsAndStops) {
    // Eight bytes hold seven characters and the terminator, so the ten digits below are the one
    // line that gets cut.
    char line[8];
    std::string got;
    // The s suffix keeps the zero byte and the y after it in the input; a plain literal would end
    // at x.
    on_probe("ab\r\ncd\n\ref\rgh\n0123456789\nx\0y"s, [&](FIPROBE* p) {
        for (int i = 0; i < 7; ++i) {
            const int r = FIReadTextLine(line, sizeof line, p);
            got += std::to_string(r) + ":" + line + " ";
        }
        return 0;
    });
    // CR LF, LF CR, a lone CR and a lone LF each end one line: no empty line shows up after "cd".
    // The ten digits come out as "0123456" and then "789", so the cut loses nothing. The last call
    // returns 0 yet leaves "x" in the buffer.
    EXPECT_EQ(got, "1:ab 1:cd 1:ef 1:gh 1:0123456 1:789 0:x ");
    // A size of 1 has room for the terminator alone, and the call still returns 1.
    EXPECT_EQ(on_probe("abc", [&](FIPROBE* p) { return static_cast<uint16_t>(FIReadTextLine(line, 1, p)); }), 1);
    // The buffer held "x" after the calls above, so an empty string shows that this call wrote the
    // terminator.
    EXPECT_STREQ(line, "");
}

// Passes the bytes without naming a verifier, so a line here also fails when another format claims
// the input first.
TEST(TextCodedDriver, EachFormatThroughTheTable) {
    EXPECT_EQ(identify(lines({"  0", "SECTION", "  2", "HEADER"})), 1544);
    EXPECT_EQ(identify(kXbm), 1571);
    EXPECT_EQ(identify(kXpm), 1572);
    EXPECT_EQ(identify(kShell), 2400);
    EXPECT_EQ(identify(lines({"BEGIN:VCARD", "VERSION:3.0", "END:VCARD"}, "\r\n")), 1141);
    EXPECT_EQ(identify(lines({"BEGIN:VCALENDAR", "END:VCALENDAR"}, "\r\n")), 1196);
    EXPECT_EQ(identify("+\xd1" + plus_codes(2)), 1034);
    EXPECT_EQ(identify(header_block(2) + "Body text.\r\n"), 1022);
    EXPECT_EQ(identify(commands(3)), 1033);
}

}  // namespace
