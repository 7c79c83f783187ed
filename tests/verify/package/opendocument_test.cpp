// OpenDocument and StarOffice XML packages through the whole driver: kind
// and generation from the manifest's root entry, the suite from the
// generator.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "verify/package/fixtures.h"

using magpie::test::identify;
using magpie::test::Odf;
using magpie::test::odf;
using magpie::test::ZipWriter;

namespace {

// The prefix tells the two families apart and the rest names the kind. The families use different
// words for the same kind: "spreadsheet" in one is "calc" in the other.
constexpr char kOasis[] = "application/vnd.oasis.opendocument.";
constexpr char kSun[] = "application/vnd.sun.xml.";

// Namespaces keep the fixture's defaults, which are the OpenDocument ones. An empty version or
// generator stands for its absence, and rows below rely on both.
Odf oasis(const char* rest, const char* version, const char* generator) {
    Odf p;
    p.media_type = std::string(kOasis) + rest;
    p.version = version;
    p.generator = generator;
    return p;
}

// StarOffice XML in its own namespaces, as StarOffice 6 and 7 and
// OpenOffice.org 1 wrote it.
Odf star_office(const char* rest, const char* generator) {
    Odf p;
    p.media_type = std::string(kSun) + rest;
    p.generator = generator;
    // The manifest and the metadata each have their own namespace and are switched together. Rows
    // that want a mixed package set one or both back through with().
    p.manifest_ns = magpie::test::kStarOfficeManifestNs;
    p.meta_ns = magpie::test::kStarOfficeMetaNs;
    return p;
}

// Holds the description of a package, not its bytes; the archive is built inside the test. The
// text in what must stay distinct once it has been turned into a test name.
struct Case {
    const char* what;
    Odf package;
    uint16_t expected;
};

// Makes GoogleTest show the row's text on failure instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class OpenDocument : public testing::TestWithParam<Case> {};

// Building the archive is a fatal check, so an empty one never reaches the identification and
// cannot pass as a plain result.
TEST_P(OpenDocument, Identifies) {
    const Case& c = GetParam();
    const std::string zip = odf(c.package);
    ASSERT_FALSE(zip.empty());
    EXPECT_EQ(identify(zip), c.expected);
}

// Changes a copy of the package, so each row stays independent of the others.
Odf with(Odf p, void (*change)(Odf&)) {
    change(p);
    return p;
}

const Case kCases[] = {
    // OpenDocument 1.2 by generator.
    {"text, LibreOffice 4", oasis("text", "1.2", "LibreOffice/4.4.7.2$Linux_X86_64"), 1380},
    {"text, LibreOffice 3", oasis("text", "1.2", "LibreOffice/3.6$Linux"), 1379},
    {"text, LibreOffice without a version", oasis("text", "1.2", "LibreOffice"), 1379},
    {"text, OpenOffice 4", oasis("text", "1.2", "OpenOffice/4.1.6$Win32"), 1383},
    {"text, OpenOffice.org 3", oasis("text", "1.2", "OpenOffice.org/3.4$Unix"), 1382},
    {"text, StarOffice 9", oasis("text", "1.2", "StarOffice/9$Win32"), 1332},
    {"text, Lotus Symphony", oasis("text", "1.2", "Lotus Symphony/3.0"), 1331},
    {"text, Talvern", oasis("text", "1.2", "Talvern_Open_Office/1.0"), 1333},
    {"text, other generator", oasis("text", "1.2", "Calligra/3.2"), 1331},
    {"text, no metadata", oasis("text", "1.2", ""), 1331},
    {"web page", oasis("text-web", "1.2", "LibreOffice/5.0"), 1379},
    {"master document", oasis("text-master", "1.2", "OpenOffice/4.0"), 1383},
    {"text template", oasis("text-template", "1.2", ""), 1331},
    {"spreadsheet, LibreOffice 5", oasis("spreadsheet", "1.2", "LibreOffice/5.1$Linux"), 1496},
    {"spreadsheet, LibreOffice 4", oasis("spreadsheet", "1.2", "LibreOffice/4.0"), 1497},
    {"spreadsheet, OpenOffice 4", oasis("spreadsheet", "1.2", "OpenOffice/4.1"), 1499},
    {"presentation, OpenOffice 4", oasis("presentation", "1.2", "OpenOffice/4.1.1"), 2259},
    {"presentation, StarOffice", oasis("presentation", "1.2", "StarOffice/9"), 2218},
    {"drawing, LibreOffice 4", oasis("graphics", "1.2", "LibreOffice/4.3"), 2256},
    {"drawing, Talvern", oasis("graphics", "1.2", "Talvern_Open_Office"), 2221},
    // Later versions keep the 1.2 generation.
    {"text 1.3, LibreOffice 7", oasis("text", "1.3", "LibreOffice/7.4.7.2$Linux_X86_64"), 1379},
    {"spreadsheet 1.3, other", oasis("spreadsheet", "1.3", ""), 1468},
    {"text 2.0", oasis("text", "2.0", ""), 1331},
    // OpenDocument before 1.2.
    {"text 1.1, Lotus Symphony", oasis("text", "1.1", "Lotus Symphony/1.3"), 1325},
    {"text 1.0, StarOffice 8", oasis("text", "1.0", "StarOffice/8$Win32"), 1309},
    {"text without version, LibreOffice 4", oasis("text", "", "LibreOffice/4.1"), 1380},
    {"spreadsheet 1.1, StarOffice", oasis("spreadsheet", "1.1", "StarOffice/8"), 1454},
    {"presentation 1.1, other", oasis("presentation", "1.1", "KOffice/2.0"), 2204},
    {"drawing without version or generator", oasis("graphics", "", ""), 2207},
    {"drawing 1.1, Lotus Symphony", oasis("graphics", "1.1", "Lotus Symphony"), 2207},
    {"version 0.9 is before 1.2", oasis("text", "0.9", ""), 1324},
    // StarOffice XML.
    {"StarOffice spreadsheet", star_office("calc", "StarOffice/7$Win32"), 1452},
    {"StarOffice spreadsheet without metadata", star_office("calc", ""), 1461},
    {"OpenOffice.org 1 text", star_office("writer", "OpenOffice.org 1.1.5 (Win32)"), 1323},
    {"StarOffice text", star_office("writer", "StarOffice 7"), 1188},
    {"StarOffice presentation", star_office("impress", "StarOffice/6"), 1627},
    {"StarOffice drawing", star_office("draw", "StarOffice/6"), 1626},
    {"StarOffice XML in the OpenDocument manifest namespace",
     with(star_office("writer", ""), [](Odf& p) { p.manifest_ns = magpie::test::kManifestNs; }), 1324},
    {"StarOffice XML media type in the OpenDocument namespace, StarOffice",
     with(star_office("calc", "StarOffice/8"), [](Odf& p) {
         // With both namespaces set to the OpenDocument ones, the media type still names the kind
         // but no longer the generation. The result is 1454, the same as for an OpenDocument 1.1
         // spreadsheet by StarOffice, and not the 1452 of the StarOffice namespaces.
         p.manifest_ns = magpie::test::kManifestNs;
         p.meta_ns = magpie::test::kMetaNs;
     }),
     1454},
    // Kinds outside the table decide the archive as a plain ZIP.
    {"formula", oasis("formula", "1.2", "LibreOffice/4.0"), 1802},
    {"chart", oasis("chart", "1.2", ""), 1802},
    {"StarOffice math", star_office("math", "StarOffice/7"), 1802},
    {"root entry of another media type", with(oasis("text", "1.2", ""), [](Odf& p) { p.media_type = "application/zip"; }),
     1802},
    // The manifest walk.
    {"root entry after other entries",
     with(oasis("spreadsheet", "1.2", ""), [](Odf& p) {
         // These entries lie before the root entry and have media types of their own. The walk has
         // to pass over them by their path and go on, or the kind would be taken from an image.
         p.before_root = "<manifest:file-entry manifest:full-path=\"Pictures/a.png\" manifest:media-type=\"image/png\"/>"
                         "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>";
     }),
     1468},
    // The manifest's own root element is in no map and counts too.
    {"23 foreign elements before the root entry", with(oasis("text", "1.2", ""), [](Odf& p) {
         // With the manifest's root element this makes 24 unmapped elements, the most the walk
         // puts up with before it reaches the root entry.
         for (int i = 0; i < 23; ++i) p.before_root += "<x:y xmlns:x=\"urn:other\"/>";
     }),
     1331},
    {"24 foreign elements end the walk", with(oasis("text", "1.2", ""), [](Odf& p) {
         // One more than above makes 25. The walk stops before the root entry, so no kind is known
         // and the result drops from 1331 to 1802.
         for (int i = 0; i < 24; ++i) p.before_root += "<x:y xmlns:x=\"urn:other\"/>";
     }),
     1802},
};

// Each character that is not a letter or digit becomes its own underscore: "text 1.1, Lotus
// Symphony" turns into "text_1_1__Lotus_Symphony".
INSTANTIATE_TEST_SUITE_P(Packages, OpenDocument, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.what;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Once a manifest is present, its outcome is final. The first two archives also hold
// "ChunkerData.cst", which would give 7001 if the dispatch went on, so 1802 proves that it
// stopped. A path of "./" does not count as the root entry. The last row has a META-INF folder but
// no manifest, and there the later kinds do get their turn.
TEST(OpenDocumentManifest, DecidesEvenWhenUnreadable) {
    struct Row {
        const char* what;
        std::string zip;
        uint16_t expected;
    } const rows[] = {
        // The later kinds' members are there too: a manifest ends the dispatch.
        {"manifest that is not XML",
         ZipWriter().add("META-INF/manifest.xml", "<manifest:manifest xmlns:manifest=").add("ChunkerData.cst", "")
             .bytes(),
         1802},
        {"manifest without a root entry",
         ZipWriter()
             .add("META-INF/manifest.xml",
                  "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                  "<manifest:file-entry manifest:full-path=\"./\" "
                  "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/></manifest:manifest>")
             .add("ChunkerData.cst", "")
             .bytes(),
         1802},
        {"manifest named in upper case",
         ZipWriter().add("META-INF/MANIFEST.XML", magpie::test::odf_manifest(oasis("graphics", "1.2", ""))).bytes(),
         2215},
        {"no manifest: EPUB goes on",
         ZipWriter().add("mimetype", "application/epub+zip", ZipWriter::kStored)
             .add("META-INF/container.xml", "<container/>")
             .bytes(),
         1834},
    };
    // The rows run in one test, so the trace is what names the failing one. The check is not fatal
    // and the remaining rows still run.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(identify(row.zip), row.expected);
    }
}

TEST(OpenDocumentGenerator, ReadFromMetaWhateverItsCase) {
    // The manifest names the kind; "meta.xml" is found without regard to case.
    Odf p = oasis("text", "1.2", "");
    // The manifest comes from a package without a generator and the metadata from one with it. The
    // 1383 expected below can therefore only come from reading "Meta.XML".
    const std::string zip = ZipWriter()
                                .add("META-INF/manifest.xml", magpie::test::odf_manifest(p))
                                .add("Meta.XML", magpie::test::odf_meta(oasis("text", "1.2", "OpenOffice/4.1")))
                                .bytes();
    EXPECT_EQ(identify(zip), 1383);
    // A metadata part that is not XML names no generator.
    const std::string broken = ZipWriter()
                                   .add("META-INF/manifest.xml", magpie::test::odf_manifest(p))
                                   .add("meta.xml", "<office:document-meta")
                                   .bytes();
    // The kind and generation from the manifest survive broken metadata: 1331 is the same id as
    // for text 1.2 with no metadata at all.
    EXPECT_EQ(identify(broken), 1331);
}

}  // namespace
