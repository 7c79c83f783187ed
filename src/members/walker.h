// The member walk: budgets, the identification of each member, and the
// descent into members that are containers. Each container kind has a
// reader (containers.h) that hands its members to the Walker one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "magpie/members.hpp"
#include "members/content.h"

namespace magpie::detail::members {

// The container readers there are; kNone for everything that is not opened.
enum class ContainerKind : uint8_t { kNone, kZip, kArchive, kCompressed, kCabinet, kStorage, kMail, kMailbox };

// Which reader opens the stream, from its identification and first bytes.
ContainerKind container_kind(HIOFILE stream, const Identification& id);

class Walker {
public:
    Walker(const MemberOptions& options, const MemberCallback& callback);

    // Opens a plain byte stream over the container's bytes (a storage's
    // handle reads as zeros; its reader needs the sectors), or null.
    using RawOpener = std::function<HIOFILE()>;

    // Walks the container in stream, of the given kind, whose path is
    // parents(); the first call names the top-level input.
    void walk(HIOFILE stream, ContainerKind kind, const RawOpener& raw);

    // True once a budget or the callback has ended the walk of the input:
    // readers stop at once.
    bool stopped() const { return stopped_; }

    // What a reader knows of a member before its bytes are read.
    struct Entry {
        std::string name;
        uint64_t declared_size = 0;
        bool size_known = false;
    };

    // Reads the member's bytes from source within the budgets, identifies
    // them, reports the member and descends into it when it is a container.
    // Answers the member's status.
    MemberStatus member(const Entry& entry, MemberSource& source);
    // The same for bytes the reader has gathered itself (encrypted mail
    // parts, attached messages): size is the member's length, of which
    // content may hold only the head (status then says why).
    void member(const Entry& entry, Content content, MemberStatus status, uint64_t size);
    // A member reported without reading it (links, devices, encrypted
    // members): identified from its name alone.
    void report(const Entry& entry, MemberStatus status);
    // A member that is a storage inside the compound file being walked,
    // identified through its own storage handle. True when the reader is to
    // walk its insides (between enter and leave); false at the depth limit
    // (the member says so) or when the walk has ended.
    bool storage_member(const Entry& entry, HIOFILE storage);
    // A member already identified as id whose insides the reader walks
    // itself (a compressed archive streamed through its filter); true when
    // it is to, as for storage_member.
    bool container_member(const Entry& entry, const Identification& id);
    void enter(const std::string& name) { parents_.push_back(name); }
    void leave() { parents_.pop_back(); }
    // The rest of the current container could not be walked (status says why).
    void rest(MemberStatus status);

    // Whether one more member may be reported; reports the member budget's
    // end (once) when not.
    bool admit();

    const MemberOptions& options() const { return options_; }
    TempFiles& temps() { return temps_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t delivered() const { return delivered_; }
    // Counts bytes a reader decompressed outside a member's own reading
    // (skipped data); false when that ends the byte budget.
    bool charge(uint64_t n);
    std::vector<std::string>& parents() { return parents_; }

private:
    // Reads the member into content (its head only when that suffices or no
    // more can be kept); total gets the bytes read.
    MemberStatus gather(const Entry& entry, MemberSource& source, Content& content, uint64_t& total);
    MemberStatus finish(const Entry& entry, Content& content, MemberStatus status, uint64_t size, bool size_known);
    // The record of a member of the current container.
    MemberRecord record(const Entry& entry, MemberStatus status) const;
    void deliver(MemberRecord record, const Identification& id);
    Identification identify(HIOFILE h);
    void descend(HIOFILE stream, ContainerKind kind, const std::string& name, const RawOpener& raw);

    const MemberOptions& options_;
    const MemberCallback& callback_;
    TempFiles temps_;
    std::vector<std::string> parents_;
    uint64_t bytes_ = 0;
    uint64_t delivered_ = 0;
    uint64_t admitted_ = 0;
    bool stopped_ = false;
};

}  // namespace magpie::detail::members
