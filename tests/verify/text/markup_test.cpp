// HTML told by its first tags.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/xml_text.h"
#include "verify/text/markup.h"

using namespace std::string_literals;
using magpie::test::run_on;
using magpie::test::utf16;

namespace {

struct Case {
    const char* what;
    std::string data;
    // The code FISniffHTML must return. In the rows below plain pages give 1101 and UTF-16 ones
    // 1181, and 0 means the data is not taken as HTML.
    uint16_t expected;
};

// The quotes are part of the text on purpose: a row with the same namespace unquoted falls back to
// 1101.
const std::string kWordNs = "xmlns:w=\"urn:schemas-microsoft-com:office:word\"";
// This namespace does not decide the program by itself. Rows put it first to show that the search
// goes on to the Word or PowerPoint one behind it.
const std::string kOfficeNs = "xmlns:o=\"urn:schemas-microsoft-com:office:office\"";
// The document type a messenger history needs. The same title under the strict document type gives
// only 1101.
const std::string kTransitional =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
// 1344 needs both the transitional document type and the title inside the head. Another title, or
// a body tag before the title, turns the answer back into 1101.
const std::string kHistory = kTransitional +
                             "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<meta http-equiv=\"x\" />\n"
                             "<title>IM History with buddy Alice</title>\n</head><body/></html>";

// The 600-character fillers overrun the 512 characters the walk allows. An html tag that long
// still counts as HTML, any other tag does not, and leading blank lines are not charged at all.
// Data ending right after "<html" gives 0, while a single space behind the name is enough for
// 1101. In utf16 the second argument selects big-endian order and the third adds the mark. A Word
// page or a messenger history keeps its own code in UTF-16 instead of becoming 1181.
const Case kCases[] = {
    {"mark, blank lines, head", "\xef\xbb\xbf\r\n\r\n\f<head><title>x</title></head>", 1101},
    {"misread mark EF BF BE", "\xef\xbf\xbe<body>", 1101},
    {"html without attributes", "<HTML>\n<HEAD>", 1101},
    {"UTF-16LE with mark", utf16("<html><head>", false, true), 1181},
    {"UTF-16BE with mark", utf16("<html><head>", true, true), 1181},
    {"UTF-16LE mark after blanks", "  " + utf16("<body>", false, true), 1181},
    {"broken UTF-16 mark", "\xff\x00<html>"s, 0},
    {"pre", "<pre>", 1101},
    {"div", "<DIV>", 1101},
    {"htmlplus", "<htmlplus>", 1101},
    {"Word namespace", "<html " + kOfficeNs + "\n" + kWordNs + ">", 1147},
    {"Excel namespace", "<html xmlns:x=\"urn:schemas-microsoft-com:office:excel\">", 1148},
    {"PowerPoint namespace", "<html " + kOfficeNs + " xmlns:p=\"urn:schemas-microsoft-com:office:powerpoint\">",
     1149},
    {"UTF-16 Word page keeps the Word answer", utf16("<html " + kWordNs + ">", false, true), 1147},
    {"html with other attributes", "<html lang=\"en\" xmlns=\"http://www.w3.org/1999/xhtml\" dir=\"ltr\">", 1101},
    {"short html tag", "<html lang=\"en\">", 1101},
    {"Office namespace in capitals", "<html " + kOfficeNs + " XMLNS:W=\"URN:SCHEMAS-MICROSOFT-COM:OFFICE:WORD\">",
     1147},
    {"Office namespace without its quotes", "<html " + kOfficeNs + " xmlns:w=urn:schemas-microsoft-com:office:word>",
     1101},
    {"html tag running past 512 characters", "<html " + std::string(600, 'a'), 1101},
    {"other tag running past 512 characters", "<p " + std::string(600, 'a'), 0},
    {"html tag cut off by the end of the data", "<html ", 1101},
    {"html tag with attributes cut off", "<html lang=\"en", 1101},
    {"html name cut off by the end of the data", "<html", 0},
    {"head tag cut off by the end of the data", "<head", 0},
    {"script", "<script>", 1101},
    {"script with attributes", "<script type=\"text/javascript\">", 1101},
    {"scripts is not script", "<scripts>", 0},
    {"meta text/html", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", 1101},
    {"meta text/html later in the value", "<meta http-equiv=\"Content-Type\" content=\"x; text/html\" name=\"n\">", 1101},
    {"meta text/plain", "<meta http-equiv=\"Content-Type\" content=\"text/plain; charset=utf-8\">", 0},
    {"header is stepped over", "<header>\n<body>", 1101},
    {"text before any tag", "Hello <html>", 0},
    {"text between tags", "<p>text<body>", 0},
    {"comment with several '>'", "<!-- a > b > c -->\n<body>", 1101},
    {"comment without a '>' inside", "<!-- a b c -->\n<body>", 1101},
    {"comment never closed", "<!-- a > b " + std::string(600, 'c'), 0},
    {"title stepped over", "<title>Hello</title>\n<body>", 1101},
    {"title without its closing tag", "<title>Hello<head>", 1101},
    {"HTML5 doctype", "<!DOCTYPE html>\n<html>", 1101},
    {"lower-case doctype", "<!doctype html>\n<p>", 1101},
    {"messenger history", kHistory, 1344},
    {"messenger history in UTF-16", utf16(kHistory, false, true), 1344},
    {"XHTML transitional, other title", kTransitional + "<html><head><title>Notes</title></head>", 1101},
    {"XHTML transitional, body before title", kTransitional + "<html><body><title>IM History with buddy A</title>",
     1101},
    {"XHTML strict page titled like a history",
     "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
     "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html><head><title>IM History with buddy A</title>",
     1101},
    {"XML document", "<?xml version=\"1.0\"?>\n<catalog><book/></catalog>", 0},
    {"empty", "", 0},
    {"whitespace only", "   \n\n  ", 0},
    {"first tag past the walk limit", "<p>" + std::string(600, ' ') + "<body>", 0},
    {"leading blanks are not counted", std::string(600, '\n') + "<body>", 1101},
};

class MarkupCase : public ::testing::TestWithParam<Case> {};

TEST_P(MarkupCase, Sniffs) {
    const Case& c = GetParam();
    // The description is added to the failure message because the generated test name is only a
    // converted form of it.
    EXPECT_EQ(run_on(c.data, FISniffHTML), c.expected) << c.what;
}

// The prefix "Html" is used again for the looser suite below. That works because the fixture name
// is part of the full suite name.
INSTANTIATE_TEST_SUITE_P(Html, MarkupCase, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

// The looser walk for what the first one leaves at 0: long comments and
// fragments. Each case also shows the first walk's answer, which stays.
struct LooseCase {
    const char* what;
    std::string data;
    // The answers of the first and the looser walk for the same data. Where the first walk already
    // recognises a page, as with the short comment, both values are the same.
    uint16_t strict, loose;
};

// The 800 asterisks alone exceed the first walk's 512 characters. The '>' in the licence sentence
// checks that a comment is closed by "-->" and not by the first '>' inside it.
const std::string kLicence = "<!--\n" + std::string(800, '*') + "\n Licensed under a licence > see LICENSE\n-->\n";

// Comments have a larger budget of their own here: two licences, about 1,700 characters, are
// stepped over, but one closed comment of 17,000 is too much. A fragment counts only when its tag
// comes first, so a paragraph inside another element gives 0, and the name must match in full, so
// "para" is not "p". Text before the first tag still rules HTML out, even behind a comment.
const LooseCase kLooseCases[] = {
    {"page behind a long licence comment", kLicence + "<html>\n<head>", 0, 1101},
    {"two long comments", kLicence + kLicence + "<!DOCTYPE html>\n<html>", 0, 1101},
    {"short comment", "<!-- x -->\n<body>", 1101, 1101},
    {"div with attributes", "<div class=\"note\">\n<p>Hello</p>", 0, 1101},
    {"heading first", "<h1>Title</h1>\n<p>text</p>", 0, 1101},
    {"paragraph first", "<P>text</P>", 0, 1101},
    {"table with attributes", "<table border=\"1\"><tr><td>1</td></tr></table>", 0, 1101},
    {"fragment in UTF-16", utf16("<div id=\"a\">x</div>", false, true), 0, 1181},
    {"fragment behind a long comment", kLicence + "<p>x</p>", 0, 1101},
    {"paragraph that is not first", "<TEI><p>text</p></TEI>", 0, 0},
    {"element whose name begins with p", "<para>text</para>", 0, 0},
    {"comment never closed", "<!--" + std::string(20000, 'c'), 0, 0},
    {"comment over the comment budget", "<!--" + std::string(17000, 'c') + "-->\n<html>", 0, 0},
    {"text first", "Hello <div>", 0, 0},
    {"text behind a long comment", kLicence + "Hello <html>", 0, 0},
};

// A fixture of its own is needed because its parameter type carries two expected codes.
class LooseMarkupCase : public ::testing::TestWithParam<LooseCase> {};

TEST_P(LooseMarkupCase, Sniffs) {
    const LooseCase& c = GetParam();
    // Each walk gets its own run over the data, so the second does not depend on where the first
    // one stopped.
    EXPECT_EQ(run_on(c.data, FISniffHTML), c.strict) << c.what;
    // The looser walk is called directly from the detail namespace, so this checks the function
    // alone and not when it gets called.
    EXPECT_EQ(run_on(c.data, magpie::detail::sniff_html_loosely), c.loose) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Html, LooseMarkupCase, ::testing::ValuesIn(kLooseCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

}  // namespace
