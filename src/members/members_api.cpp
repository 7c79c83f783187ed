// The member walk's entry points: C++ (magpie/members.hpp) and C
// (magpie/members.h).
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/file_stream.h"
#include "magpie/host.h"
#include "magpie/members.h"
#include "magpie/members.hpp"
#include "members/walker.h"

namespace magpie {
namespace {

using detail::members::ContainerKind;
using detail::members::Walker;

// Indexed by the numeric value of MemberStatus, so the order must follow the enum: index 8 gives
// "byte-limit". A new status needs its name at the matching place.
constexpr std::array<std::string_view, 12> kStatusNames = {
    "ok",           "encrypted",   "link",        "special",         "truncated", "size-mismatch",
    "depth-limit",  "ratio-limit", "byte-limit",  "member-limit",    "temp-file-limit", "unreadable",
};

// Shared by the path, buffer and handle entry points. The handle is borrowed: it is rewound after
// a completed walk but never closed here. With no handle, a failed identification or a max_depth
// of 0, nothing is walked and the summary carries only the identification.
WalkSummary run(HIOFILE handle, const Identification& input, std::string_view name, const MemberCallback& callback,
                const MemberOptions& options, const Walker::RawOpener& raw) {
    WalkSummary summary;
    summary.input = input;
    if (!handle || !input.ok() || options.max_depth == 0) return summary;
    try {
        Walker walker(options, callback);
        // The input itself is the outermost parent, so its direct members have depth 1. With
        // max_depth 1 they are still delivered, but a whole container among them gets kDepthLimit
        // and is not opened. The compressed reader also takes its name from the back of this list,
        // which must not be empty.
        walker.parents().push_back(std::string(name));
        const ContainerKind kind = detail::members::container_kind(handle, input);
        walker.walk(handle, kind, raw);
        handle->seek(handle, 0, 0);
        // The totals are copied only once the walk has returned; after an exception they keep
        // their initial values and only stopped is set.
        summary.members = walker.delivered();
        summary.bytes = walker.bytes();
        summary.stopped = walker.stopped();
    } catch (...) {
        // Memory ran out somewhere the readers do not catch it: the walk of
        // this input ends, the caller goes on.
        summary.stopped = true;
    }
    return summary;
}

}  // namespace

std::string_view member_status_name(MemberStatus status) {
    // Values outside the table, which a cast can produce, fall through to "unknown" instead of
    // indexing past its end.
    const auto i = static_cast<size_t>(status);
    return i < kStatusNames.size() ? kStatusNames[i] : std::string_view("unknown");
}

WalkSummary walk_members_path(const std::string& path, const MemberCallback& callback, const MemberOptions& options) {
    return walk_members_path(path, identify_path(path, options.identify), callback, options);
}

WalkSummary walk_members_path(const std::string& path, const Identification& input, const MemberCallback& callback,
                              const MemberOptions& options) {
    WalkSummary summary;
    summary.input = input;
    if (!summary.input.ok()) return summary;
    HIOFILE h = nullptr;
    // The failure is recorded in the summary's copy of the identification; the caller's input
    // stays as it was.
    if (IOOpen(&h, IOTYPE_PATH, path.c_str(), 1) != 0 || !h) {
        summary.input.outcome = Outcome::kUnreadable;
        summary.input.error = "cannot be opened";
        return summary;
    }
    // The opener makes a second, plain handle on the same path. Only the storage walk calls it,
    // and that walk then owns the handle; a null result is reported there as kUnreadable.
    summary = run(h, summary.input, path, callback, options, [&path]() -> HIOFILE {
        HIOFILE plain = nullptr;
        return detail::open_file_stream(path.c_str(), &plain) == 0 ? plain : nullptr;
    });
    // Exceptions from the walk end inside run, so the handle is closed after an aborted walk too.
    h->close(h);
    return summary;
}

WalkSummary walk_members_buffer(const void* data, std::size_t size, std::string_view name,
                                const MemberCallback& callback, const MemberOptions& options) {
    return walk_members_buffer(data, size, name, identify_buffer(data, size, name, options.identify), callback,
                               options);
}

WalkSummary walk_members_buffer(const void* data, std::size_t size, std::string_view name,
                                const Identification& input, const MemberCallback& callback,
                                const MemberOptions& options) {
    WalkSummary summary;
    // A string_view need not end in a null byte, while the spec takes a C string. The copy is
    // declared before the handle so that it outlives it.
    const std::string name_copy(name);
    summary.input = input;
    IOMEMSPEC spec{data, size, name_copy.empty() ? nullptr : name_copy.c_str()};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return summary;
    // The lambda captures by reference, which holds because run calls it only before returning.
    summary = run(h, summary.input, name, callback, options, [&]() -> HIOFILE {
        HIOFILE plain = nullptr;
        return detail::open_memory_stream(data, size, nullptr, &plain) == 0 ? plain : nullptr;
    });
    h->close(h);
    return summary;
}

WalkSummary walk_members_handle(HIOFILE handle, const Identification& input, std::string_view name,
                                const MemberCallback& callback, const MemberOptions& options) {
    // A caller's storage handle has no plain byte view to read the sectors
    // from: its embedded objects are not listed.
    return run(handle, input, name, callback, options, nullptr);
}

}  // namespace magpie

