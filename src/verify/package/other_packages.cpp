// Zipped packages decided by the members they hold: mailbox archives with
// a folder tree, and the two generations of iWork documents (the 2009
// generation with an XML index, the later one with ".iwa" object archives).
#include <cstring>

#include "host/zip_view.h"
#include "verify/package/package_common.h"
#include "verify/package/verifiers.h"

namespace {

using magpie::detail::Member;
using magpie::detail::member_exists;
using magpie::detail::tag_read;
using magpie::detail::XmlPass;

// --- mailbox archives ----------------------------------------------------------

constexpr uint16_t kMailArchive = 1381;
constexpr uint16_t kNotMailArchive = 0xFFEF;

// An exported mailbox holds its category list beside a tree of folders, of
// which at least one of these exists in every export.
constexpr const char* kMailFolders[] = {
    "Local/com.microsoft.__Messages/", "Local/Address Book/", "Local/Tasks/", "Local/Calendar/", "Local/Notes/",
};

// --- iWork 2009: an XML index -----------------------------------------------------

struct IndexRoot {
    const char* ns;
    uint32_t ns_id;
    UTXMLTAGMAP map;
    uint16_t id;
    uint16_t id_with_preview;
};

// Pages documents, Keynote presentations and Numbers spreadsheets.
constexpr IndexRoot kIndexRoots[] = {
    {"http://developer.apple.com/namespaces/sl", 200, {100, "document"}, 1367, 1368},
    {"http://developer.apple.com/namespaces/keynote2", 201, {101, "presentation"}, 2231, 2232},
    {"http://developer.apple.com/namespaces/ls", 202, {102, "document"}, 1485, 1486},
};

// --- iWork 2013 and later: object archives ----------------------------------------

struct IwaBody {
    uint16_t id;
    uint16_t id_with_index;
};
constexpr IwaBody kKeynoteBody = {2277, 2273};
constexpr IwaBody kNumbersBody = {2510, 2509};
constexpr IwaBody kPagesBody = {1391, 1390};

// Numbers keeps its table data in members named ".../Tables/DataList...".
constexpr char kNumbersTables[] = "Tables/DataList";

bool any_member_contains(HIOFILE view, const char* text) {
    const uint64_t count = magpie::detail::zip_view_member_count(view);
    for (uint64_t i = 0; i < count; ++i) {
        const char* name = magpie::detail::zip_view_member_name(view, i);
        if (name && std::strstr(name, text)) return true;
    }
    return false;
}

}  // namespace

uint16_t FIVerifyMailArchive(HIOFILE archive, uint16_t* result) {
    if (!member_exists(archive, "Categories.xml")) return kNotMailArchive;
    for (const char* folder : kMailFolders) {
        if (member_exists(archive, folder)) {
            *result = kMailArchive;
            return 0;
        }
    }
    return kNotMailArchive;
}

uint16_t FIVerifyIndexXmlPackage(HIOFILE archive, uint16_t* result) {
    if (!member_exists(archive, "buildVersionHistory.plist")) return 1;
    const bool preview = member_exists(archive, "QuickLook/Preview.pdf");
    Member index(archive, "index.xml");
    if (!index) index = Member(archive, "index.apxl");
    if (!index) return 1;

    XmlPass pass(index.get());
    if (!pass) return 0;
    for (const IndexRoot& root : kIndexRoots)
        if (UTXMLAddTagMap(pass.state(), root.ns, root.ns_id, 0, &root.map, 1) != 0) return 0;
    // Every tag is read: the last one of a known root element decides (the
    // root's closing tag, in a sound document).
    UTXMLTAGINFO tag{};
    while (tag_read(pass.next(tag))) {
        for (const IndexRoot& root : kIndexRoots)
            if (tag.tagId == root.map.tagId) *result = preview ? root.id_with_preview : root.id;
    }
    return 0;
}

uint16_t FIVerifyIwaPackage(HIOFILE archive, uint16_t* result) {
    if (!member_exists(archive, "Metadata/BuildVersionHistory.plist")) return 1;
    const bool index = member_exists(archive, "Index.zip");
    auto decide = [&](const IwaBody& body) {
        *result = index ? body.id_with_index : body.id;
        return uint16_t{0};
    };
    if (member_exists(archive, "Index/Slide.iwa") || member_exists(archive, "Index/Slide1.iwa"))
        return decide(kKeynoteBody);
    if (any_member_contains(archive, kNumbersTables)) return decide(kNumbersBody);
    if (member_exists(archive, "Index/Document.iwa")) return decide(kPagesBody);
    return 1;
}
