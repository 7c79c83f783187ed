// XML vocabularies by their prolog and first elements.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/xml_text.h"
#include "verify/xml/verifiers.h"

using namespace std::string_literals;
using magpie::test::run_on;
using magpie::test::utf16;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};

const std::string kWml =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card id=\"a\"/></wml>";
const std::string kWordPi = kDecl + "<?mso-application progid=\"Word.Document\"?>\n";
const std::string kExcelPi = kDecl + "<?mso-application progid=\"Excel.Sheet\"?>\n";
const std::string kPackage = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\"/>";
const std::string kMessengerLog =
    kDecl + "<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\n"
            "<Log FirstSessionID=\"1\" LastSessionID=\"2\"><Message Date=\"1/2/2006\" Time=\"10:00:00\" "
            "SessionID=\"1\"><From><User FriendlyName=\"a\"/></From><Text>hi</Text></Message></Log>";

const Case kProlog[] = {
    // DOCTYPE names
    {"DOCTYPE html without declaration", "<!DOCTYPE html>\n<html><body/></html>", 1182},
    {"DOCTYPE HTML in capitals", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", 1182},
    {"DOCTYPE html after a declaration and mark", "\xef\xbb\xbf" + kDecl + "<!DOCTYPE html PUBLIC \"x\">", 1182},
    {"DOCTYPE svg", kDecl + "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\">\n<svg/>", 2233},
    {"DOCTYPE with an internal subset", "<!DOCTYPE svg[<!ENTITY a \"b\">]><svg/>", 2233},
    {"DOCTYPE wml", kWml, 1151},
    {"DOCTYPE wml, UTF-16LE with mark", utf16(kWml, false, true), 1151},
    {"DOCTYPE wml, UTF-16BE with mark", utf16(kWml, true, true), 1151},
    {"DOCTYPE html, UTF-16LE with mark", utf16("<!DOCTYPE html>", false, true), 1182},
    {"DOCTYPE keyword glued to the name", "<!DOCTYPEhtml><html/>", 0},
    {"lower-case doctype keyword", "<!doctype html><html/>", 0},
    {"DOCTYPE of another vocabulary, declared", kDecl + "<!DOCTYPE note SYSTEM \"note.dtd\"><note/>", 1150},
    // first element names and instructions
    {"XLIFF", kDecl + "<xliff version=\"1.2\"><file/></xliff>", 1234},
    {"XFDF", kDecl + "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" xml:space=\"preserve\"/>", 1176},
    {"playlist", "<?wpl version=\"1.0\"?>\n<smil><head/></smil>", 1825},
    {"XLIFF without declaration", "<xliff version=\"1.2\"/>", 1234},
    {"TMX without declaration", "<tmx version=\"1.4\">\n<header srclang=\"en\"/>\n<body/>\n</tmx>", 1150},
    {"TMX declared", kDecl + "<tmx version=\"1.4\"><header/><body/></tmx>", 1150},
    {"TMX root without attributes", "<tmx><body/></tmx>", 1150},
    {"longer name beginning tmx", "<tmxdata><body/></tmxdata>", 0},
    {"XLIFF in UTF-16LE without mark", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><xliff/>", false, false), 1234},
    {"XLIFF in UTF-16BE without mark", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><xliff/>", true, false), 1234},
    {"comment with a '>' before the root", kDecl + "<!-- a > b -- c -->\n<xfdf/>", 1176},
    {"instruction before the root", kDecl + "<?xml-stylesheet href=\"a.xsl\"?><xliff/>", 1234},
    {"Word 2003 instruction", kWordPi + "<w:wordDocument xmlns:w=\"urn:x\"/>", 1307},
    {"Word package", kWordPi + kPackage, 1308},
    {"Excel 2003 instruction", kExcelPi + "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"/>", 1467},
    {"Excel package", kExcelPi + kPackage, 1487},
    {"Excel package after CR LF", kDecl + "<?mso-application progid=\"Excel.Sheet\"?>\r\n" + kPackage, 1487},
    {"other progid goes on to the elements", kDecl + "<?mso-application progid=\"PowerPoint.Show\"?>\n<r/>", 1150},
    // to the element scanner
    {"plain XML", kDecl + "<catalog><book id=\"1\"/></catalog>", 1150},
    {"SVG root element", kDecl + "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"/>", 2233},
    {"svg element of no namespace", kDecl + "<svg width=\"4\"/>", 1150},
    {"WordprocessingML root",
     kDecl + "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\"><w:body/></w:wordDocument>",
     1307},
    {"messenger log", kMessengerLog, 1343},
    {"messenger message with a date", kDecl + "<Log><Message Date=\"1/2/2006\"/></Log>", 1343},
    {"Log without its attributes", kDecl + "<Log><Message Time=\"1\"/></Log>", 1150},
    {"plain XML in UTF-16LE with mark", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><catalog/>", false, true), 1150},
    {"malformed declared document", kDecl + "<a><b></a>", 0},
    // what decides nothing
    {"whitespace then DOCTYPE", " \r\n\t<!DOCTYPE svg>", 2233},
    {"text first", "x<!DOCTYPE svg>", 0},
    {"declaration after whitespace", "  " + kDecl + "<catalog/>", 0},
    {"no markup at all", "hello world", 0},
    {"empty", "", 0},
    {"32-bit encoding", "\0\0\0<\0\0\0?"s, 0},
    {"NUL then text", "\0abc"s, 0},
    {"'<' then NUL not UTF-16", "<\0a\0"s, 0},
    {"undeclared root element", "<catalog/>", 0},
    {"comment ending past byte 512, declared", kDecl + "<!--" + std::string(600, 'x') + "--><xliff/>", 1150},
    {"comment ending past byte 512", "<!--" + std::string(600, 'x') + "--><xliff/>", 0},
    {"instruction ending past byte 512", "<?pi " + std::string(600, 'x') + "?><xliff/>", 0},
    {"root name past byte 512", std::string(520, ' ') + "<xliff/>", 0},
};

class PrologCase : public ::testing::TestWithParam<Case> {};

TEST_P(PrologCase, Sniffs) {
    const Case& c = GetParam();
    EXPECT_EQ(run_on(c.data, FISniffXMLProlog), c.expected) << c.what;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return magpie::test::case_name(info.param.what);
}

INSTANTIATE_TEST_SUITE_P(Xml, PrologCase, ::testing::ValuesIn(kProlog), case_name);

TEST(XmlElementScanner, CountsOnlyOpeningTagsTowardTen) {
    // The SVG root is the eleventh element: after ten opening tags the scan
    // has given up; closing tags do not count.
    std::string ten = kDecl + "<r>";
    for (int i = 0; i < 9; ++i) ten += "<a></a>";
    EXPECT_EQ(run_on(ten + "<svg xmlns=\"http://www.w3.org/2000/svg\"/></r>", FIScanXMLElements), 1150);
    std::string nine = kDecl + "<r>";
    for (int i = 0; i < 8; ++i) nine += "<a></a>";
    EXPECT_EQ(run_on(nine + "<svg xmlns=\"http://www.w3.org/2000/svg\"/></r>", FIScanXMLElements), 2233);
}

TEST(XmlElementScanner, ReadsFromTheStartWhereverTheProbeStands) {
    magpie::test::CustomStream stream(kMessengerLog);
    magpie::detail::ProbeGuard probe(stream.handle());
    ASSERT_TRUE(probe);
    ASSERT_EQ(FIProbeSeek(probe.get(), 40, 0), 0);
    EXPECT_EQ(FIScanXMLElements(probe.get()), 1343);
}

TEST(XmlElementScanner, AnUnreadableDocumentIsPlainXml) {
    magpie::test::CustomStream stream(kDecl + "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    stream.seek = [](HIOFILE, uint16_t, int32_t) -> int32_t { return -1; };
    stream.seek64 = [](HIOFILE, uint16_t, int64_t) -> int32_t { return -1; };
    magpie::detail::ProbeGuard probe(stream.handle());
    ASSERT_TRUE(probe);
    EXPECT_EQ(FIScanXMLElements(probe.get()), 1150);
}

}  // namespace
