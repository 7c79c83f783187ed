// The in-line xml verifiers (XML or markup text, XML message logs), and the
// markup and XML formats through the whole driver.
#include <gtest/gtest.h>

#include <string>

#include "verify/xml/inline_xml.h"
#include "support/generated_stream.h"
#include "support/streams.h"
#include "support/xml_text.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::run_on;
using magpie::test::utf16;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kTransitional =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
const std::string kHistoryBody =
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>IM History with buddy Alice</title></head>"
    "<body><p>hi</p></body></html>";
const std::string kTrillianLog =
    "<session type=\"Start\" time=\"1130455543\" medium=\"AIM\" to=\"buddy\" from=\"me\"/>\n"
    "<message type=\"outgoing_privateMessage\" time=\"1130455551\" medium=\"AIM\" to=\"buddy\" from=\"me\" "
    "from_display=\"Me\" text=\"hello%20there\"/>\n"
    "<session type=\"Stop\" time=\"1130455600\" medium=\"AIM\" to=\"buddy\" from=\"me\"/>\n";
const std::string kWordHtml =
    "<html xmlns:v=\"urn:schemas-microsoft-com:vml\"\nxmlns:o=\"urn:schemas-microsoft-com:office:office\"\n"
    "xmlns:w=\"urn:schemas-microsoft-com:office:word\"\nxmlns=\"http://www.w3.org/TR/REC-html40\">\n<head>";

uint16_t xml_or_markup(const std::string& data, const char* extension) {
    return run_on(data, FIVerifyXMLOrMarkup, extension);
}

struct Case {
    const char* what;
    std::string data;
    const char* extension;
    uint16_t expected;
};

const Case kCombined[] = {
    {"plain HTML", "<html><body>x</body></html>", "HTM", 1101},
    {"DOCTYPE html gives the markup answer", "<!DOCTYPE html>\n<html><head>", "", 1101},
    {"DOCTYPE html in UTF-16 gives the UTF-16 markup answer", utf16("<!DOCTYPE html>\n<html>", false, true), "", 1181},
    {"DOCTYPE decides before the Word namespaces", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\">\n" + kWordHtml,
     "", 1101},
    {"Word page", kWordHtml, "HTM", 1147},
    {"declared XHTML messenger history", kDecl + "<!doctype html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                                                 "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n" +
                                                 kHistoryBody,
     "", 1344},
    {"messenger history", kTransitional + kHistoryBody, "HTML", 1344},
    {"XML vocabulary wins over markup", kDecl + "<xliff version=\"1.2\"/>", "", 1234},
    {"plain XML", kDecl + "<catalog/>", "XML", 1150},
    {"neither", "just words", "", 0},
    {"XML under a .pdf name stays XML", kDecl + "<catalog/>", "PDF", 1150},
    // what both sniffers leave undecided
    {"page behind a long comment", "<!--" + std::string(900, '=') + "-->\n<html><head>", "", 1101},
    {"fragment", "<div class=\"a\"><p>x</p></div>", "", 1101},
    {"fragment under a .pdf name", "<div class=\"a\"><p>x</p></div>", "PDF", 0},
    {"undeclared XML", "<TEI xmlns=\"http://www.tei-c.org/ns/1.0\"><teiHeader/><text/></TEI>", "", 1150},
    {"undeclared XML behind a mark and blanks", "\xef\xbb\xbf\n <files><file/></files>", "", 1150},
    {"undeclared SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>", "", 2233},
    {"undeclared and not well-formed", "<a><b></a>", "", 0},
    {"tag-like text", "<x> and <y>", "", 0},
};

class CombinedCase : public ::testing::TestWithParam<Case> {};

TEST_P(CombinedCase, Combines) {
    const Case& c = GetParam();
    EXPECT_EQ(xml_or_markup(c.data, c.extension), c.expected) << c.what;
}

std::string case_name(const char* what) {
    return magpie::test::case_name(what);
}

INSTANTIATE_TEST_SUITE_P(Xml, CombinedCase, ::testing::ValuesIn(kCombined),
                         [](const auto& info) { return case_name(info.param.what); });

TEST(XmlOrMarkup, HtmlUnderAPdfNameIsThePdfVerifiersToDecide) {
    // Without a PDF header the answer is the PDF verifier's 0, not HTML.
    EXPECT_EQ(xml_or_markup("<html><body>x</body></html>", "PDF"), 0);
    EXPECT_EQ(xml_or_markup("<html><body>x</body></html>", "PDFX"), 0);
    const std::string with_header = "<html><body>x</body></html>\n%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
    EXPECT_EQ(xml_or_markup(with_header, "PDF"), 1557);
    EXPECT_EQ(xml_or_markup(with_header, "PD"), 1101);
}

// --- XML message logs -----------------------------------------------------------

std::string opening_tags(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<x></x>";
    return s;
}

const Case kLogs[] = {
    {"session log", kTrillianLog, nullptr, 1342},
    {"message first", "<message type=\"incoming_privateMessage\" text=\"x\"/>", nullptr, 1342},
    {"session without a type", "<session time=\"1\"/>\n<session time=\"2\"/>", nullptr, 0},
    {"inside a root", "<log><session type=\"Start\"/></log>", nullptr, 1342},
    {"type on another element", "<log type=\"x\"><entry type=\"y\"/></log>", nullptr, 0},
    {"session of a namespace", "<s:session xmlns:s=\"urn:s\" type=\"Start\"/>", nullptr, 0},
    {"tenth opening tag", "<r>" + opening_tags(8) + "<session type=\"Start\"/></r>", nullptr, 1342},
    {"past ten opening tags", "<r>" + opening_tags(9) + "<session type=\"Start\"/></r>", nullptr, 0},
    {"HTML", "<html><body>session</body></html>", nullptr, 0},
    {"binary", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, nullptr, 0},
    {"empty", "", nullptr, 0},
};

