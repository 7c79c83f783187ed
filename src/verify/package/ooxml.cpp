// Office Open XML packages: word-processing, spreadsheet, presentation,
// drawing and fixed-layout documents, and database templates.
//
// The package's main part is found by its package-level relationship, its
// content type in "[Content_Types].xml" (an "Override" naming the part, or
// the "Default" of its extension) and the content type maps to a type ID,
// which the major "AppVersion" of the extended-properties part refines
// (12 is Office 2007, 14 is 2010, 15 is 2013, 16 is 2016 and later).
// Once the package library accepts the archive the verifier decides, even
// when nothing more is learnt and the answer stays a plain ZIP archive.
#include <cstring>
#include <string_view>

#include "verify/package/package_common.h"
#include "verify/package/verifiers.h"

namespace {

using magpie::detail::opening;
using magpie::detail::Package;
using magpie::detail::Part;
using magpie::detail::starts_with;
using magpie::detail::tag_read;
using magpie::detail::XmlPass;

constexpr uint16_t kZip = 1802;
constexpr uint16_t kDatabaseTemplate = 1232;

constexpr char kDatabaseTemplateStart[] = "http://schemas.microsoft.com/office/access/2005/04/template/start";

// The relationship that names the main part, by the publication that
// defined it: ECMA-376 transitional, Microsoft's drafts, XPS, the package
// relationships namespace itself, ECMA-376 strict, Visio 2013, and OpenXPS
// (ECMA-388), which keeps the XPS content types under its own relationship.
constexpr const char* kMainPartTypes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/office/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
    "http://schemas.microsoft.com/visio/2010/relationships/document",
    "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation",
};

constexpr char kContentTypesPart[] = "[Content_Types].xml";
constexpr const char* kContentTypesNamespaces[] = {
    "http://schemas.openxmlformats.org/package/2006/content-types",
    "http://schemas.microsoft.com/package/2005/06/content-types",
};
enum : uint32_t { kTagDefault = 101, kTagOverride = 102, kTagTypes = 103 };
constexpr UTXMLTAGMAP kContentTypesMap[] = {
    {kTagDefault, "Default"},
    {kTagOverride, "Override"},
    {kTagTypes, "Types"},
};