extern "C" {

// The values come from a default MemberOptions, so C and C++ callers start from the same limits.
// Fields not set below stay zero, and a null temp_dir later leaves the option's own default in
// place.
void magpie_member_limits_init(MAGPIE_MEMBER_LIMITS* limits) {
    if (!limits) return;
    const magpie::MemberOptions d;
    *limits = MAGPIE_MEMBER_LIMITS{};
    limits->max_depth = d.max_depth;
    limits->max_temp_files = d.max_temp_files;
    limits->max_members = d.max_members;
    limits->max_bytes = d.max_bytes;
    limits->max_ratio = d.max_ratio;
    limits->ratio_grace = d.ratio_grace;
    limits->memory_cap = d.memory_cap;
    limits->flags = FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT;
}

// Returns the status of the input's identification, not whether the walk was cut short. spec is a
// path string or an IOMEMSPEC, according to specType.
uint16_t magpie_walk_members(uint32_t specType, const void* spec, const MAGPIE_MEMBER_LIMITS* limits,
                             MAGPIE_MEMBER_CALLBACK callback, void* user, uint16_t* input_id) {
    if (input_id) *input_id = FI_UNKNOWN;
    if (!spec || (specType != IOTYPE_PATH && specType != IOTYPE_MEMORY)) return FISTATUS_FAILED;
    try {
        magpie::MemberOptions options;
        // Numbers are taken literally, zero included: a zeroed struct has max_depth 0 and walks
        // nothing, whereas a null limits pointer means the defaults.
        if (limits) {
            options.max_depth = limits->max_depth;
            options.max_temp_files = limits->max_temp_files;
            options.max_members = limits->max_members;
            options.max_bytes = limits->max_bytes;
            options.max_ratio = limits->max_ratio;
            options.ratio_grace = limits->ratio_grace;
            options.memory_cap = limits->memory_cap;
            if (limits->temp_dir) options.temp_dir = limits->temp_dir;
            // FIFLAG_ALLOW_TEXT counts only when FIFLAG_DECIDE_TEXT is set. Without the latter,
            // text fallback stays on; with it alone, fallback is off.
            options.identify.text_fallback = (limits->flags & FIFLAG_DECIDE_TEXT) ? (limits->flags & FIFLAG_ALLOW_TEXT) != 0
                                                                                  : true;
        }
        // Without a callback the walk still runs to its end. The pointers in the C record refer to
        // locals and to the current member, so a callback must copy whatever it keeps.
        const magpie::MemberCallback each = [&](const magpie::Member& m) {
            if (!callback) return true;
            std::vector<const char*> parents;
            for (const std::string& p : m.record.parents) parents.push_back(p.c_str());
            const std::string_view status = magpie::member_status_name(m.record.status);
            const std::string status_text(status);
            MAGPIE_MEMBER c{};
            c.parents = parents.data();
            c.parent_count = static_cast<uint32_t>(parents.size());
            c.depth = m.record.depth;
            c.name = m.record.name.c_str();
            c.size = m.record.size;
            c.size_known = m.record.size_known;
            c.status = static_cast<uint32_t>(m.record.status);
            c.status_name = status_text.c_str();
            c.type_id = m.id.id;
            c.id_status = m.id.status();
            c.damaged = m.id.damaged;
            c.rest = m.record.rest;
            // The C convention is the reverse of the C++ one: 0 goes on, anything else stops the
            // walk.
            return callback(&c, user) == 0;
        };
        magpie::WalkSummary s;
        if (specType == IOTYPE_PATH) {
            s = magpie::walk_members_path(static_cast<const char*>(spec), each, options);
        } else {
            const auto* m = static_cast<const IOMEMSPEC*>(spec);
            s = magpie::walk_members_buffer(m->data, m->size, m->name ? m->name : "", each, options);
        }
        if (input_id) *input_id = s.input.id;
        return s.input.status();
    } catch (...) {
        // Exceptions must not cross the C boundary, so they become a plain failure status.
        return FISTATUS_FAILED;
    }
}

}  // extern "C"
