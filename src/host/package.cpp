// The package library: a thin Open Packaging Conventions layer over an
// archive view and the XML pull reader.
//
// A package is an archive with a content-types part ("[Content_Types].xml").
// Its package-level relationships come from "_rels/.rels" and are read once,
// when the package is opened; parts open by name or by the type of a
// relationship that targets them. Relationship targets are kept exactly as
// written, since callers compare them with the part names of the
// content-types part.
#include "host/package.h"

#include <cstring>
#include <new>
#include <vector>

#include "host/stream.h"
#include "host/xml_pass.h"
#include "magpie/host.h"

struct MagpiePackage {
    // A relationship's type and target, as offsets into the package's text.
    struct Relationship {
        size_t type_at = 0, type_length = 0;
        size_t target_at = 0, target_length = 0;
        bool external = false;  // TargetMode="External": a URI, not a part
    };
    HIOFILE archive = nullptr;
    std::vector<Relationship> relationships;
    // Every relationship's type and target, each followed by a NUL: one
    // string for the package rather than two for each relationship. It is
    // written only while the package opens, so targets handed out stay put.
    std::u16string text;

    std::u16string_view type(const Relationship& r) const { return {text.data() + r.type_at, r.type_length}; }
    std::u16string_view target(const Relationship& r) const { return {text.data() + r.target_at, r.target_length}; }
};

struct MagpiePackagePart {
    magpie::detail::OwnedHandle member;
};

namespace magpie::detail {
namespace {

constexpr char kContentTypesPart[] = "[Content_Types].xml";
constexpr char kRelationshipsPart[] = "_rels/.rels";

// The ECMA-376 relationships namespace, the one of the Microsoft drafts
// that early XPS writers used, and the draft package namespace that Office
// theme packages are still written with.
constexpr const char* kRelationshipNamespaces[] = {
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://schemas.microsoft.com/xps/2005/06/relationships",
    "http://schemas.microsoft.com/package/2005/06/relationships",
};
constexpr uint32_t kRelationshipTag = 1;
constexpr UTXMLTAGMAP kRelationshipMap[] = {{kRelationshipTag, "Relationship"}};

bool equals(std::u16string_view wide, const char* narrow) {
    const size_t n = std::strlen(narrow);
    if (wide.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (wide[i] != static_cast<unsigned char>(narrow[i])) return false;
    return true;
}

// Adds the attribute's value to the package's text; false without it.
bool keep_attribute(UTXMLSTATE* state, const char* name, std::u16string& text, size_t& at, size_t& length) {
    at = text.size();
    if (!append_xml_attribute(state, name, text)) return false;
    length = text.size() - at;
    text.push_back(u'\0');
    return true;
}

void read_relationships(MagpiePackage& package) {
    OwnedHandle part;
    if (open_child(package.archive, IOOPEN_ZIP_MEMBER, kRelationshipsPart, part) != 0) return;
    XmlPass pass(part.get());
    if (!pass) return;
    if (!pass.add_maps(kRelationshipNamespaces, 1, kRelationshipMap, 1)) return;

    // A package has a handful of relationships, each a type URI and a path.
    package.relationships.reserve(8);
    package.text.reserve(8 * 96);
    UTXMLTAGINFO tag{};
    while (package.relationships.size() < kMaxPackageRelationships) {
        const int16_t r = pass.next(tag);
        if (r != 0 && r != 101) break;
        if (tag.tagId != kRelationshipTag || (tag.flags & UTXML_CLOSING_TAG)) continue;
        MagpiePackage::Relationship rel;
        const size_t before = package.text.size();
        if (!keep_attribute(pass.state(), "Type", package.text, rel.type_at, rel.type_length) ||
            !keep_attribute(pass.state(), "Target", package.text, rel.target_at, rel.target_length)) {
            package.text.resize(before);
            continue;
        }
        uint32_t length = 0;
        const uint16_t* mode = pass.attribute("TargetMode", &length);
        rel.external = mode && length > 0 &&
                       equals({reinterpret_cast<const char16_t*>(mode), length - 1}, "External");
        package.relationships.push_back(rel);
    }
}

// UTF-16 to UTF-8; false for unpaired surrogates.
bool to_utf8(std::u16string_view in, std::string& out) {
    out.resize(in.size() * 3);  // a unit takes at most three bytes, a pair four
    char* next = out.data();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (c < 0x80) {
            *next++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x800) {
            *next++ = static_cast<char>(0xC0 | (c >> 6));
            *next++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *next++ = static_cast<char>(0xE0 | (c >> 12));
            *next++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *next++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *next++ = static_cast<char>(0xF0 | (c >> 18));
            *next++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *next++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *next++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Part names are URIs: "%20" in a name stands for the byte 0x20 of the
// archive member's name. Answers false when nothing was decoded.
bool percent_decoded(const std::string& in, std::string& out) {
    out.clear();
    bool changed = false;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
            changed = true;
        } else {
            out += in[i];
        }
    }
    return changed;
}

int16_t open_part(MagpiePackage& package, const std::string& path, PKGPART* part) {
    if (path.empty() || path.size() >= sizeof(IOOPENREC::name)) return 1;
    OwnedHandle member;
    if (open_child(package.archive, IOOPEN_ZIP_MEMBER, path.c_str(), member) != 0) {
        std::string decoded;
        if (!percent_decoded(path, decoded) || decoded.empty() ||
            open_child(package.archive, IOOPEN_ZIP_MEMBER, decoded.c_str(), member) != 0)
            return 1;
    }
    auto* p = new (std::nothrow) MagpiePackagePart;
    if (!p) return 1;
    p->member = std::move(member);
    *part = p;
    return 0;
}

}  // namespace

std::string part_member_path(std::u16string_view name) {
    std::string path;
    if (!to_utf8(name, path)) return {};
    // A fragment or query names no other part.
    if (const size_t cut = path.find_first_of("#?"); cut != std::string::npos) path.resize(cut);
    // The segments are joined in place as they come (what is written never
    // reaches the segment being read); ".." takes the last one off.
    size_t written = 0;
    bool folder = false;  // the name ends in "/" or in a dot segment
    const size_t n = path.size();
    size_t start = 0;
    while (start <= n) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = n;
        const std::string_view segment(path.data() + start, slash - start);
        folder = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            const size_t last = std::string_view(path.data(), written).rfind('/');
            written = last == std::string_view::npos ? 0 : last;
        } else if (!folder) {
            if (written != 0) path[written++] = '/';
            std::memmove(path.data() + written, segment.data(), segment.size());
            written += segment.size();
        }
        start = slash + 1;
    }
    if (folder) return {};
    path.resize(written);
    return path;
}

}  // namespace magpie::detail

