// Zipped packages decided by the members they hold: mailbox archives with
// a folder tree, and the two generations of iWork documents (the 2009
// generation with an XML index, the later one with ".iwa" object archives).
#include <cstring>
#include <string>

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

constexpr const IndexRoot& kKeynoteIndexRoot = kIndexRoots[1];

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

// iWork documents are bundles (folders). Zipped as a bundle, every member
// lies under the bundle's own folder ("Presentation.key/..."); the folder,
// or empty when the archive is not laid out so.
std::string bundle_folder(HIOFILE view) {
    static constexpr const char* kBundleExtensions[] = {".key/", ".pages/", ".numbers/"};
    const uint64_t count = magpie::detail::zip_view_member_count(view);
    const char* first = count ? magpie::detail::zip_view_member_name(view, 0) : nullptr;
    const char* slash = first ? std::strchr(first, '/') : nullptr;
    if (!slash) return {};
    std::string folder(first, slash + 1);
    std::string lower = folder;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool bundle = false;
    for (const char* ext : kBundleExtensions) bundle = bundle || lower.ends_with(ext);
    if (!bundle) return {};
    for (uint64_t i = 1; i < count; ++i) {
        const char* name = magpie::detail::zip_view_member_name(view, i);
        if (!name || std::strncmp(name, folder.c_str(), folder.size()) != 0) return {};
    }
    return folder;
}

// A member's first read fails (an index stored with a compression method
// that cannot be decoded).
bool unreadable(HIOFILE member) {
    char byte = 0;
    uint32_t got = 0;
    return member->seek(member, 0, 0) != 0 || member->read(member, &byte, 1, &got) != 0;
}

uint16_t index_xml_package(HIOFILE archive, const std::string& folder, uint16_t* result) {
    auto path = [&folder](const char* name) { return folder + name; };
    if (!member_exists(archive, path("buildVersionHistory.plist").c_str())) return 1;
    const bool preview = member_exists(archive, path("QuickLook/Preview.pdf").c_str());
    Member index(archive, path("index.xml").c_str());
    bool keynote_index = false;
    if (!index) {
        index = Member(archive, path("index.apxl").c_str());
        keynote_index = true;
    }
    if (!index) return 1;
    // Only Keynote names its index "index.apxl": that tells it from the
    // others even when the index itself cannot be read.
    if (keynote_index && unreadable(index.get())) {
        *result = preview ? kKeynoteIndexRoot.id_with_preview : kKeynoteIndexRoot.id;
        return 0;
    }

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

uint16_t iwa_package(HIOFILE archive, const std::string& folder, uint16_t* result) {
    auto has = [&](const char* name) { return member_exists(archive, (folder + name).c_str()); };
    if (!has("Metadata/BuildVersionHistory.plist")) return 1;
    const bool index = has("Index.zip");
    auto decide = [&](const IwaBody& body) {
        *result = index ? body.id_with_index : body.id;
        return uint16_t{0};
    };
    if (has("Index/Slide.iwa") || has("Index/Slide1.iwa")) return decide(kKeynoteBody);
    if (any_member_contains(archive, kNumbersTables)) return decide(kNumbersBody);
    if (has("Index/Document.iwa")) return decide(kPagesBody);
    return 1;
}

// Tries the archive's root, then the bundle folder of a zipped bundle.
uint16_t at_root_or_in_bundle(HIOFILE archive, uint16_t* result,
                              uint16_t (*verify)(HIOFILE, const std::string&, uint16_t*)) {
    if (verify(archive, std::string(), result) == 0) return 0;
    const std::string folder = bundle_folder(archive);
    return folder.empty() ? 1 : verify(archive, folder, result);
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
    return at_root_or_in_bundle(archive, result, index_xml_package);
}

uint16_t FIVerifyIwaPackage(HIOFILE archive, uint16_t* result) {
    return at_root_or_in_bundle(archive, result, iwa_package);
}
