// PDF headers away from offset 0: the search bound, the ten bytes that must
// follow, and the resumption after a false start.
#include <gtest/gtest.h>

#include <string>

#include "magpie/magpie.hpp"
#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::on_probe;

namespace {

// Neither filler letter is a '%', so a match can start only inside text. The default tail of 16
// more than covers the ten bytes needed after the version digit; rows that test that need pass
// their own tail.
std::string at(size_t offset, const std::string& text, size_t tail = 16) {
    return std::string(offset, 'x') + text + std::string(tail, 'y');
}

struct Case {
    // Becomes the test's name through case_name. gtest wants distinct names within a suite, so two
    // rows must not share a description.
    const char* what;
    std::string data;
    uint16_t expected;
};

// The bound applies to the '%', not to the whole header: at 2126 the rest of "%PDF-1.4" lies past
// the bound and still counts. A non-digit after "%PDF-1." gives up at once, so the good header
// later in that row changes nothing.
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
    // One byte past the bound the PDF answer is gone and the driver gives 4022, as the text
    // fallback's tests expect for plain ASCII.
    EXPECT_EQ(identify(at(2127, "%PDF-1.4\n")), 4022);
}

}  // namespace

namespace {

// A small PDF body: objects, a cross-reference table and its trailer.
std::string pdf_after(const std::string& header, const std::string& after_eof = "\n") {
    // The offsets fit an eight-byte header: 8 + 1 + 5 + 1 puts the first object at 15, and its 49
    // bytes put xref at 64. "%PDF1.4" is one byte shorter, so both are off by one there, and 1557
    // is still expected.
    return header + "\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                    "xref\n0 2\n0000000000 65535 f \n0000000015 00000 n \n"
                    "trailer\n<< /Size 2 /Root 1 0 R >>\nstartxref\n64\n%%EOF" +
           after_eof;
}

struct DamagedCase {
    const char* what;
    std::string data;
    uint16_t expected;
    // Checked apart from expected: a sound header gives 1557 with this false, and the rejected
    // rows want it false as well.
    bool damaged;
};

// The two padding rows bracket the distance allowed behind the end marker: 900 zero bytes are
// accepted, 1100 spaces are not.
const DamagedCase kDamagedCases[] = {
    {"sound header", pdf_after("%PDF-1.4"), 1557, false},
    {"dash missing", pdf_after("%PDF1.4"), 1557, true},
    {"version missing", pdf_after("%PDF-"), 1557, true},
    {"a character replaced", pdf_after("%PDF_1.4"), 1557, true},
    {"percent sign replaced", pdf_after("#PDF-1.4"), 1557, true},
    {"version 2.0 away from the start, with a trailer", "junk\n" + pdf_after("%PDF-2.0"), 0, false},
    {"padding after the end marker", pdf_after("%PDF1.5", "\n" + std::string(900, '\0')), 1557, true},
    {"trailer further from the end than a kilobyte", pdf_after("%PDF1.5", std::string(1100, ' ')), 0, false},
    {"no startxref", "%PDF1.4\nsome text\n%%EOF\n", 0, false},
    {"startxref without an offset", "%PDF1.4\nsome text\nstartxref\n%%EOF\n", 0, false},
    {"no end marker", "%PDF1.4\nsome text\nstartxref\n64\n", 0, false},
    {"text about PDF with a trailer", "Notes on PDF files\nstartxref\n64\n%%EOF\n", 0, false},
};

class DamagedPdf : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedPdf, TheRecordWithoutTestsTakesIt) {
    const DamagedCase& c = GetParam();
    bool damaged = false;
    const uint16_t got = on_probe(c.data, [&](FIPROBE* p) {
        const uint16_t t = FIVerifyPDFCandidate(p);
        // Copied out here because the probe is handed to the callback alone; the checks below run
        // after on_probe has returned.
        damaged = p->damaged;
        return t;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(damaged, c.damaged);
}

INSTANTIATE_TEST_SUITE_P(Headers, DamagedPdf, ::testing::ValuesIn(kDamagedCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(DamagedPdfDriver, IsADamagedPdfNotText) {
    const std::string file = pdf_after("%PDF1.4");
    const magpie::Identification r = magpie::identify_buffer(file.data(), file.size(), "report.pdf");
    EXPECT_EQ(r.id, 1557);
    EXPECT_TRUE(r.damaged);
    // The same name with a sound header must leave the flag clear, which shows that the flag comes
    // from the bytes and not from "report.pdf".
    const std::string sound = pdf_after("%PDF-1.4");
    const magpie::Identification s = magpie::identify_buffer(sound.data(), sound.size(), "report.pdf");
    EXPECT_EQ(s.id, 1557);
    EXPECT_FALSE(s.damaged);
}

}  // namespace