using magpie::detail::OwnedHandle;

extern "C" {

int16_t PKGInitEx(HIOFILE archive, PKGHANDLE* package) {
    if (!package) return 1;
    *package = nullptr;
    if (!archive || !archive->open) return 1;
    {
        OwnedHandle content_types;
        if (magpie::detail::open_child(archive, IOOPEN_ZIP_MEMBER, magpie::detail::kContentTypesPart,
                                       content_types) != 0)
            return 1;
    }
    auto* p = new (std::nothrow) MagpiePackage;
    if (!p) return 1;
    p->archive = archive;
    try {
        magpie::detail::read_relationships(*p);
    } catch (const std::bad_alloc&) {
        p->relationships.clear();
    }
    *package = p;
    return 0;
}

int16_t PKGGetRelAttrByType(PKGRELATTR* rel, uint32_t reserved, const char* type, PKGHANDLE package) {
    (void)reserved;
    if (!rel || !type || !package) return 1;
    for (const auto& r : package->relationships) {
        if (!magpie::detail::equals(package->type(r), type)) continue;
        const std::u16string_view target = package->target(r);
        std::memset(rel, 0, sizeof *rel);
        rel->target = reinterpret_cast<const uint16_t*>(target.data());
        rel->targetLength = static_cast<uint16_t>(target.size() > 0xFFFF ? 0xFFFF : target.size());
        return 0;
    }
    return 1;
}

int16_t PKGOpenFileByTarget(PKGPART* part, const uint16_t* name, PKGHANDLE package) {
    if (!part) return 1;
    *part = nullptr;
    if (!name || !package) return 1;
    size_t n = 0;
    while (name[n] && n < 0x10000) ++n;
    const std::u16string_view wide(reinterpret_cast<const char16_t*>(name), n);
    try {
        return magpie::detail::open_part(*package, magpie::detail::part_member_path(wide), part);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

// reserved counts the relationships of the type already taken: the call
// opens the next one whose target exists and advances the count past it.
int16_t PKGOpenFileByType(PKGPART* part, uint32_t* reserved, const char* type, PKGHANDLE package) {
    if (!part) return 1;
    *part = nullptr;
    if (!type || !package) return 1;
    const uint32_t skip = reserved ? *reserved : 0;
    uint32_t seen = 0;
    try {
        for (const auto& r : package->relationships) {
            if (!magpie::detail::equals(package->type(r), type)) continue;
            if (seen++ < skip || r.external) continue;
            if (magpie::detail::open_part(*package, magpie::detail::part_member_path(package->target(r)), part) == 0) {
                if (reserved) *reserved = seen;
                return 0;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return 1;
}

HIOFILE PKGGetHIOFILE(PKGPART part) { return part ? part->member.get() : nullptr; }

int16_t PKGCloseFile(PKGPART part) {
    delete part;
    return 0;
}

int16_t PKGDeinit(PKGHANDLE package) {
    delete package;
    return 0;
}

}  // extern "C"
