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
    uint16_t expected;
};

const std::string kWordNs = "xmlns:w=\"urn:schemas-microsoft-com:office:word\"";
const std::string kOfficeNs = "xmlns:o=\"urn:schemas-microsoft-com:office:office\"";
const std::string kTransitional =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
const std::string kHistory = kTransitional +
                             "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<meta http-equiv=\"x\" />\n"
                             "<title>IM History with buddy Alice</title>\n</head><body/></html>";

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
    EXPECT_EQ(run_on(c.data, FISniffHTML), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Html, MarkupCase, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

}  // namespace
