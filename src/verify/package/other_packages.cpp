// Zipped packages decided by the members they hold: mailbox archives with
// a folder tree, and the two generations of iWork documents (the 2009
// generation with an XML index, the later one with ".iwa" object archives).
#include <algorithm>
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

// Numbers keeps its table data in members named ".../Tables/DataList...";
// a Pages document with a table has them too, so the document's own root
// object is asked first: its type is 10000 in a Pages document.
constexpr char kNumbersTables[] = "Tables/DataList";
constexpr uint32_t kPagesDocumentType = 10000;

// --- reading the root object type of "Index/Document.iwa" ----------------------------

// An object archive is a sequence of chunks: a zero byte, a 24-bit length and
// a Snappy-compressed block. The block opens with the length of the first
// object's info message, and the info message's second field holds the
// message infos, whose first field is the object type.

// Decodes the first bytes of a raw Snappy block into out; the count.
size_t snappy_head(const unsigned char* in, size_t n, unsigned char* out, size_t capacity) {
    size_t at = 0;
    for (int shift = 0; at < n && shift < 35; shift += 7)  // the block's inflated length
        if (!(in[at++] & 0x80)) break;
    size_t produced = 0;
    while (at < n && produced < capacity) {
        const unsigned tag = in[at++];
        size_t length = 0, offset = 0;
        switch (tag & 3) {
            case 0: {  // a literal
                length = (tag >> 2) + 1;
                if (length > 60) {
                    const size_t bytes = length - 60;
                    if (at + bytes > n) return produced;
                    length = 0;
                    for (size_t i = 0; i < bytes; ++i) length |= static_cast<size_t>(in[at + i]) << (8 * i);
                    length += 1;
                    at += bytes;
                }
                const size_t take = std::min({length, n - at, capacity - produced});
                std::memcpy(out + produced, in + at, take);
                produced += take;
                at += length;
                continue;
            }
            case 1:
                if (at + 1 > n) return produced;
                length = ((tag >> 2) & 7) + 4;
                offset = ((tag >> 5) << 8) | in[at++];
                break;
            case 2:
                if (at + 2 > n) return produced;
                length = (tag >> 2) + 1;
                offset = in[at] | in[at + 1] << 8;
                at += 2;
                break;
            default:
                if (at + 4 > n) return produced;
                length = (tag >> 2) + 1;
                offset = in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<size_t>(in[at + 3]) << 24;
                at += 4;
                break;
        }
        if (offset == 0 || offset > produced) return produced;
        for (size_t i = 0; i < length && produced < capacity; ++i, ++produced) out[produced] = out[produced - offset];
    }
    return produced;
}

bool varint(const unsigned char*& p, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const unsigned char b = *p++;
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The first varint field `field` of the message in [p, end), through the
// first length-delimited field `within` when within is not 0.
bool first_field(const unsigned char* p, const unsigned char* end, uint32_t within, uint32_t field, uint64_t& value) {
    while (p < end) {
        uint64_t key = 0, v = 0;
        if (!varint(p, end, key)) return false;
        const uint32_t number = static_cast<uint32_t>(key >> 3), wire = key & 7;
        if (wire == 0) {
            if (!varint(p, end, v)) return false;
            if (!within && number == field) {
                value = v;
                return true;
            }
        } else if (wire == 2) {
            if (!varint(p, end, v)) return false;
            // The head read may end inside the message that holds the field.
            const auto left = static_cast<uint64_t>(end - p);
            if (within && number == within) return first_field(p, p + std::min(v, left), 0, field, value);
            if (v > left) return false;
            p += v;
        } else {
            return false;  // no other wire types come before the message infos
        }
    }
    return false;
}

// The type of the first object of an object archive, or 0.
uint32_t root_object_type(HIOFILE member) {
    unsigned char chunk[256];
    uint32_t got = 0;
    if (member->seek(member, 0, 0) != 0 || member->read(member, chunk, sizeof chunk, &got) != 0 || got < 5 ||
        chunk[0] != 0)
        return 0;
    const size_t block = chunk[1] | chunk[2] << 8 | chunk[3] << 16;
    unsigned char head[128];
    const size_t n = snappy_head(chunk + 4, std::min<size_t>(block, got - 4), head, sizeof head);
    const unsigned char* p = head;
    uint64_t info_length = 0, type = 0;
    if (!varint(p, head + n, info_length)) return 0;
    const auto left = static_cast<uint64_t>(head + n - p);
    if (!first_field(p, p + std::min(info_length, left), 2, 1, type) || type > UINT32_MAX) return 0;
    return static_cast<uint32_t>(type);
}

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
    if (Member document(archive, (folder + "Index/Document.iwa").c_str());
        document && root_object_type(document.get()) == kPagesDocumentType)
        return decide(kPagesBody);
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
