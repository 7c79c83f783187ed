// Compound files: the members are what the file embeds, not its own parts.
//
//  - a sub-storage with a class identifier of its own is an embedded object
//    (a worksheet in a document, a document in a presentation): a member
//    identified as a storage through its own storage handle, then walked;
//  - a storage without a class (ObjectPool, for one) only groups such
//    objects and is looked through, its name kept in the member's name;
//  - an OLE package's "\1Ole10Native" stream carries a packaged file,
//    which becomes a member under the file name the package records;
//  - an embedded OOXML object's "Package" stream is a member (a .docx or
//    .xlsx, walked as any ZIP package is identified);
//  - a message's attachment storages give their attached file (under its
//    long or short file name) or their attached message, a storage again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/compound_file.h"
#include "host/stream.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

// Storages nested inside each other without being members: past this many,
// a hostile directory's chain of groups is not followed.
constexpr unsigned kMaxGroupNesting = 16;
// The longest property string read for an attachment's name.
constexpr uint32_t kMaxNameStream = 1024;

std::string utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The 8-bit name a child-open record takes (each byte widened back to one
// unit); false for names with units above 0xFF.
bool record_name(const std::u16string& s, std::string& out) {
    out.clear();
    for (char16_t u : s) {
        if (u > 0xFF || u == 0) return false;
        out += static_cast<char>(u);
    }
    return true;
}

bool has_class(const CompoundFile& cf, uint32_t entry) {
    const uint8_t* id = cf.class_id(entry);
    return id && std::any_of(id, id + 16, [](uint8_t b) { return b != 0; });
}

bool starts_with(const std::u16string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (fold_name_unit(s[i]) != fold_name_unit(static_cast<unsigned char>(prefix[i]))) return false;
    return true;
}

bool named(const std::u16string& s, std::string_view name) { return s.size() == name.size() && starts_with(s, name); }

class StreamSource : public MemberSource {
public:
    StreamSource(CompoundFile& cf, uint32_t entry, uint64_t start = 0) : cf_(cf), entry_(entry), at_(start) {}
    int64_t read(void* buffer, size_t size) override {
        const uint32_t want = size > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(size);
        const uint32_t got = cf_.read(entry_, at_, buffer, want, cursor_);
        at_ += got;
        return got;
    }

private:
    CompoundFile& cf_;
    uint32_t entry_;
    uint64_t at_;
    ChainCursor cursor_;
};

// Reads a whole small stream; false when it is larger than limit.
bool read_small(CompoundFile& cf, uint32_t entry, uint32_t limit, std::string& out) {
    const uint64_t size = cf.declared_size(entry);
    if (size > limit) return false;
    out.assign(static_cast<size_t>(size), '\0');
    ChainCursor cursor;
    out.resize(cf.read(entry, 0, out.data(), static_cast<uint32_t>(size), cursor));
    return true;
}

uint32_t find(const CompoundFile& cf, uint32_t storage, std::string_view name) {
    std::u16string wide(name.begin(), name.end());
    return cf.find_child(storage, reinterpret_cast<const uint16_t*>(wide.data()), wide.size());
}

// --- OLE package payloads ----------------------------------------------------------

struct Packaged {
    std::string name;
    uint64_t offset = 0;  // of the payload within the stream
    uint64_t size = 0;
};

// The native data: a 32-bit length, a 16-bit field, the file name, its source
// path, two 32-bit fields, a temporary path, then the payload's 32-bit
// length and bytes. Parsed from the stream's first bytes only.
bool parse_native(CompoundFile& cf, uint32_t entry, Packaged& out) {
    std::string head(std::min<uint64_t>(cf.declared_size(entry), 4096), '\0');
    ChainCursor cursor;
    head.resize(cf.read(entry, 0, head.data(), static_cast<uint32_t>(head.size()), cursor));
    size_t at = 6;
    auto text = [&](std::string& s) {
        const size_t end = head.find('\0', at);
        if (end == std::string::npos) return false;
        s = head.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string file, source, temp;
    if (!text(file) || !text(source)) return false;
    at += 8;
    if (at > head.size() || !text(temp) || at + 4 > head.size()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(head.data() + at);
    const uint64_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint64_t>(p[3]) << 24;
    out.offset = at + 4;
    if (out.offset + size > cf.declared_size(entry)) return false;
    out.size = size;
    out.name = base_name(!file.empty() ? file : !source.empty() ? source : temp);
    if (out.name.empty()) out.name = "Ole10Native";
    return true;
}

class StorageWalk {
public:
    StorageWalk(Walker& walker, CompoundFile& cf) : walker_(walker), cf_(cf), visited_(cf.entry_count()) {}

    void visit(HIOFILE storage, uint32_t entry, const std::string& prefix, unsigned nesting) {
        std::vector<uint32_t> kids = cf_.children(entry);
        std::sort(kids.begin(), kids.end());  // directory order, whatever the tree's shape
        for (uint32_t child : kids) {
            if (walker_.stopped()) return;
            // A tree is visited once whatever its pointers say: a directory
            // whose storages contain each other ends here.
            if (visited_[child]) continue;
            visited_[child] = true;
            const std::u16string wide = cf_.name(child);
            const std::string name = prefix + utf8(wide);
            if (cf_.is_storage(child)) storage_child(storage, entry, child, wide, name, nesting);
            else stream_child(child, wide, name);
        }
    }

private:
    // Storage handles open by name. Names are unique among siblings, but a
    // hostile directory may repeat one, and the handle would then be a
    // sibling's: such a storage is not answered for with another's content.
    bool opens_as_itself(uint32_t parent, uint32_t child, const std::u16string& wide) const {
        return cf_.find_child(parent, reinterpret_cast<const uint16_t*>(wide.data()), wide.size()) == child;
    }

    void storage_child(HIOFILE storage, uint32_t parent, uint32_t child, const std::u16string& wide,
                       const std::string& name, unsigned nesting) {
        std::string record;
        OwnedHandle handle;
        if (!record_name(wide, record) || !opens_as_itself(parent, child, wide) ||
            open_child(storage, IOOPEN_CHILD_STORAGE, record.c_str(), handle) != 0) {
            if (has_class(cf_, child)) walker_.report(entry(name, child), MemberStatus::kUnreadable);
            return;
        }
        if (starts_with(wide, "__attach_version1.0_#")) return attachment(handle.get(), child, name);
        if (has_class(cf_, child)) return object(handle.get(), child, name);
        if (nesting < kMaxGroupNesting) visit(handle.get(), child, name + "/", nesting + 1);
    }

    void stream_child(uint32_t child, const std::u16string& wide, const std::string& name) {
        if (named(wide, "\x01Ole10Native")) return native(child, name);
        if (named(wide, "Package")) {
            StreamSource source(cf_, child);
            walker_.member(entry(name, child), source);
        }
    }

    Walker::Entry entry(const std::string& name, uint32_t e) const {
        Walker::Entry out;
        out.name = name;
        if (cf_.is_stream(e)) {
            out.declared_size = cf_.declared_size(e);
            out.size_known = true;
        }
        return out;
    }

    // An embedded object: a member of its own, whose insides are walked.
    void object(HIOFILE handle, uint32_t child, const std::string& name) {
        if (!walker_.storage_member(entry(name, child), handle)) return;
        walker_.enter(name);
        visit(handle, child, "", 0);
        walker_.leave();
    }

    void native(uint32_t child, const std::string& name) {
        Packaged p;
        if (!parse_native(cf_, child, p)) {
            StreamSource source(cf_, child);
            walker_.member(entry(name, child), source);
            return;
        }
        Walker::Entry e;
        e.name = p.name;
        e.declared_size = p.size;
        e.size_known = true;
        StreamSource source(cf_, child, p.offset);
        walker_.member(e, source);
    }

    std::string attachment_name(uint32_t storage, const std::string& fallback) {
        // Long file name, short file name, display name; Unicode before 8-bit.
        static constexpr std::string_view kNames[] = {
            "__substg1.0_3707001F", "__substg1.0_3707001E", "__substg1.0_3704001F",
            "__substg1.0_3704001E", "__substg1.0_3001001F", "__substg1.0_3001001E"};
        for (std::string_view n : kNames) {
            const uint32_t e = find(cf_, storage, n);
            std::string bytes;
            if (e == kNoEntry || !cf_.is_stream(e) || !read_small(cf_, e, kMaxNameStream, bytes) || bytes.empty())
                continue;
            std::string name;
            if (n.ends_with('F')) {
                std::u16string wide;
                for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                    wide += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
                name = utf8(wide);
            } else {
                name = bytes;
            }
            while (!name.empty() && name.back() == '\0') name.pop_back();
            if (!name.empty()) return name;
        }
        return fallback;
    }

    void attachment(HIOFILE handle, uint32_t child, const std::string& name) {
        const std::string shown = attachment_name(child, name);
        const uint32_t data = find(cf_, child, "__substg1.0_37010102");
        if (data != kNoEntry && cf_.is_stream(data)) {
            StreamSource source(cf_, data);
            walker_.member(entry(shown, data), source);
            return;
        }
        const uint32_t message = find(cf_, child, "__substg1.0_3701000D");
        OwnedHandle inner;
        if (message != kNoEntry && cf_.is_storage(message) &&
            open_child(handle, IOOPEN_CHILD_STORAGE, "__substg1.0_3701000D", inner) == 0)
            return object(inner.get(), message, shown);
    }

    Walker& walker_;
    CompoundFile& cf_;
    std::vector<bool> visited_;
};

}  // namespace

void walk_storage(Walker& walker, HIOFILE storage, const Walker::RawOpener& raw) {
    OwnedHandle plain(raw ? raw() : nullptr);
    std::unique_ptr<CompoundFile> cf = plain ? CompoundFile::open(plain.get()) : nullptr;
    if (!cf) return walker.rest(MemberStatus::kUnreadable);
    StorageWalk(walker, *cf).visit(storage, CompoundFile::root(), "", 0);
}

}  // namespace magpie::detail::members
