// One small file of each text-based format, identified with FIIdFile on its
// path: the file stream, the extension taken from the name and the order of
// the whole signature table all take part.
#include <gtest/gtest.h>

#include <string>

#include "magpie/fi.h"
#include "support/streams.h"
#include "support/text_builders.h"

using namespace std::string_literals;
using magpie::test::lines;
using magpie::test::TempFile;

namespace {

std::string uuencoded() {
    std::string s = "begin 644 data.bin\n";
    for (int i = 0; i < 3; ++i) s += magpie::test::uu_line(magpie::test::payload(45, i)) + "\n";
    return s + "`\nend\n";
}

std::string function_codes() {
    std::string s = "Dear reader, ";
    for (int i = 0; i < 6; ++i) s += "\xc7" "abcd" "\xc7" " text ";
    return s;
}

std::string iges() {
    auto card = [](char section, int number) {
        const std::string digits = std::to_string(number);
        return std::string(72, ' ') + section + std::string(7 - digits.size(), ' ') + digits + "\r\n";
    };
    return card('S', 1) + card('S', 2) + card('G', 1) + card('G', 2);
}

struct Case {
    const char* file;
    std::string data;
    uint16_t expected;
};

const Case kFiles[] = {
    {"note.txt", "Plain words on plain lines.\nAnother line.\n", 4022},
    {"latin.txt", "Caf\xe9 cr\xe8me.\nAnother line.\n", 4005},
    {"utf8.txt", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65.\n", 4025},
    {"wide.txt", "\xff\xfeW\0i\0d\0e\0\r\0\n\0"s, 4003},
    {"mail.eml", lines({"MIME-Version: 1.0", "From: a@example.com", "To: b@example.com", "Subject: s", "", "b"}), 1195},
    {"inbox.mbox", lines({"From a@example.com Mon Jan  1 00:00:00 2024", "From: a@example.com", "Subject: s",
                          "Date: Mon, 1 Jan 2024", "", "body"}),
     1817},
    {"article.nws", lines({"Newsgroups: comp.lang.c", "From: c@example.org", "Subject: q", "Message-ID: <1@x>", "",
                           "text"}),
     1194},
    {"data.uue", uuencoded(), 4050},
    {"part.yenc", "=ybegin part=3 line=16 size=64 name=a.bin\n=ypart begin=33 end=48\n" + std::string(16, '\xa1') +
                      "\n",
     4055},
    {"file.hqx", "(This file must be converted with BinHex 4.0)\n:" + magpie::test::binhex_chars(63) + "\n" +
                     magpie::test::binhex_chars(30, 1) + ":\n",
     4056},
    {"letter.wp", function_codes(), 1023},
    {"late.pdf", std::string(1000, '\n') + "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", 1557},
    {"job.prn", lines({"\x1b%-12345X@PJL JOB", "@PJL ENTER LANGUAGE=POSTSCRIPT", "%!PS-Adobe-3.0"}, "\r\n"), 1580},
    {"drawing.dxf", lines({"999", "hand made", "  0", "SECTION", "  2", "HEADER"}), 1544},
    {"card.vcf", lines({"BEGIN:VCARD", "VERSION:2.1", "N:Smith;Anna", "END:VCARD"}, "\r\n"), 1141},
    {"event.vcs", lines({"BEGIN:VCALENDAR", "VERSION:1.0", "END:VCALENDAR"}, "\r\n"), 1196},
    {"icon.xbm", lines({"#define icon_width 8", "#define icon_height 8", "static unsigned char icon_bits[] = {",
                        "  0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff };"}),
     1571},
    {"icon.xpm", lines({"/* XPM */", "static char * icon[] = {", "\"1 1 1 1\",", "\"a c None\",", "\"a\"};"}), 1572},
    {"desktop.scf", lines({"[Shell]", "Command=2", "IconFile=explorer.exe,3", "[Taskbar]", "Command=ToggleDesktop"},
                          "\r\n"),
     2400},
    {"sheet.dif", lines({"TABLE", "0,1", "\"\"", "VECTORS", "0,1", "\"\"", "TUPLES", "0,1", "\"\"", "DATA", "0,0",
                         "\"\""},
                        "\r\n"),
     1472},
    {"model.igs", iges(), 1569},
    {"image.pgm", "P2\n# gray\n3 2\n255\n0 1 2\n3 4 5\n", 1589},
    {"doc.sgml", "<!doctype x>\nSTART UKJENT\n", 2279},
    {"commands.txt", "+\xd1" "Title" + std::string("\r\n+\xd2 bold +\xd4 end\r\n"), 1034},
    {"fields.txt", "\x0b" "DT 2024-01-01, AU Anna Smith\r\nBody text with \x0f" "name" "\x0e.\r\n", 1022},
    {"guillemets.txt", "\xae" "PG" "\xaf" "text" "\xae" "FC" "\xaf" "more" "\xae" "UL" "\xaf" "end\r\n", 1033},
};

class TextFiles : public ::testing::TestWithParam<Case> {};

TEST_P(TextFiles, IdentifiedByPath) {
    const Case& c = GetParam();
    TempFile file(c.data, c.file);
    uint16_t result = 0;
    EXPECT_EQ(FIIdFile(IOTYPE_PATH, file.path().c_str(), 0, &result), 0);
    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Skeletons, TextFiles, ::testing::ValuesIn(kFiles), [](const auto& info) {
    return magpie::test::case_name(info.param.file);
});

}  // namespace
