// Office Open XML packages through the whole driver: the main part's
// relationship and content type, and the refinement by application version.
#include <gtest/gtest.h>

#include <string>

#include "host/stream.h"
#include "support/streams.h"
#include "verify/package/fixtures.h"
#include "verify/package/verifiers.h"

using magpie::test::app_properties;
using magpie::test::identify;
using magpie::test::kOpenXml;
using magpie::test::Ooxml;
using magpie::test::ooxml;

namespace {

// Rows give only the part of the type after the shared prefix, which keeps the tables readable.
// The macro-enabled types do not carry this prefix and go through vendor() instead.
std::string openxml(const char* rest) { return std::string(kOpenXml) + rest; }
std::string vendor(const char* rest) { return std::string("application/vnd.") + rest; }

// Builds the plain package from which nearly every row starts. Only the content type and the
// extended properties are set; the relationship, target and namespaces keep the fixture's
// defaults, and with() changes them for single rows. An empty properties string is the case
// without extended properties, where no version can refine the result.
Ooxml word(const std::string& content_type, const std::string& properties = "") {
    Ooxml p;
    p.content_type = content_type;
    p.properties = properties;
    return p;
}

// Strict packages carry the same content types as the others, so the difference has to come from
// the relationships. Both the main part and the extended properties need their strict type here.
// Version 15.0000 on a document then gives 1388, where word() with the same version gives 1372.
Ooxml strict(const std::string& content_type, const char* version) {
    Ooxml p;
    p.main_rel = magpie::test::kStrictOfficeDocumentRel;
    p.content_type = content_type;
    p.properties = app_properties({version}, true);
    p.properties_rel = magpie::test::kStrictExtendedRel;
    return p;
}

// The text in what serves both as the failure message and, once cleaned up, as the test name. Two
// rows must therefore still differ after their punctuation and spaces have become underscores.
struct Case {
    const char* what;
    Ooxml package;
    uint16_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// kCases copies these three strings while it is being initialized. Objects at namespace scope are
// initialized in the order of their definition within a file, so they must stay above the table.
const std::string kDocx = openxml("wordprocessingml.document.main+xml");
const std::string kXlsx = openxml("spreadsheetml.sheet.main+xml");
const std::string kPptx = openxml("presentationml.presentation.main+xml");

class OfficeOpenXml : public testing::TestWithParam<Case> {};

// The archive is checked first, and fatally, so that a fixture that failed to build is reported as
// such and not as a package with the wrong identification.
TEST_P(OfficeOpenXml, Identifies) {
    const Case& c = GetParam();
    const std::string zip = ooxml(c.package);
    ASSERT_FALSE(zip.empty());
    EXPECT_EQ(identify(zip), c.expected);
}

// Takes the package by value, so a change stays within its own row. Because change is a plain
// function pointer, the lambdas passed here cannot capture anything.
Ooxml with(Ooxml p, void (*change)(Ooxml&)) {
    change(p);
    return p;
}

// The application version refines the id that the content type gives. Entries that are empty or
// have major version 0 are passed over: {"0.9", "16.0000"} gives 1384. A 12 stops the search, so
// {"12.0000", "16.0000"} stays at 1312. Versions 11 and 13 leave the base id alone, and 17 is
// treated like 16. Strict packages have ids of their own for 15 and 16 only; strict 14 shares 1336
// with the ordinary document.
const Case kCases[] = {
    // Word processing, by AppVersion.
    {"docx without extended properties", word(kDocx), 1312},
    {"docx 12", word(kDocx, app_properties({"12.0000"})), 1312},
    {"docx 14", word(kDocx, app_properties({"14.0000"})), 1336},
    {"docx 15", word(kDocx, app_properties({"15.0000"})), 1372},
    {"docx 16", word(kDocx, app_properties({"16.0000"})), 1384},
    {"docx 17 counts as 16", word(kDocx, app_properties({"17.0300"})), 1384},
    {"docx 13 changes nothing", word(kDocx, app_properties({"13.0000"})), 1312},
    {"docx 11 changes nothing", word(kDocx, app_properties({"11.0"})), 1312},
    {"empty AppVersion, then 14", word(kDocx, app_properties({"", "14.0000"})), 1336},
    {"AppVersion 0, then 16", word(kDocx, app_properties({"0.9", "16.0000"})), 1384},
    {"AppVersion 12 ends the walk", word(kDocx, app_properties({"12.0000", "16.0000"})), 1312},
    {"strict docx 15", strict(kDocx, "15.0000"), 1388},
    {"strict docx 16", strict(kDocx, "16.0000"), 1389},
    {"strict docx 14", strict(kDocx, "14.0000"), 1336},
    {"docx template 15", word(openxml("wordprocessingml.template.main+xml"), app_properties({"15.0000"})), 1373},
    {"docm 16", word(vendor("ms-word.document.macroEnabled.main+xml"), app_properties({"16.0000"})), 1386},
    {"dotm 14", word(vendor("ms-word.template.macroEnabledTemplate.main+xml"), app_properties({"14.0000"})), 1339},
    // Spreadsheets.
    {"xlsx 12", word(kXlsx, app_properties({"12.0000"})), 1455},
    {"xlsx 16", word(kXlsx, app_properties({"16.0300"})), 2500},
    {"strict xlsx 15", strict(kXlsx, "15.0000"), 2507},
    {"strict xlsx 16", strict(kXlsx, "16.0000"), 2508},
    {"xltx", word(openxml("spreadsheetml.template.main+xml")), 1464},
    {"xlsm 15", word(vendor("ms-excel.sheet.macroEnabled.main+xml"), app_properties({"15.0000"})), 1489},
    {"xlsb 16", word(vendor("ms-excel.sheet.binary.macroEnabled.main"), app_properties({"16.0000"})), 2505},
    {"xltm 14", word(vendor("ms-excel.template.macroEnabled.main+xml"), app_properties({"14.0000"})), 1479},
    {"xlam 14", word(vendor("ms-excel.addin.macroEnabled.main+xml"), app_properties({"14.0000"})), 1480},
    // Presentations.
    {"pptx 14", word(kPptx, app_properties({"14.0000"})), 2222},
    {"strict pptx 15", strict(kPptx, "15.0000"), 2269},
    {"strict pptx 16", strict(kPptx, "16.0000"), 2270},
    {"potx 16", word(openxml("presentationml.template.main+xml"), app_properties({"16.0000"})), 2263},
    {"ppsx 14", word(openxml("presentationml.slideshow.main+xml"), app_properties({"14.0000"})), 2225},
    {"pptm 15", word(vendor("ms-powerpoint.presentation.macroEnabled.main+xml"), app_properties({"15.0000"})),
     2239},
    {"potm 16", word(vendor("ms-powerpoint.template.macroEnabled.main+xml"), app_properties({"16.0000"})), 2264},
    {"ppsm 12", word(vendor("ms-powerpoint.slideshow.macroEnabled.main+xml"), app_properties({"12.0000"})), 2212},
    {"theme, not refined", word(openxml("themeManager+xml"), app_properties({"16.0000"})), 2241},
    // How the main part's content type is found.
    {"by Default for the extension", with(word(kDocx), [](Ooxml& p) { p.by_default = true; }), 1312},
    {"draft content-types namespace",
     with(word(kDocx), [](Ooxml& p) { p.types_ns = magpie::test::kDraftContentTypesNs; }), 1312},
    {"target written absolute", with(word(kDocx, app_properties({"16.0000"})),
                                     [](Ooxml& p) { p.target = "/word/document.xml"; }),
     1384},
    {"content type of no row", word("application/xml"), 1802},
    {"content type of another vendor", word(vendor("oasis.opendocument.text")), 1802},
    {"main part of Microsoft's drafts",
     with(word(kDocx), [](Ooxml& p) { p.main_rel = "http://schemas.microsoft.com/office/2006/relationships/officeDocument"; }),
     1312},
    {"no main part relationship",
     with(word(kDocx), [](Ooxml& p) { p.main_rel = "http://example.com/relationships/other"; }), 1802},
    // Database templates, XPS, Visio.
    {"database template",
     with(word(kDocx), [](Ooxml& p) {
         // The ordinary main part relationship stays in the package next to this one. Getting 1232
         // and not the 1312 of the same document without it shows that the database template
         // relationship wins.
         p.extra_rels = std::string("<Relationship Id=\"rId9\" Type=\"") + magpie::test::kDatabaseTemplateRel +
                        "\" Target=\"database.xml\"/>";
     }),
     1232},
    {"XPS by Default",
     with(word(vendor("ms-package.xps-fixeddocumentsequence+xml")),
          [](Ooxml& p) {
              // Three things change together: the relationship type, the target with its own
              // extension, and a content type declared for that extension instead of for the part.
              p.main_rel = magpie::test::kXpsRel;
              p.target = "FixedDocumentSequence.fdseq";
              p.by_default = true;
          }),
     1636},
    {"OpenXPS", with(word(vendor("ms-package.xps-fixeddocumentsequence+xml")),
                     [](Ooxml& p) {
                         // Same content type and target as the row above under another
                         // relationship type. Both types have to lead to 1636.
                         p.main_rel = "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation";
                         p.target = "FixedDocumentSequence.fdseq";
                         p.by_default = true;
                     }),
     1636},
    {"theme package with the draft namespaces", with(word(vendor("ms-office.themeManager+xml")),
                                                     [](Ooxml& p) {
                                                         // Content types and relationships each have a draft
                                                         // namespace, and this row uses both at once, so
                                                         // neither part can be read through its usual
                                                         // namespace.
                                                         p.types_ns = magpie::test::kDraftContentTypesNs;
                                                         p.rels_ns = "http://schemas.microsoft.com/package/2005/06/relationships";
                                                         p.target = "theme/theme/themeManager.xml";
                                                     }),
     2241},
    {"Visio drawing", with(word(vendor("ms-visio.drawing.main+xml"), app_properties({"15.0000"})),
                           [](Ooxml& p) {
                               // Version 15 is given but must not matter: 2247 is also what the
                               // content type table returns for this type without any version.
                               p.main_rel = magpie::test::kVisioRel;
                               p.target = "visio/document.xml";
                           }),
     2247},
    {"Visio macro-enabled drawing", with(word(vendor("ms-visio.drawing.macroEnabled.main+xml")),
                                         [](Ooxml& p) { p.main_rel = magpie::test::kVisioRel; }),
     2250},
    {"Visio template", with(word(vendor("ms-visio.template.main+xml")), [](Ooxml& p) { p.main_rel = magpie::test::kVisioRel; }), 2248},
    {"Visio macro-enabled template", with(word(vendor("ms-visio.template.macroEnabled.main+xml")), [](Ooxml& p) { p.main_rel = magpie::test::kVisioRel; }), 2251},
    {"Visio stencil", with(word(vendor("ms-visio.stencil.main+xml")), [](Ooxml& p) { p.main_rel = magpie::test::kVisioRel; }), 2249},
    {"Visio macro-enabled stencil", with(word(vendor("ms-visio.stencil.macroEnabled.main+xml")), [](Ooxml& p) { p.main_rel = magpie::test::kVisioRel; }), 2252},
};

// GoogleTest accepts only letters, digits and underscores in a parameterized test name and rejects
// duplicates. "docx 12" becomes "docx_12".
INSTANTIATE_TEST_SUITE_P(Packages, OfficeOpenXml, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.what;
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Calls the lookup directly, so no version refinement takes part: the binary workbook gives 1457
// here and 2505 above with version 16. A row matches when the type starts with its text, so
// "documentX" is still 1312 while the shorter "docu" falls through to 1802. Order matters where
// one row's text begins another's: "drawing.macroEnabled" must be tried before "drawing", or 2250
// would come out as 2247.
TEST(OfficeOpenXmlContentTypes, RowsAreTakenByPrefixInTableOrder) {
    struct Row {
        std::u16string type;
        uint16_t id;
    } const rows[] = {
        {u"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", 1312},
        {u"application/vnd.openxmlformats-officedocument.wordprocessingml.documentX", 1312},
        {u"application/vnd.openxmlformats-officedocument.wordprocessingml.docu", 1802},
        {u"application/vnd.openxmlformats-officedocument.themeManager", 2241},
        {u"application/vnd.ms-visio.drawing.macroEnabled.main+xml", 2250},
        {u"application/vnd.ms-visio.drawing.main+xml", 2247},
        {u"application/vnd.ms-visio.drawingX", 2247},
        {u"application/vnd.ms-visio.stencil.macroEnabled", 2252},
        {u"application/vnd.ms-package.xps-fixeddocumentsequence+xml", 1636},
        {u"application/vnd.ms-excel.sheet.binary.macroEnabled.main", 1457},
        {u"application/vnd.ms-word.document.macroenabled.main+xml", 1802},  // case matters
        {u"application/vnd.openxmlformats-officedocument.ms-word.document.macroEnabled", 1802},
        {u"application/vnd.", 1802},
        {u"text/xml", 1802},
        {u"", 1802},
    };
    // char16_t and uint16_t are distinct types of the same width here, hence the cast; c_str()
    // supplies the terminating zero. The message narrows each unit to a char, which loses nothing
    // as the rows are ASCII.
    for (const Row& row : rows)
        EXPECT_EQ(FIContentTypeId(reinterpret_cast<const uint16_t*>(row.type.c_str())), row.id)
            << std::string(row.type.begin(), row.type.end());
}

// Separates the answer from the result. Answer 0 means that the verifier has decided, even when
// the id is only 1802 for an unknown main part; answer 1 leaves the archive to others. The second
// and third rows have the same result and differ in the answer alone.
TEST(OfficeOpenXmlVerifier, DecidesEveryPackageAndRefusesOtherArchives) {
    struct Row {
        const char* what;
        std::string zip;
        uint16_t answer;
        uint16_t result;
    } const rows[] = {
        {"package", ooxml(word(kDocx)), 0, 1312},
        {"package with an unknown main part", ooxml(word("text/plain")), 0, 1802},
        {"plain archive", magpie::test::ZipWriter().add("a.txt", "a").bytes(), 1, 1802},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        magpie::detail::OwnedHandle stream(magpie::test::open_memory(row.zip));
        ASSERT_TRUE(stream);
        // open() takes the address of h and puts the handle of the ZIP view there. The original
        // stays owned by stream and the new one goes to view, but only after the call is known to
        // have succeeded. As view is declared later, it is released before the stream beneath it.
        HIOFILE h = stream.get();
        ASSERT_EQ(h->open(&h, IOOPEN_ZIP_VIEW, nullptr, 0), 0);
        magpie::detail::OwnedHandle view(h);
        // Preset to the id for a plain archive, so the refused row expects 1802 whether or not the
        // verifier writes to it.
        uint16_t result = 1802;
        EXPECT_EQ(FIVerifyOfficeOpenXml(view.get(), &result), row.answer);
        EXPECT_EQ(result, row.result);
    }
}

}  // namespace