constexpr char kExtendedPropertiesTransitional[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties";
constexpr char kExtendedPropertiesStrict[] =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/extendedProperties";
constexpr const char* kExtendedPropertiesNamespaces[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties",
    "http://purl.oclc.org/ooxml/officeDocument/extendedProperties",
};
constexpr uint32_t kTagAppVersion = 101;
constexpr UTXMLTAGMAP kAppVersionMap[] = {{kTagAppVersion, "AppVersion"}};

// --- content types --------------------------------------------------------------

struct ContentTypeRow {
    const char* prefix;
    uint16_t id;
};

constexpr char kOpenXmlFormats[] = "application/vnd.openxmlformats-officedocument.";
constexpr ContentTypeRow kOpenXmlRows[] = {
    {"wordprocessingml.document", 1312},    {"spreadsheetml.sheet", 1455},
    {"presentationml.presentation", 1635},  {"wordprocessingml.template", 1314},
    {"spreadsheetml.template", 1464},       {"presentationml.template", 2208},
    {"presentationml.slideshow", 2211},     {"themeManager", 2241},
};

// A row whose text begins a later row's comes after it ("ms-visio.drawing"
// after "ms-visio.drawing.macroEnabled").
constexpr char kVendor[] = "application/vnd.";
constexpr ContentTypeRow kVendorRows[] = {
    {"ms-package.xps-fixeddocument", 1636},
    {"ms-excel.sheet.binary.macroEnabled", 1457},
    {"ms-word.document.macroEnabled", 1327},
    {"ms-word.template.macroEnabledTemplate", 1328},
    {"ms-excel.sheet.macroEnabled", 1465},
    {"ms-excel.template.macroEnabled", 1466},
    {"ms-powerpoint.presentation.macroEnabled", 2209},
    {"ms-powerpoint.template.macroEnabled", 2210},
    {"ms-powerpoint.slideshow.macroEnabled", 2212},
    {"ms-excel.addin.macroEnabled", 1471},
    {"ms-visio.drawing.macroEnabled", 2250},
    {"ms-visio.drawing", 2247},
    {"ms-visio.template.macroEnabled", 2251},
    {"ms-visio.template", 2248},
    {"ms-visio.stencil.macroEnabled", 2252},
    {"ms-visio.stencil", 2249},
    {"ms-office.themeManager", 2241},  // theme packages written with the draft namespaces
};

template <size_t N>
uint16_t first_row(const uint16_t* rest, const ContentTypeRow (&rows)[N]) {
    for (const ContentTypeRow& row : rows)
        if (starts_with(rest, row.prefix)) return row.id;
    return kZip;
}

// --- version refinement -------------------------------------------------------

struct VersionRow {
    uint16_t id;
    uint16_t v14;
    uint16_t v15, v15_strict;
    uint16_t v16, v16_strict;  // 16 and later
};

constexpr VersionRow kVersionRows[] = {
    {1312, 1336, 1372, 1388, 1384, 1389}, {1314, 1337, 1373, 1373, 1385, 1385},
    {1327, 1338, 1374, 1374, 1386, 1386}, {1328, 1339, 1375, 1375, 1387, 1387},
    {1455, 1476, 1488, 2507, 2500, 2508}, {1457, 1481, 1493, 1493, 2505, 2505},
    {1464, 1478, 1490, 1490, 2502, 2502}, {1465, 1477, 1489, 1489, 2501, 2501},
    {1466, 1479, 1491, 1491, 2503, 2503}, {1471, 1480, 1492, 1492, 2504, 2504},
    {1635, 2222, 2235, 2269, 2262, 2270}, {2208, 2223, 2236, 2236, 2263, 2263},
    {2209, 2226, 2239, 2239, 2266, 2266}, {2210, 2224, 2237, 2237, 2264, 2264},
    {2211, 2225, 2238, 2238, 2265, 2265}, {2212, 2227, 2240, 2240, 2267, 2267},
};

uint16_t refine(uint16_t id, uint32_t major, bool strict) {
    for (const VersionRow& row : kVersionRows) {
        if (row.id != id) continue;
        if (major == 14) return row.v14;
        if (major == 15) return strict ? row.v15_strict : row.v15;
        return strict ? row.v16_strict : row.v16;
    }
    return id;
}

// --- the walks ------------------------------------------------------------------

bool equals(const uint16_t* value, uint32_t length, std::u16string_view text) {
    if (!value || length == 0 || length - 1 != text.size()) return false;
    return std::memcmp(value, text.data(), text.size() * sizeof(char16_t)) == 0;
}

struct MainPart {
    std::u16string_view name;       // the relationship target, as written
    std::u16string_view extension;  // after its last "."
};

MainPart main_part(const PKGRELATTR& rel) {
    MainPart part;
    if (rel.target) part.name = std::u16string_view(reinterpret_cast<const char16_t*>(rel.target), rel.targetLength);
    const size_t dot = part.name.rfind(u'.');
    part.extension = (dot == std::u16string_view::npos || dot == 0) ? part.name : part.name.substr(dot + 1);
    return part;
}

// "Override" part names are absolute. A relationship target is relative to
// the package root, so "word/document.xml" is the part "/word/document.xml";
// a target written absolute already is that part name itself.
bool names_part(const uint16_t* part_name, uint32_t length, const MainPart& main) {
    if (!part_name || length < 2 || part_name[0] != '/') return false;
    if (!main.name.empty() && main.name[0] == u'/') return equals(part_name, length, main.name);
    return equals(part_name + 1, length - 1, main.name);
}

uint16_t content_type_of(PKGHANDLE package, const MainPart& main) {
    uint16_t id = kZip;
    Part part;
    uint16_t name[sizeof kContentTypesPart];
    UTwsstrcpy(name, kContentTypesPart);
    if (PKGOpenFileByTarget(part.out(), name, package) != 0) return id;
    XmlPass pass(part.stream());
    if (!pass || !pass.add_maps(kContentTypesNamespaces, 1, kContentTypesMap, 3)) return id;
    UTXMLTAGINFO tag{};
    while (id == kZip && tag_read(pass.next(tag))) {
        if (!opening(tag)) continue;
        uint32_t length = 0;
        if (tag.tagId == kTagDefault) {
            const uint16_t* extension = pass.attribute("Extension", &length);
            if (!equals(extension, length, main.extension)) continue;
        } else if (tag.tagId == kTagOverride) {
            const uint16_t* name = pass.attribute("PartName", &length);
            if (!names_part(name, length, main)) continue;
        } else {
            continue;
        }
        if (const uint16_t* type = pass.attribute("ContentType")) id = FIContentTypeId(type);
    }
    return id;
}

// The type ID as the major "AppVersion" of the extended properties refines
// it. The strict relationship to those properties marks a strict package.
uint16_t refine_by_version(PKGHANDLE package, uint16_t id) {
    Part part;
    bool strict = false;
    uint32_t cursor = 0;
    if (PKGOpenFileByType(part.out(), &cursor, kExtendedPropertiesTransitional, package) != 0) {
        cursor = 0;
        if (PKGOpenFileByType(part.out(), &cursor, kExtendedPropertiesStrict, package) != 0) return id;
        strict = true;
    }
    XmlPass pass(part.stream());
    if (!pass || !pass.add_maps(kExtendedPropertiesNamespaces, 2, kAppVersionMap, 1)) return id;
    UTXMLTAGINFO tag{};
    while (tag_read(pass.next(tag))) {
        if (tag.tagId != kTagAppVersion || !opening(tag)) continue;
        uint16_t text[17] = {};
        uint32_t count = 0;
        if (UTXMLReadContent(pass.state(), 1, text, 16, &count) != 0) count = 0;
        text[count < 16 ? count : 16] = 0;
        uint32_t major = 0;
        UTXMLGetDecDWord(text, &major, nullptr);
        if (major == 0) continue;  // empty or "0.x": a later AppVersion may tell
        return major >= 14 ? refine(id, major, strict) : id;
    }
    return id;
}

}  // namespace

uint16_t FIContentTypeId(const uint16_t* content_type) {
    if (starts_with(content_type, kOpenXmlFormats))
        return first_row(content_type + std::strlen(kOpenXmlFormats), kOpenXmlRows);
    if (starts_with(content_type, kVendor)) return first_row(content_type + std::strlen(kVendor), kVendorRows);
    return kZip;
}

uint16_t FIVerifyOfficeOpenXml(HIOFILE archive, uint16_t* result) {
    Package package(archive);
    if (!package) return 1;
    PKGRELATTR rel;
    if (PKGGetRelAttrByType(&rel, 0, kDatabaseTemplateStart, package.get()) == 0) {
        *result = kDatabaseTemplate;
        return 0;
    }
    for (const char* type : kMainPartTypes) {
        if (PKGGetRelAttrByType(&rel, 0, type, package.get()) != 0) continue;
        const MainPart main = main_part(rel);
        *result = content_type_of(package.get(), main);
        *result = refine_by_version(package.get(), *result);
        return 0;
    }
    return 0;
}
