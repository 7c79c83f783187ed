// Cabinets: the members the cabinet view lists, in the cabinet's order,
// each opened by its place (two members may share a name, and each must
// answer for its own bytes). Members the view refuses (larger than it
// unpacks into memory, or too far into a compressed folder) are listed as
// unreadable, those whose data lies partly in another cabinet of a set as
// truncated: libarchive's cabinet reader, the other reader at hand, crashes
// on some hostile cabinets when it skips data, so it is not used.
#include <string>
#include <vector>

#include "host/cab_view.h"
#include "host/stream.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

void cab_member(Walker& walker, HIOFILE view, size_t index, const CabMemberInfo& info) {
    Walker::Entry entry;
    entry.name = info.name;
    entry.declared_size = info.size;
    entry.size_known = true;
    HIOFILE h = nullptr;
    if (open_cab_member_at(view, index, kCabMemberPlain, &h) == 0 && h) {
        OwnedHandle member(h);
        HandleSource source(member.get());
        walker.member(entry, source);
        return;
    }
    walker.report(entry, info.continued ? MemberStatus::kTruncated : MemberStatus::kUnreadable);
}

}  // namespace

void walk_cabinet(Walker& walker, HIOFILE stream) {
    HIOFILE raw_view = nullptr;
    if (open_cab_view(stream, &raw_view) != 0 || !raw_view) return walker.rest(MemberStatus::kUnreadable);
    OwnedHandle view(raw_view);
    const std::vector<CabMemberInfo> members = cab_view_members(view.get());
    for (size_t i = 0; i < members.size(); ++i) {
        if (walker.stopped()) return;
        cab_member(walker, view.get(), i, members[i]);
    }
}

}  // namespace magpie::detail::members
