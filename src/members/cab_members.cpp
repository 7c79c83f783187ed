// Cabinets: the file entries of the cabinet's own directory, in order, each
// opened by name through the cabinet view. Members the view refuses (larger
// than it unpacks into memory, or too far into a compressed folder) are
// listed as unreadable: libarchive's cabinet reader, the other reader at
// hand, crashes on some hostile cabinets when it skips data, so it is not
// used.
#include <cstring>
#include <string>
#include <vector>

#include "host/cab_view.h"
#include "host/stream.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

struct CabFile {
    std::string name;   // as stored: UTF-8 when utf8, else one byte per character
    uint32_t size = 0;
    uint16_t folder = 0;
    bool utf8 = false;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool read_at(HIOFILE h, uint32_t offset, void* out, uint32_t size, uint32_t& got) {
    got = 0;
    return h->seek(h, 0, static_cast<int32_t>(offset & 0x7FFFFFFF)) == 0 && h->read(h, out, size, &got) == 0;
}

// The CFFILE entries. The count is a 16-bit field and a name at most 256
// bytes, so the directory read is bounded whatever the header claims.
std::vector<CabFile> cabinet_directory(HIOFILE h) {
    std::vector<CabFile> files;
    uint8_t header[36];
    uint32_t got = 0;
    if (!read_at(h, 0, header, sizeof header, got) || got < sizeof header || std::memcmp(header, "MSCF", 4) != 0)
        return files;
    uint32_t at = le32(header + 16);
    const uint16_t count = le16(header + 28);
    constexpr uint32_t kFixed = 16, kLongestName = 257;
    uint8_t entry[kFixed + kLongestName];
    for (uint16_t i = 0; i < count; ++i) {
        if (!read_at(h, at, entry, sizeof entry, got) || got <= kFixed) break;
        const uint8_t* name = entry + kFixed;
        const size_t length = strnlen(reinterpret_cast<const char*>(name), got - kFixed);
        if (length == got - kFixed) break;  // no terminator: the directory is cut off
        CabFile f;
        f.size = le32(entry);
        f.folder = le16(entry + 8);
        f.utf8 = (le16(entry + 14) & 0x80) != 0;
        f.name.assign(reinterpret_cast<const char*>(name), length);
        files.push_back(std::move(f));
        at += kFixed + static_cast<uint32_t>(length) + 1;
    }
    return files;
}

// The record's UTF-16 name; false when it does not fit.
bool record_name(const CabFile& f, uint16_t (&out)[260]) {
    size_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(f.name.data());
    const size_t len = f.name.size();
    for (size_t i = 0; i < len;) {
        uint32_t c = s[i++];
        if (f.utf8 && c >= 0x80) {
            const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : 0x1F;
            for (int k = 0; k < extra && i < len; ++k) c = (c << 6) | (s[i++] & 0x3F);
        }
        if (c >= 0x10000) {
            if (n + 2 >= 260) return false;
            c -= 0x10000;
            out[n++] = static_cast<uint16_t>(0xD800 | (c >> 10));
            out[n++] = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
        } else {
            if (n + 1 >= 260) return false;
            out[n++] = static_cast<uint16_t>(c);
        }
    }
    out[n] = 0;
    return true;
}

// Folder indexes of members that begin or continue in another cabinet of a
// set, which this cabinet alone cannot unpack.
bool continued_elsewhere(uint16_t folder) { return folder >= 0xFFFD; }

class HandleSource : public MemberSource {
public:
    explicit HandleSource(HIOFILE h) : h_(h) {}
    int64_t read(void* buffer, size_t size) override {
        uint32_t got = 0;
        const uint32_t want = size > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(size);
        if (h_->read(h_, buffer, want, &got) != 0) return -1;
        return got > want ? want : got;
    }

private:
    HIOFILE h_;
};

void cab_member(Walker& walker, HIOFILE view, const CabFile& f) {
    Walker::Entry entry;
    entry.name = f.name;
    entry.declared_size = f.size;
    entry.size_known = true;
    if (continued_elsewhere(f.folder)) return walker.report(entry, MemberStatus::kTruncated);
    IOCABMEMBERREC rec{};
    rec.cabinet = view;
    rec.match = 1;
    HIOFILE h = nullptr;
    if (record_name(f, rec.name) && view->open(&h, IOOPEN_CAB_MEMBER, &rec, kCabMemberPlain) == 0 && h) {
        OwnedHandle member(h);
        HandleSource source(member.get());
        walker.member(entry, source);
        return;
    }
    walker.report(entry, MemberStatus::kUnreadable);
}

}  // namespace

void walk_cabinet(Walker& walker, HIOFILE stream) {
    const std::vector<CabFile> files = cabinet_directory(stream);
    HIOFILE raw_view = nullptr;
    if (open_cab_view(stream, &raw_view) != 0 || !raw_view) return walker.rest(MemberStatus::kUnreadable);
    OwnedHandle view(raw_view);
    for (const CabFile& f : files) {
        if (walker.stopped()) return;
        cab_member(walker, view.get(), f);
    }
}

}  // namespace magpie::detail::members
