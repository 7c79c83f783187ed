// The XML parser, the bzip2, LZMA and Zstandard decoders and libmspack are
// loaded by the first input that calls them, never at start: a scan of
// pictures, plain text or a package the XML scanner reads alone runs
// without any of them. Without one, the inputs that needed it answer as a
// failed parse or decode does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "members/member_fixtures.h"
#include "support/cab_writer.h"
#include "support/cli_run.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

const std::string kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
const std::string kRelationships =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/></Relationships>)";
const std::string kDocument =
    R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:body/></w:document>)";

// Whether any version of ICU's common library was started (its soname
// carries ICU's major version).
bool started_icu(const CliRun& r) {
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        if (line.find("calling init: ") != std::string::npos && line.find("/libicuuc.so.") != std::string::npos)
            return true;
    return false;
}

// One input for each way a scan meets the libraries: none at all (a
// picture, plain text, a package whose parts the scanner reads), the
// parser (a document type declaration, which the scanner leaves to it),
// bzip2 (a package with bzip2 parts) and libmspack (a cabinet).
struct Inputs {
    Scratch scratch{"deferred-host"};
    bool made() {
        scratch.write("a.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0"s);
        scratch.write("a.txt", "plain words on a line\n");
        scratch.write("dtd.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE note [<!ENTITY a \"b\">]>\n<note><to>x</to></note>\n");
        scratch.write("a.cab", write_cabinet({{"head.txt", "plain words on a line\n"}}));
        scratch.write("d/[Content_Types].xml", kContentTypes);
        scratch.write("d/_rels/.rels", kRelationships);
        scratch.write("d/word/document.xml", kDocument);
        const std::string parts = "'[Content_Types].xml' _rels/.rels word/document.xml";
        return scratch.run("cd d && zip -q -X ../plain.docx " + parts + " && zip -q -X -Z bzip2 ../bzip2.docx " + parts);
    }
    std::string path(const std::string& name) const { return scratch.path(name); }
};

TEST(DeferredHostLibraries, LoadedOnlyByTheInputsThatCallThem) {
    if (!have_tool("zip")) GTEST_SKIP() << "no zip to build the packages";
    Inputs in;
    ASSERT_TRUE(in.made());
    const std::string xml = "libxml2.so.2", bzip2 = "libbz2.so.1.0", lzma = "liblzma.so.5", zstd = "libzstd.so.1",
                      cabinet = "libmspack.so.0";
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> loads, spares;
        std::string first_answer;
    };
    const Case cases[] = {
        {{"a.png", "a.txt", "plain.docx"}, {}, {xml, bzip2, lzma, zstd, cabinet}, "PNG image"},
        // libxml2 brings liblzma with it.
        {{"dtd.xml"}, {xml}, {bzip2, zstd, cabinet}, "XML document"},
        {{"bzip2.docx"}, {bzip2}, {xml, lzma, zstd, cabinet}, "Microsoft Word document (docx)"},
        {{"a.cab"}, {cabinet}, {xml, bzip2, lzma, zstd}, "Microsoft Cabinet archive"},
    };
    for (const Case& c : cases) {
        std::string args = "-j1";
        for (const std::string& name : c.inputs) args += " " + quote(in.path(name));
        const CliRun r = magpie(args, {}, "LD_DEBUG=libs ");
        ASSERT_EQ(r.status, 0) << c.inputs[0] << ": " << r.out;
        ASSERT_EQ(r.lines().size(), c.inputs.size()) << r.out;
        EXPECT_EQ(r.lines()[0], in.path(c.inputs[0]) + ": " + c.first_answer);
        for (const std::string& library : c.loads) EXPECT_TRUE(started_library(r, library)) << c.inputs[0] << ": " << library;
        for (const std::string& library : c.spares) EXPECT_FALSE(started_library(r, library)) << c.inputs[0] << ": " << library;
        // ICU comes only with the parser.
        EXPECT_EQ(started_icu(r), c.loads == std::vector<std::string>{xml}) << c.inputs[0];
    }
}

// Each library missing from the system costs only the inputs that needed
// it, which answer as a failed parse or decode does, and nothing crashes.
TEST(DeferredHostLibraries, AMissingLibraryAnswersAsAFailedRead) {
    if (!have_tool("zip")) GTEST_SKIP() << "no zip to build the packages";
    Inputs in;
    ASSERT_TRUE(in.made());
    const std::string dtd = in.path("dtd.xml"), docx = in.path("bzip2.docx"), cab = in.path("a.cab"),
                      plain = in.path("plain.docx");
    struct Case {
        const char* refused;
        std::string args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Not well-formed for want of a parser: the text it is made of.
        {"libxml2", quote(dtd) + " " + quote(plain), {dtd + ": 7-bit ASCII text", plain + ": Microsoft Word document (docx)"}},
        // Its parts undecodable: a plain archive.
        {"libbz2", quote(docx), {docx + ": ZIP archive"}},
        // The cabinet is told from its header; its members cannot be read.
        {"libmspack", "-z " + quote(cab), {cab + ": Microsoft Cabinet archive", cab + "//: not walked further [unreadable]"}},
    };
    for (const Case& each : cases) {
        const CliRun r = magpie("-j1 " + each.args, {},
                                preload(MAGPIE_REFUSE_LIBRARY) + "MAGPIE_REFUSED_LIBRARY=" + each.refused + " ");
        EXPECT_EQ(r.status, 0) << each.refused << ": " << r.err;
        EXPECT_EQ(r.lines(), each.lines) << each.refused;
    }
}

}  // namespace
}  // namespace magpie::test
