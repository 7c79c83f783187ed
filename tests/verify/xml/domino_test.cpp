// Domino XML exports refined by their first DXL elements.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/xml_text.h"
#include "verify/xml/verifiers.h"

using magpie::test::run_on;

namespace {

const std::string kHead =
    "<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE database SYSTEM 'xmlschemas/domino_8_5_3.dtd'>\n";

std::string database(const std::string& attributes, const std::string& body) {
    return kHead + "<database xmlns='http://www.lotus.com/dxl' version='8.5' replicaid='85257A2B0047F0E8' " +
           attributes + ">\n" + body + "</database>\n";
}

std::string document(const std::string& attributes) {
    return kHead + "<document xmlns='http://www.lotus.com/dxl' version='8.5' " + attributes +
           "><noteinfo noteid='8fa'/><item name='Subject'><text>Hi</text></item></document>\n";
}

std::string info(const std::string& count) {
    return "<databaseinfo dbid='85257A2B0047F0E8' " + count + " diskspace='1234'/>\n";
}

struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};

std::string foreign(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<x:e xmlns:x='urn:other'></x:e>";
    return s;
}

const Case kCases[] = {
    {"mail database with one document", database("fromtemplate='StdR85Mail'", info("numberofdocuments='1'")), 2016},
    {"mail database with many documents", database("fromtemplate='StdR85Mail'", info("numberofdocuments='250'")),
     2015},
    {"mail database without a count", database("fromtemplate='Mail'", info("")), 2016},
    {"mail database, count without digits", database("fromtemplate='Mail'", info("numberofdocuments='many'")), 2016},
    {"count far beyond 32 bits", database("fromtemplate='Mail'", info("numberofdocuments='4294967297'")), 2015},
    {"database made from no template", database("title='Notes'", info("numberofdocuments='1'")), 2017},
    {"database of another template", database("fromtemplate='StdR85Discussion'", info("numberofdocuments='3'")),
     2017},
    {"template ending in lower-case mail", database("fromtemplate='Webmail'", info("numberofdocuments='3'")), 2017},
    {"template name shorter than Mail", database("fromtemplate='ail'", info("numberofdocuments='3'")), 2017},
    {"memo", document("form='Memo'"), 2016},
    {"reply memo form", document("form='MemoReply'"), 2016},
    {"mail rule", document("form='Mailrule'"), 2018},
    {"other form", document("form='Person'"), 2017},
    {"form shorter than Memo", document("form='Mem'"), 2017},
    {"document without a form", document("noteid='8fa'"), 2017},
    {"database without its info", database("fromtemplate='StdR85Mail'", "<acl/>"), 2007},
    {"ten foreign elements first", database("", foreign(10) + info("numberofdocuments='1'")), 2007},
    {"nine foreign elements and their closing tags", database("", foreign(9) + info("numberofdocuments='1'")), 2017},
    {"DXL names in another namespace", "<?xml version='1.0'?><database xmlns='urn:other'><databaseinfo/></database>",
     2007},
    {"not well-formed", kHead + "<database xmlns='http://www.lotus.com/dxl'><databaseinfo", 2007},
    {"not XML", "\x89PNG\r\n\x1a\n", 2007},
};

class DominoCase : public ::testing::TestWithParam<Case> {};

TEST_P(DominoCase, Refines) {
    const Case& c = GetParam();
    EXPECT_EQ(run_on(c.data, FIVerifyDominoXML), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Dxl, DominoCase, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(DominoXml, ThroughTheWholeDriver) {
    using magpie::test::identify;
    EXPECT_EQ(identify(database("fromtemplate='StdR85Mail'", info("numberofdocuments='250'")), "mail.dxl"), 2015);
    EXPECT_EQ(identify(document("form='Mailrule'"), "rule.dxl"), 2018);
    EXPECT_EQ(identify(database("", "<acl/>")), 2007);
}

}  // namespace