class LogCase : public ::testing::TestWithParam<Case> {};

TEST_P(LogCase, Recognises) {
    const Case& c = GetParam();
    EXPECT_EQ(run_on(c.data, FIVerifyXMLMessageLog), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Xml, LogCase, ::testing::ValuesIn(kLogs),
                         [](const auto& info) { return case_name(info.param.what); });

// --- the whole driver -----------------------------------------------------------

const Case kDriver[] = {
    {"HTML", "<!DOCTYPE html>\n<html><head><title>t</title></head><body>x</body></html>", "page.html", 1101},
    {"HTML in UTF-16", utf16("<html><head><title>t</title></head><body>x</body></html>", false, true), nullptr, 1181},
    {"HTML saved by Word", kWordHtml + "<title>t</title></head><body></body></html>", "doc.htm", 1147},
    {"HTML saved by Excel", "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"\n"
                            "xmlns:x=\"urn:schemas-microsoft-com:office:excel\">\n<head></head></html>",
     nullptr, 1148},
    {"XHTML messenger history", kTransitional + kHistoryBody, "log.html", 1344},
    {"plain XML", kDecl + "<catalog><book id=\"1\">Title</book></catalog>", "books.xml", 1150},
    {"SVG", kDecl + "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect/></svg>", nullptr, 2233},
    {"WML", kDecl + "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
                    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card/></wml>",
     nullptr, 1151},
    {"WML in UTF-16", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE wml PUBLIC \"x\" \"y\">\n<wml/>",
                            true, true),
     nullptr, 1151},
    {"XLIFF", kDecl + "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file/></xliff>",
     nullptr, 1234},
    {"XFDF", kDecl + "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" xml:space=\"preserve\"><fields/></xfdf>", nullptr,
     1176},
    {"playlist", "<?wpl version=\"1.0\"?>\n<smil>\n<head><title>Mix</title></head>\n<body><seq/></body>\n</smil>",
     "mix.wpl", 1825},
    {"Word 2003 XML",
     kDecl + "<?mso-application progid=\"Word.Document\"?>\n"
             "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\"><w:body/></w:wordDocument>",
     nullptr, 1307},
    {"Word XML package",
     kDecl + "<?mso-application progid=\"Word.Document\"?>\n"
             "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\"><pkg:part/></pkg:package>",
     nullptr, 1308},
    {"Excel 2003 XML",
     kDecl + "<?mso-application progid=\"Excel.Sheet\"?>\n"
             "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"><Worksheet/></Workbook>",
     nullptr, 1467},
    {"XML message log", kTrillianLog, "buddy.xml", 1342},
    {"TEI text without a declaration",
     "<TEI xmlns=\"http://www.tei-c.org/ns/1.0\">\n<teiHeader>\n<fileDesc>\n<titleStmt>\n<title>A text</title>\n"
     "<author>Someone</author>\n</titleStmt>\n</fileDesc>\n</teiHeader>\n<text><body><p>Hi</p></body></text>\n</TEI>\n",
     "a.tei", 1150},
    {"TMX without a declaration",
     "<tmx version=\"1.4\">\n<header creationtool=\"x\" srclang=\"en\"/>\n<body>\n<tu><tuv xml:lang=\"en\">"
     "<seg>Hello</seg></tuv></tu>\n</body>\n</tmx>\n",
     "memory.tmx", 1150},
    {"page behind a licence comment", "<!--\n" + std::string(800, '#') + "\n-->\n<html><head><title>t</title></head>",
     "index.html", 1101},
    {"HTML fragment", "<h1>Title</h1>\n<p>Some text.</p>\n", "part.html", 1101},
    {"messenger XML history",
     kDecl + "<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\n"
             "<Log FirstSessionID=\"1\" LastSessionID=\"1\"><Message Date=\"1/2/2006\" Time=\"10:00\" SessionID=\"1\">"
             "<Text>hi</Text></Message></Log>",
     nullptr, 1343},
};

class DriverCase : public ::testing::TestWithParam<Case> {};

TEST_P(DriverCase, Identifies) {
    const Case& c = GetParam();
    EXPECT_EQ(identify(c.data, c.extension), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Xml, DriverCase, ::testing::ValuesIn(kDriver),
                         [](const auto& info) { return case_name(info.param.what); });

// Hostile documents through the table walk: every XML pass gives up early,
// so the stream is never read to its end.
TEST(XmlThroughDriver, HostileDocumentsAreReadOnlyInPart) {
    std::string laughs = kDecl + "<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<lolz a=\"&lol9;\">&lol9;</lolz>";

    struct Row {
        const char* what;
        std::string head, filler, tail;
    };
    const Row rows[] = {
        {"100 MiB of text", kDecl + "<log><entry>", "abcdefgh", "</entry></log>"},
        {"100 MiB of nesting", kDecl, "<a>", ""},
        {"100 MiB of a log", "<session type=\"Start\" text=\"", "abcdefgh", "\"/>"},
        {"entity bomb", laughs, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        magpie::test::GeneratedStream s(row.head, row.filler, row.filler.empty() ? 0 : 100ull << 20, row.tail);
        uint16_t result = 0;
        EXPECT_EQ(FIIdHandle(s.handle(), FIFLAG_DECIDE_TEXT, &result), 0);
        EXPECT_NE(result, 0);
        EXPECT_LT(s.delivered, 64ull << 20);
    }
}

}  // namespace
