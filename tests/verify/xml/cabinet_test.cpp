// Cabinet-packaged documents through the whole table walk: InfoPath form
// templates, OneNote packages, cabinets carrying a storage, plain cabinets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cab_view.h"
#include "support/cab_writer.h"
#include "support/cfb_writer.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::CabEntry;
using magpie::test::identify;
using magpie::test::write_cabinet;

namespace {

constexpr uint16_t kCabinet = 1820;
constexpr uint16_t kInfoPath = 1823;
constexpr uint16_t kOneNote = 1824;
constexpr uint16_t kStorageCabinet = 2217;

const std::string kTocId = "\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F"s;
const std::string kSectionId = "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3"s;
const char* const kToc = "OneNote Table Of Contents.onetoc2";

std::string manifest(const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body; }

// A manifest whose xDocumentClass comes after `before` other elements
// (the root counted), each also closed again.
std::string late_document_class(int before) {
    std::string body = "<root>";
    for (int i = 1; i < before; ++i) body += "<e" + std::to_string(i) + "></e" + std::to_string(i) + ">";
    body += "<xsf:xDocumentClass xmlns:xsf=\"http://schemas.microsoft.com/office/infopath/2003/solutionDefinition\"/>";
    return manifest(body + "</root>");
}

const std::string kInfoPathManifest = manifest(
    "<xsf:xDocumentClass xmlns:xsf=\"http://schemas.microsoft.com/office/infopath/2003/solutionDefinition\" "
    "solutionVersion=\"1.0.0.1\"><xsf:package/></xsf:xDocumentClass>");
const std::string kOtherManifest = manifest(
    "<xsf:xDocumentClass xmlns:xsf=\"http://schemas.microsoft.com/office/infopath/2003/otherDefinition\"/>");

std::string storage_with(const std::vector<std::string>& streams) {
    magpie::test::CfbWriter writer;
    for (const auto& name : streams) writer.stream(name, "content of " + name);
    return writer.bytes();
}

struct Case {
    const char* what;
    std::vector<CabEntry> entries;
    uint16_t expected;
};

std::vector<Case> cases() {
    return {
        {"InfoPath template", {{"manifest.xsf", kInfoPathManifest}, {"view1.xsl", "<xsl/>"}}, kInfoPath},
        {"InfoPath manifest named in capitals", {{"template.xml", "<a/>"}, {"MANIFEST.XSF", kInfoPathManifest}},
         kInfoPath},
        {"InfoPath manifest wins over a OneNote first member",
         {{kToc, kTocId + "toc"}, {"manifest.xsf", kInfoPathManifest}}, kInfoPath},
        {"document class after nine other elements", {{"manifest.xsf", late_document_class(9)}}, kInfoPath},
        {"document class after ten other elements", {{"manifest.xsf", late_document_class(10)}}, kCabinet},
        {"manifest in another namespace", {{"manifest.xsf", kOtherManifest}}, kCabinet},
        {"manifest that is no XML", {{"manifest.xsf", "not xml at all"}}, kCabinet},
        {"manifest without the element lets OneNote through",
         {{"manifest.xsf", kOtherManifest}, {kToc, kTocId + "toc"}}, kOneNote},

        {"table of contents by name", {{"Section.one", "plain"}, {kToc, kTocId + "toc"}}, kOneNote},
        {"table of contents by name, other case", {{"a.one", "plain"}, {"onenote table of contents.ONETOC2", kTocId}},
         kOneNote},
        {"table of contents by name holding a section id, not first",
         {{"Section.one", "plain text here"}, {kToc, kSectionId + "x"}}, kCabinet},
        {"table of contents holding a section id, first", {{kToc, kSectionId + "x"}, {"b.one", "b"}}, kOneNote},
        {"section as first member", {{"Notes.one", kSectionId + "section"}, {"b.txt", "b"}}, kOneNote},
        {"table of contents as first member under another name", {{"contents.bin", kTocId}}, kOneNote},
        {"first member one byte short of an id", {{"Notes.one", kSectionId.substr(0, 15)}}, kCabinet},
        {"section id in the second member only", {{"a.txt", "aaaaaaaaaaaaaaaaaaaa"}, {"b.one", kSectionId}}, kCabinet},
        {"id one byte off", {{"Notes.one", kSectionId.substr(0, 15) + "\xD4"s}}, kCabinet},

        {"storage with Header and 1", {{"data.bin", storage_with({"Header", "1"})}}, kStorageCabinet},
        {"storage with more streams", {{"data.bin", storage_with({"Header", "1", "2", "Index"})}}, kStorageCabinet},
        {"storage with Header only", {{"data.bin", storage_with({"Header", "2"})}}, kCabinet},
        {"storage with 1 only", {{"data.bin", storage_with({"1"})}}, kCabinet},
        {"storage as second member", {{"a.txt", "a"}, {"data.bin", storage_with({"Header", "1"})}}, kCabinet},

        {"plain cabinet", {{"readme.txt", "hello"}, {"setup.inf", "[Version]"}}, kCabinet},
        {"empty member", {{"empty", ""}}, kCabinet},
    };
}

TEST(CabinetVerifier, IdentifiesCabinetDocuments) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(identify(write_cabinet(c.entries)), c.expected);
    }
}

