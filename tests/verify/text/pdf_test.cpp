// PDF headers away from offset 0: the search bound, the ten bytes that must
// follow, and the resumption after a false start.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::on_probe;

namespace {

std::string at(size_t offset, const std::string& text, size_t tail = 16) {
    return std::string(offset, 'x') + text + std::string(tail, 'y');
}

struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};

const Case kCases[] = {
    {"header at offset 1000", at(1000, "%PDF-1.7\n"), 1557},
    {"header as the last eight bytes", at(1000, "%PDF-1.7", 0), 0},
    {"nine bytes after the version", at(1000, "%PDF-1.7", 9), 0},
    {"ten bytes after the version", at(1000, "%PDF-1.7", 10), 1557},
    {"version 2.0 is not searched", at(100, "%PDF-2.0\n"), 0},
    {"'%' at offset 2126", at(2126, "%PDF-1.4\n"), 1557},
    {"'%' at offset 2127", at(2127, "%PDF-1.4\n"), 0},
    {"a false start before the header", at(500, "%%PDF-1.4\n"), 1557},
    {"other percent signs first", at(10, "100% sure, 50%PDF; %PDF-1.3\n"), 1557},
    {"byte-order mark", "\xef\xbb\xbf%PDF-1.5\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"s, 1557},
    {"a non-digit after the point ends the search", at(10, "%PDF-1.x then %PDF-1.4\n"), 0},
    {"no header", std::string(3000, 'z'), 0},
    {"two bytes", "%P", 0},
    {"empty", "", 0},
};

class PdfHeader : public ::testing::TestWithParam<Case> {};

TEST_P(PdfHeader, Verifier) {
    const Case& c = GetParam();
    EXPECT_EQ(on_probe(c.data, FIVerifyPDF), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, PdfHeader, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(PdfHeaderDriver, FoundByTheRecordWithoutTests) {
    EXPECT_EQ(identify(at(1000, "%PDF-1.7\n")), 1557);
    // The record for a UTF-8 byte-order mark comes after the PDF record.
    EXPECT_EQ(identify("\xef\xbb\xbf%PDF-1.5\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"s), 1557);
    EXPECT_EQ(identify(at(2127, "%PDF-1.4\n")), 4022);
}

}  // namespace
