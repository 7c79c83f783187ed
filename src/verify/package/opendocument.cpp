// OpenDocument packages and their predecessor, StarOffice XML.
//
// The manifest's root entry ("full-path" "/") carries the package's media
// type: its tail gives the document kind, its prefix (and the manifest's
// namespace) the format generation, and the entry's "version" whether the
// package is OpenDocument 1.2 or later. The metadata's generator names the
// office suite that wrote it. The three pick the type ID.
#include <cstring>

#include "verify/package/package_common.h"
#include "verify/package/verifiers.h"

namespace {

using magpie::detail::Member;
using magpie::detail::opening;
using magpie::detail::starts_with;
using magpie::detail::tag_read;
using magpie::detail::XmlPass;

// Document kind K.
enum Kind : int { kNoKind = 0, kText = 1, kSpreadsheet = 2, kPresentation = 3, kDrawing = 4 };
// Format generation G.
enum Generation : int {
    kNoGeneration = 0,
    kStarOfficeXml = 1,      // StarOffice XML in its own manifest namespace
    kOpenDocumentEarly = 2,  // StarOffice XML in the OpenDocument namespace, or OpenDocument 1.0 and 1.1
    kOpenDocument12 = 3,     // OpenDocument 1.2 and later
    kSuite4 = 4,             // written by a version 4 suite
};
// Generator S.
enum Generator : int { kOther = 0, kStarOffice = 1, kSymphony = 2, kTalvern = 3, kLibreOffice = 4, kOpenOffice = 5 };

constexpr uint16_t kTypes[5][6][4] = {
    {},
    {
        {1323, 1461, 2203, 2206},  // StarOffice XML: other generators
        {1188, 1452, 1627, 1626},  // StarOffice
        {1323, 1461, 2203, 2206},
        {1323, 1461, 2203, 2206},
        {1323, 1461, 2203, 2206},
        {1323, 1461, 2203, 2206},
    },
    {
        {1324, 1462, 2204, 2207},  // OpenDocument 1.0 and 1.1: other generators
        {1309, 1454, 1633, 1632},  // StarOffice
        {1325, 1463, 2205, 2207},  // Lotus Symphony
        {1324, 1462, 2204, 2207},
        {1324, 1462, 2204, 2207},
        {1324, 1462, 2204, 2207},
    },
    {
        {1331, 1468, 2214, 2215},  // OpenDocument 1.2: other generators
        {1332, 1473, 2218, 2219},  // StarOffice
        {1331, 1468, 2214, 2215},  // Lotus Symphony
        {1333, 1474, 2220, 2221},  // Talvern
        {1379, 1496, 2253, 2254},  // LibreOffice
        {1382, 1498, 2257, 2258},  // OpenOffice
    },
    {
        {1380, 1497, 2255, 2256},  // version 4 suites
        {1380, 1497, 2255, 2256},
        {1380, 1497, 2255, 2256},
        {1380, 1497, 2255, 2256},
        {1380, 1497, 2255, 2256},
        {1383, 1499, 2259, 2260},  // Apache OpenOffice 4
    },
};

constexpr char kManifest[] = "meta-inf/manifest.xml";
constexpr char kMeta[] = "meta.xml";

constexpr uint32_t kOpenDocumentManifestNs = 4000;
constexpr uint32_t kStarOfficeManifestNs = 4001;
constexpr uint32_t kMetaNs = 4002;
constexpr char kOpenDocumentManifest[] = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr char kStarOfficeManifest[] = "http://openoffice.org/2001/manifest";
constexpr const char* kMetaNamespaces[] = {
    "urn:oasis:names:tc:opendocument:xmlns:meta:1.0",
    "http://openoffice.org/2000/meta",
};
constexpr uint32_t kTagFileEntry = 4101;
constexpr uint32_t kTagGenerator = 4201;
constexpr UTXMLTAGMAP kManifestMap[] = {{kTagFileEntry, "file-entry"}};
constexpr UTXMLTAGMAP kMetaMap[] = {{kTagGenerator, "generator"}};

// Manifests list every file of the package; a document with thousands of
// pictures is still decided by its root entry, which comes first. Foreign
// elements, though, end the search early.
constexpr int kMaxForeignTags = 25;

constexpr uint32_t kTagsOnly = 1;  // reader option: elements and attributes are all we read

struct KindRow {
    const char* prefix;
    Kind kind;
};

constexpr char kStarOfficeMedia[] = "application/vnd.sun.xml.";
constexpr KindRow kStarOfficeKinds[] = {
    {"writer", kText}, {"text", kText}, {"calc", kSpreadsheet},
    {"draw", kDrawing}, {"graphics", kDrawing}, {"impress", kPresentation},
};

constexpr char kOpenDocumentMedia[] = "application/vnd.oasis.opendocument.";
constexpr KindRow kOpenDocumentKinds[] = {
    {"text-web", kText}, {"text", kText}, {"spreadsheet", kSpreadsheet},
    {"graphics", kDrawing}, {"presentation", kPresentation},
};

template <size_t N>
Kind kind_of(const uint16_t* rest, const KindRow (&rows)[N]) {
    for (const KindRow& row : rows)
        if (starts_with(rest, row.prefix)) return row.kind;
    return kNoKind;
}

// "1.2" and every later version ("1.3", "2.0") carry the 1.2 package
// structure: a version written after the generation table was drawn up is
// not "before 1.2".
bool version_12_or_later(const uint16_t* version) {
    if (!version) return false;
    uint32_t major = 0;
    UTXMLGetDecDWord(version, &major, nullptr);
    const uint16_t* p = version;
    while (*p >= '0' && *p <= '9') ++p;
    if (major >= 2) return true;
    if (major != 1 || *p != '.') return false;
    uint32_t minor = 0;
    if (p[1] < '0' || p[1] > '9') return false;
    UTXMLGetDecDWord(p + 1, &minor, nullptr);
    return minor >= 2;
}

struct Manifest {
    Kind kind = kNoKind;
    Generation generation = kNoGeneration;
};

Manifest read_manifest(HIOFILE member) {
    Manifest m;
    XmlPass pass(member);
    if (!pass) return m;
    UTXMLSetOption(pass.state(), kTagsOnly, 1);
    if (UTXMLAddTagMap(pass.state(), kOpenDocumentManifest, kOpenDocumentManifestNs, 0, kManifestMap, 1) != 0 ||
        UTXMLAddTagMap(pass.state(), kStarOfficeManifest, kStarOfficeManifestNs, 0, kManifestMap, 1) != 0)
        return m;

    UTXMLTAGINFO tag{};
    int foreign = 0;
    while (m.kind == kNoKind && foreign < kMaxForeignTags && tag_read(pass.next(tag))) {
        if (tag.tagId == UTXML_NO_TAG) {
            if (opening(tag)) ++foreign;
            continue;
        }
        if (tag.tagId != kTagFileEntry) continue;
        uint32_t length = 0;
        const uint16_t* path = pass.attribute("full-path", &length);
        if (!path || length != 2 || path[0] != '/') continue;  // not the package root
        const uint16_t* media = pass.attribute("media-type");
        if (!media) continue;
        if (starts_with(media, kStarOfficeMedia)) {
            m.generation = tag.nsId == kOpenDocumentManifestNs ? kOpenDocumentEarly : kStarOfficeXml;
            m.kind = kind_of(media + std::strlen(kStarOfficeMedia), kStarOfficeKinds);
            break;
        }
        if (starts_with(media, kOpenDocumentMedia)) {
            m.kind = kind_of(media + std::strlen(kOpenDocumentMedia), kOpenDocumentKinds);
            // Read after the media type: the attribute value lives until the next reader call.
            m.generation = version_12_or_later(pass.attribute("version")) ? kOpenDocument12 : kOpenDocumentEarly;
            break;
        }
    }
    return m;
}

struct GeneratorRow {
    const char* prefix;
    Generator generator;
    const char* suite4;  // the prefix of its version 4, or null
};

constexpr GeneratorRow kGenerators[] = {
    {"LibreOffice", kLibreOffice, "LibreOffice/4."},
    {"OpenOffice", kOpenOffice, "OpenOffice/4."},
    {"Lotus Symphony", kSymphony, nullptr},
    {"StarOffice", kStarOffice, nullptr},
    {"Talvern_Open_Office", kTalvern, nullptr},
};

Generator read_generator(HIOFILE member, Generation& generation) {
    XmlPass pass(member);
    if (!pass) return kOther;
    UTXMLSetOption(pass.state(), kTagsOnly, 1);
    if (!pass.add_maps(kMetaNamespaces, kMetaNs, kMetaMap, 1)) return kOther;
    UTXMLTAGINFO tag{};
    int16_t r;
    while ((r = pass.next(tag)) >= 0) {
        if (tag.tagId != kTagGenerator) continue;
        uint16_t text[257] = {};
        uint32_t count = 0;
        if (UTXMLReadContent(pass.state(), 1, text, 256, &count) != 0) count = 0;
        text[count < 256 ? count : 256] = 0;
        for (const GeneratorRow& row : kGenerators) {
            if (!starts_with(text, row.prefix)) continue;
            if (row.suite4 && starts_with(text, row.suite4)) generation = kSuite4;
            return row.generator;
        }
        return kOther;
    }
    return kOther;
}

}  // namespace

uint16_t FIVerifyOpenDocument(HIOFILE archive, uint16_t* result) {
    uint32_t any_case = 0;
    IOSetInfo(archive, 39, 2, &any_case);
    Manifest manifest;
    {
        Member member(archive, kManifest);
        if (!member) return 1;
        manifest = read_manifest(member.get());
    }
    if (manifest.kind == kNoKind) return 0;

    Generation generation = manifest.generation;
    Generator generator = kOther;
    if (Member meta(archive, kMeta); meta) generator = read_generator(meta.get(), generation);

    if (generation >= kStarOfficeXml && generation <= kSuite4)
        *result = kTypes[generation][generator][manifest.kind - 1];
    return 0;
}