TEST(CabinetVerifier, CompressedCabinetsAreLookedInto) {
    struct Row {
        const char* what;
        std::vector<CabEntry> entries;
        uint16_t expected;
    };
    const Row rows[] = {
        {"InfoPath template", {{"manifest.xsf", kInfoPathManifest}, {"view1.xsl", std::string(5000, 'v')}}, kInfoPath},
        {"OneNote package", {{"Notes.one", kSectionId + std::string(5000, 's')}, {"x.onetoc2", kTocId}}, kOneNote},
        {"plain cabinet", {{"readme.txt", std::string(3000, 'r')}}, kCabinet},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto packed = magpie::test::gcab_cabinet(row.entries);
        if (!packed) GTEST_SKIP() << "gcab is not installed";
        EXPECT_EQ(identify(*packed), row.expected);
    }
}

// Failures to unpack end the search with the plain answer; they never
// crash or reach a later member.
TEST(CabinetVerifier, DamagedCabinetsStayCabinets) {
    const std::vector<CabEntry> onenote = {{kToc, kTocId + std::string(40000, 't')}, {"b.one", kSectionId}};
    const std::string good = write_cabinet(onenote);
    ASSERT_EQ(identify(good), kOneNote);
    std::string no_data_blocks = good;
    no_data_blocks[magpie::test::kCabFolderBlockCount] = '\0';
    std::string bad_compression = good;
    bad_compression[magpie::test::kCabFolderCompression] = '\x07';
    struct Row {
        const char* what;
        std::string data;
    };
    const Row rows[] = {
        {"truncated in the data", good.substr(0, good.size() - 30000)},
        {"truncated in the directory", good.substr(0, magpie::test::kCabFirstFileEntry + 10)},
        {"signature only", "MSCF\0\0\0\0"s},
        {"signature and noise", "MSCF\0\0\0\0"s + std::string(200, '\x5A')},
        {"no data blocks", no_data_blocks},
        {"unknown compression", bad_compression},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(identify(row.data), kCabinet);
    }
}

TEST(CabinetVerifier, MemberPastTheCapIsNotRead) {
    std::string toc = kTocId + std::string(magpie::detail::kCabMemberLimit - kTocId.size(), 't');
    EXPECT_EQ(identify(write_cabinet({{kToc, toc}})), kOneNote);
    toc += 't';
    EXPECT_EQ(identify(write_cabinet({{kToc, toc}})), kCabinet);
    // A table of contents that cannot be unpacked ends the search, even
    // before a first member that would have been accepted.
    EXPECT_EQ(identify(write_cabinet({{"Notes.one", kSectionId}, {kToc, toc}})), kCabinet);
}

}  // namespace
