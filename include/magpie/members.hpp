// magpie — the member walk.
//
// Opens an input that is a container (ZIP archives, tar and the other
// archives libarchive reads, single compressed streams, cabinets, compound
// files with embedded objects, mail messages and mailboxes) and identifies
// every member with the same driver a top-level input goes through, then
// descends into members that are containers themselves. Every walk stays
// within budgets (depth, members, bytes decompressed, compression ratio,
// memory, temporary files); a budget that is reached gives that member, or
// the rest of the input, a status, never a failure.
//
// Member names are data: nothing is ever written or opened under a member's
// name, and links, devices and names such as "../../etc/passwd" are reported
// as they stand.
//
//     magpie::walk_members_path("bundle.tar.gz", [](const magpie::Member& m) {
//         std::printf("%s: %s\n", m.record.name.c_str(), m.id.name().data());
//         return true;  // false stops the walk
//     });
#ifndef MAGPIE_MEMBERS_HPP
#define MAGPIE_MEMBERS_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "magpie/magpie.hpp"

namespace magpie {

// What happened to one member. Everything but kOk still carries whatever
// identification the readable bytes allowed.
enum class MemberStatus : uint8_t {
    kOk,
    kEncrypted,     // the content needs a key; identified from what is readable without it
    kLink,          // a symbolic or hard link: reported, not followed
    kSpecial,       // a device, FIFO or socket entry: reported, not read
    kTruncated,     // the data ended early or failed to decode; identified from what was read
    kSizeMismatch,  // the data is longer than its header claims; identified from the claimed length
    kDepthLimit,    // a container at the depth limit: identified, not opened
    kRatioLimit,    // decompression stopped at the ratio budget; identified from the bytes so far
    kByteLimit,     // the input's decompressed-byte budget ran out here
    kMemberLimit,   // the input's member budget ran out here
    kTempFileLimit, // too large for memory and no temporary file allowed: identified from its first bytes
    kUnreadable,    // the container could not be read past this point
};

// The status as the command and JSON write it ("ok", "encrypted", ...).
MAGPIE_API std::string_view member_status_name(MemberStatus status);

// Budgets of one walk; each is checked before the work it bounds.
struct MemberOptions {
    unsigned max_depth = 8;                            // containers nested deeper are not opened
    uint64_t max_members = 100'000;                    // per top-level input
    uint64_t max_bytes = uint64_t{4} << 30;            // decompressed per top-level input
    uint64_t max_ratio = 1'000;                        // decompressed to compressed, per member ...
    uint64_t ratio_grace = uint64_t{1} << 20;          // ... beyond its first bytes
    uint64_t memory_cap = uint64_t{64} << 20;          // members up to this are identified from memory
    unsigned max_temp_files = 4;                       // spilled members open at once (0: none)
    std::string temp_dir;                              // for spilled members; empty: $TMPDIR or /tmp
    IdentifyOptions identify;
};

// Where a member sits and what became of it.
struct MemberRecord {
    // The paths of its parents, outermost first: the top-level input's name
    // as the caller gave it, then each enclosing member's name.
    std::vector<std::string> parents;
    std::string name;      // its name inside its parent, as stored (empty for a "rest" record)
    unsigned depth = 1;    // 1 for a member of the top-level input
    uint64_t size = 0;     // bytes of content (as far as read when not kOk)
    bool size_known = true;
    MemberStatus status = MemberStatus::kOk;
    // A record that stands for the rest of its parent, not walked because a
    // budget ran out (status says which) or the container broke off.
    bool rest = false;
};

struct Member {
    MemberRecord record;
    Identification id;
};

// Called once per member, parents before their members; answering false
// stops the walk.
using MemberCallback = std::function<bool(const Member&)>;

struct WalkSummary {
    Identification input;    // the top-level input's own identification
    uint64_t members = 0;    // records delivered
    uint64_t bytes = 0;      // bytes decompressed
    bool stopped = false;    // a budget or the callback ended the walk early
};

// Walks the file at path. The top-level input is identified as identify_path
// would; input.outcome tells when it could not be read.
MAGPIE_API WalkSummary walk_members_path(const std::string& path, const MemberCallback& callback,
                                         const MemberOptions& options = {});
// The same for a file already identified as input (as the command does
// after its own identification, so the file is not identified twice).
MAGPIE_API WalkSummary walk_members_path(const std::string& path, const Identification& input,
                                         const MemberCallback& callback, const MemberOptions& options = {});
// Walks bytes in memory; name (may be empty) is the name they came under.
MAGPIE_API WalkSummary walk_members_buffer(const void* data, std::size_t size, std::string_view name,
                                           const MemberCallback& callback, const MemberOptions& options = {});
// The same for bytes already identified as input.
MAGPIE_API WalkSummary walk_members_buffer(const void* data, std::size_t size, std::string_view name,
                                           const Identification& input, const MemberCallback& callback,
                                           const MemberOptions& options = {});
// Walks an input already identified as input (as the command does after its
// own identification, so the input is not identified twice). The stream
// stays the caller's.
MAGPIE_API WalkSummary walk_members_handle(HIOFILE handle, const Identification& input, std::string_view name,
                                           const MemberCallback& callback, const MemberOptions& options = {});

}  // namespace magpie

#endif  // MAGPIE_MEMBERS_HPP
