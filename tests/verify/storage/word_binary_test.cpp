// The Word binary verifier: the summary path by application name and by the
// document's version field, the document path, the package path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/streams.h"
#include "verify/storage/storage_fixtures.h"
#include "verify/storage/verifiers.h"

using namespace std::string_literals;
using magpie::test::application_name;
using magpie::test::CfbWriter;
using magpie::test::le16;
using magpie::test::le32;
using magpie::test::property_set;

namespace {

// Checks which Word generation the binary verifier reports for storages built in memory. Rows
// either supply a summary stream, whose application name or the document's version field then
// decides, or leave it out so that the WordDocument or EncryptedPackage child does. Many rows are
// malformed on purpose and pin the fallback: 1126 for a summary that is cut or inconsistent, 1146
// when nothing tells the generation. The closing tests cover a plain stream and the class
// identifiers through which the driver reaches the verifier.
const char* const kSummary = "\x05" "SummaryInformation";

// Puts an empty string property before the application name, so the verifier has to walk the list.
// With two properties the values start at offset 24 of the section; the first takes 4 + 4 + 1
// bytes, which places the name's value at 33, not on a 4-byte boundary.
std::string summary_named(const std::string& app) { return property_set({{2, le32(0x1E) + le32(1) + "\0"s}, application_name(app)}); }

// A "WordDocument" stream whose 16-bit value at offset 4 is w.
std::string word_document(uint16_t w) { return le16(0xA5EC) + le16(0x00C1) + le16(w) + std::string(16, '\0'); }

struct Case {
    const char* what;
    std::function<void(CfbWriter&)> build;
    uint16_t expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// An empty word means that no WordDocument stream is written, so a row that wants an empty one has
// to build it itself.
auto with_summary(std::string summary, std::string word = "") {
    return [=](CfbWriter& w) {
        w.stream(kSummary, summary);
        if (!word.empty()) w.stream("WordDocument", word);
    };
}

// A usable application name outranks the document: Word 11.0 beside the value 0x00C1 gives 1186,
// though under another name that value gives 1126. In the row cut to 60 bytes, the section starts
// at 48 and its single pair at 56, so the property's identifier survives and its offset is lost.
const Case kCases[] = {
    {"Word 6.0", with_summary(summary_named("Microsoft Word 6.0")), 1082},
    {"Word 8.0", with_summary(summary_named("Microsoft Word 8.0")), 1126},
    {"Word 9.0", with_summary(summary_named("Microsoft Word 9.0")), 1146},
    {"Word 10.0", with_summary(summary_named("Microsoft Word 10.0")), 1185},
    {"Word 11.0", with_summary(summary_named("Microsoft Word 11.0"), word_document(0x00C1)), 1186},
    {"Word for Windows 95", with_summary(summary_named("Microsoft Word for Windows 95")), 1082},
    {"Word for Windows 2.0 keeps the previous answer", with_summary(summary_named("Microsoft Word for Windows 2.0")),
     1146},
    {"name too short for its version, without WordDocument", with_summary(summary_named("Word")), 1146},
    {"other name, value 0x65A3", with_summary(summary_named("LibreOffice/7.4.7.2"), word_document(0x65A3)), 1186},
    {"other name, value 0x4000", with_summary(summary_named("LibreOffice/7.4.7.2"), word_document(0x4000)), 1185},
    {"other name, value 0x2000", with_summary(summary_named("LibreOffice/7.4.7.2"), word_document(0x2000)), 1146},
    {"other name, value 0x00C1", with_summary(summary_named("LibreOffice/7.4.7.2"), word_document(0x00C1)), 1126},
    {"other name, WordDocument of 5 bytes", with_summary(summary_named("LibreOffice/7.4.7.2"), "\xec\xa5\xc1\x00\x00"s),
     1186},
    {"an application name later in the list decides",
     with_summary(property_set({{4, le32(0x1E) + le32(2) + "a\0"s}, {5, le32(3) + le32(7)},
                                application_name("Microsoft Word 10.0")})),
     1185},
    {"the last application name wins",
     with_summary(property_set({application_name("Microsoft Word 8.0"), application_name("Microsoft Word 6.0")})),
     1082},
    {"summary of 3 bytes", with_summary("\xfe\xff\x00"s), 1126},
    {"byte-order mark of another format version", with_summary("\xfe\xff\x01\x00"s + std::string(60, '\0')), 1146},
    {"no properties", with_summary(property_set({})), 1146},
    {"section offset beyond the stream", with_summary(std::string("\xfe\xff\x00\x00"s) + std::string(40, '\0') +
                                                      le32(4000)),
     1126},
    {"property list cut short",
     with_summary(property_set({application_name("Microsoft Word 6.0")}).substr(0, 60)), 1126},
    {"property count far beyond the list", with_summary([] {
         std::string s = property_set({application_name("Microsoft Word 6.0")});
         // The section starts at 48 with its size, so the property count is at 52. At 8 bytes a
         // pair, 0xFFFFFFFF pairs exceed 32 bits, and a wrapped product must not pass for a list
         // that fits. The intact Word 6.0 entry, worth 1082 elsewhere, does not rescue the answer.
         s.replace(52, 4, le32(0xFFFFFFFF));
         return s;
     }()),
     1126},
    {"no summary, version 104", [](CfbWriter& w) { w.stream("WordDocument", le16(0xA5DC) + le16(104)); }, 1102},
    {"no summary, version 105", [](CfbWriter& w) { w.stream("WordDocument", le16(0xA5DC) + le16(105)); }, 1102},
    {"no summary, version 100", [](CfbWriter& w) { w.stream("WordDocument", le16(0xA5DC) + le16(100)); }, 1146},
    {"no summary, version 193", [](CfbWriter& w) { w.stream("WordDocument", le16(0xA5EC) + le16(193)); }, 1146},
    {"no summary, WordDocument of 3 bytes", [](CfbWriter& w) { w.stream("WordDocument", "\xdc\xa5\x68"s); }, 1146},
    {"only EncryptedPackage", [](CfbWriter& w) { w.stream("EncryptedPackage", "x"); }, 1313},
    {"rights-managed EncryptedPackage",
     [](CfbWriter& w) { magpie::test::add_rights_management(w.stream("EncryptedPackage", "x")); }, 1318},
    {"nothing of a document", [](CfbWriter& w) { w.stream("Other", "x"); }, 1146},
};

class WordBinary : public ::testing::TestWithParam<Case> {};

TEST_P(WordBinary, TellsTheGeneration) {
    CfbWriter w;
    GetParam().build(w);
    EXPECT_EQ(magpie::test::run_verifier_on(w.bytes(), FIVerifyWordBinary), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Documents, WordBinary, ::testing::ValuesIn(kCases), [](const auto& info) {
    // Names must be unique within the suite, so two rows may not share a text.
    return magpie::test::case_name(info.param.what);
});

TEST(WordBinaryInput, APlainStreamKeepsTheCandidate) {
    // Unlike the generic classifier, which returns 0 for a plain stream, this verifier answers
    // 1146, the same as for a storage with nothing of a document in it.
    EXPECT_EQ(magpie::test::run_verifier_on("\xec\xa5\xc1\x00"s, FIVerifyWordBinary), 1146);
}

TEST(WordBinaryInput, ClassIdentifiersInBothByteOrdersReachTheVerifier) {
    const std::string summary = summary_named("Microsoft Word 8.0");
    // The second identifier is the first with the bytes of its leading field reversed, 00 02 09 06
    // becoming 06 09 02 00. The third has zeros where the first ends in 46.
    for (const char* id : {"{00020906-0000-0000-C000-000000000046}", "{06090200-0000-0000-C000-000000000046}",
                           "{00020906-0000-0000-C000-000000000000}"}) {
        SCOPED_TRACE(id);
        const std::string file = CfbWriter().root_class(magpie::test::class_id(id)).stream(kSummary, summary).bytes();
        // The name Word 8.0 is chosen because its 1126 differs from the verifier's default of
        // 1146, so the test shows that the summary was read.
        EXPECT_EQ(magpie::test::identify(file, "letter.doc"), 1126);
    }
}

}  // namespace
