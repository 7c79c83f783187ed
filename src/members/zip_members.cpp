// ZIP archives: the members the ZIP view lists, in central-directory order.
//
// The view delivers a member's first kZipMemberReadLimit bytes, which is
// what identification needs and covers nearly every member; members larger
// than that, and members the view cannot decode (encrypted ones, unknown
// methods), are read through libarchive's ZIP reader, which also says which
// members are encrypted. An archive the view refuses (a directory of more
// members than it takes, no readable central directory) is walked by
// libarchive alone from its local headers, in order, so memory does not grow
// with a directory of millions.
#include <cstring>
#include <string>

#include "host/stream.h"
#include "host/zip_view.h"
#include "members/archive_reader.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

int64_t member_size(HIOFILE m) {
    int64_t size = -1;
    if (m->seek64(m, 2, 0) != 0 || m->tell64(m, &size) != 0) size = -1;
    m->seek64(m, 0, 0);
    return size;
}

// Through libarchive's reader: the member's data, or its encryption.
void side_member(Walker& walker, SideReader& side, const Walker::Entry& entry) {
    if (!side.find(entry.name)) return walker.report(entry, MemberStatus::kUnreadable);
    if (side.encrypted()) return walker.report(entry, MemberStatus::kEncrypted);
    ArchiveReader::Data data(*side.reader());
    walker.member(entry, data);
}

// The member at index of the directory: by index, since an archive may hold
// several members of one name, and each must answer for its own bytes.
void view_member(Walker& walker, HIOFILE view, SideReader& side, uint64_t index, const std::string& name) {
    Walker::Entry entry;
    entry.name = name;
    HIOFILE opened = nullptr;
    if (open_zip_view_member(view, index, &opened) != 0 || !opened) return side_member(walker, side, entry);
    OwnedHandle member(opened);
    const int64_t size = member_size(member.get());
    entry.size_known = size >= 0;
    entry.declared_size = size >= 0 ? static_cast<uint64_t>(size) : 0;
    if (size > kZipMemberReadLimit) return side_member(walker, side, entry);

    // The first read is made when the member is opened, to learn whether
    // the view can decode it at all.
    HandleSource source(member.get());
    std::string first(std::min<int64_t>(size > 0 ? size : 1, 64 * 1024), '\0');
    const int64_t got = source.read(first.data(), first.size());
    if (got < 0) return side_member(walker, side, entry);  // encrypted, or a method the view does not decode
    first.resize(static_cast<size_t>(got));
    PrefixedSource whole(std::move(first), source);
    walker.member(entry, whole);
}

}  // namespace

void walk_zip(Walker& walker, HIOFILE stream) {
    HIOFILE raw_view = nullptr;
    if (open_zip_view(stream, &raw_view) != 0 || !raw_view) {
        ArchiveReader reader(stream, ArchiveReader::Formats::kZipLocal);
        return walk_entries(walker, reader);
    }
    OwnedHandle view(raw_view);
    SideReader side(stream, ArchiveReader::Formats::kZip);
    const uint64_t count = zip_view_member_count(view.get());
    for (uint64_t i = 0; i < count && !walker.stopped(); ++i) {
        const char* name = zip_view_member_name(view.get(), i);
        if (!name || !*name) continue;
        const std::string member(name);
        if (member.ends_with('/')) continue;  // a folder entry
        view_member(walker, view.get(), side, i, member);
    }
}

}  // namespace magpie::detail::members
