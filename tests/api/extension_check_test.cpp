// The extension check: a name's last extension against its type's list.
#include <gtest/gtest.h>

#include <string>

#include "engine/interpreter.h"
#include "magpie/host.h"
#include "magpie/magpie.hpp"

namespace {

struct Case {
    uint16_t id;
    const char* name;
    int expected;
};

// 1503 GIF (gif), 1557 PDF (pdf), 1999 unidentified (lists none), 1002 a
// type without extensions.
const Case kCases[] = {
    {1503, "pixel.gif", 0},
    {1503, "PIXEL.GIF", 0},  // case does not matter
    {1503, "dir/pixel.pdf", 1},
    {1557, "report.pdf", 0},
    {1557, "report.PDF.gif", 1},        // the last extension counts
    {1557, "archive.pdf/readme", -1},   // a dot in a folder is not an extension
    {1557, "C:\\scans.pdf\\page", -1},  // nor in a Windows folder
    {1557, "report", -1},               // no extension
    {1557, ".pdf", -1},                 // a hidden file, not an extension
    {1557, "report.", -1},              // nothing after the dot
    {1557, "", -1},
    {1999, "mystery.bin", -1},  // the type lists no extensions
    {1002, "letter.doc", -1},
    {60000, "x.gif", -1},  // not a type at all
};

TEST(ExtensionCheck, JudgesTheLastExtensionOfTheLastComponent) {
    for (const Case& c : kCases)
        EXPECT_EQ(magpie::extension_mismatch(c.id, c.name), c.expected) << c.id << " " << c.name;
}

TEST(ExtensionCheck, FilledIntoBufferResultsFromTheirName) {
    const std::string gif = "GIF89a\x01\x00\x01\x00";
    EXPECT_EQ(magpie::identify_buffer(gif.data(), gif.size(), "a.gif").extension_mismatch, 0);
    EXPECT_EQ(magpie::identify_buffer(gif.data(), gif.size(), "a.pdf").extension_mismatch, 1);
    EXPECT_EQ(magpie::identify_buffer(gif.data(), gif.size()).extension_mismatch, -1);
    EXPECT_EQ(magpie::identify_buffer("", 0, "empty.gif").extension_mismatch, -1);
}

TEST(ExtensionCheck, FilledIntoHandleResultsFromTheStreamsOwnName) {
    const std::string gif = "GIF89a\x01\x00\x01\x00";
    for (const auto& [name, expected] : {std::pair<const char*, int>{"upload.pdf", 1}, {"upload.GIF", 0}, {nullptr, -1}}) {
        IOMEMSPEC spec{gif.data(), gif.size(), name};
        HIOFILE h = nullptr;
        ASSERT_EQ(IOOpen(&h, IOTYPE_MEMORY, &spec, 1), 0);
        EXPECT_EQ(magpie::identify_handle(h).extension_mismatch, expected) << (name ? name : "(no name)");
        h->close(h);
    }
}

TEST(SignatureTableInfo, DescribesTheCompiledTable) {
    const magpie::SignatureTableInfo a = magpie::signature_table_info();
    EXPECT_EQ(a.records, magpie::detail::signature_record_count());
    EXPECT_GT(a.bytes, a.records * 2);  // every record ends in a two-byte marker
    ASSERT_EQ(a.hash.size(), 16u);
    EXPECT_EQ(a.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(magpie::signature_table_info().hash, a.hash);
}

}  // namespace
