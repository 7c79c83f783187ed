#include "members/walker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "magpie/host.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

// Families whose files are opened, by the reader that opens them. Office
// packages, OpenDocument files and the like are ZIP files too, but their
// parts are the document, not members anyone asks for: only the plain ZIP
// families are walked.
struct FamilyKind {
    std::string_view family;
    ContainerKind kind;
};
constexpr FamilyKind kFamilies[] = {
    {"zip", ContainerKind::kZip},         {"tar", ContainerKind::kArchive},
    {"7z", ContainerKind::kArchive},      {"rar", ContainerKind::kArchive},
    {"iso9660", ContainerKind::kArchive}, {"lha", ContainerKind::kArchive},
    {"deb", ContainerKind::kArchive},
    {"rpm", ContainerKind::kArchive},     {"gzip", ContainerKind::kCompressed},
    {"bzip2", ContainerKind::kCompressed}, {"xz", ContainerKind::kCompressed},
    {"lzma", ContainerKind::kCompressed}, {"zstd", ContainerKind::kCompressed},
    {"lz4", ContainerKind::kCompressed},  {"compress", ContainerKind::kCompressed},
    {"lzip", ContainerKind::kCompressed}, {"cab", ContainerKind::kCabinet},
    {"mail", ContainerKind::kMail},
};

// Archive formats without a type ID of their own, known by their first
// bytes; a weak lead (two bytes) only counts for data nothing else claimed.
struct Lead {
    std::string_view bytes;
    ContainerKind kind;
    bool weak = false;
};
constexpr Lead kLeads[] = {
    {"070701", ContainerKind::kArchive},        {"070702", ContainerKind::kArchive},
    {"070707", ContainerKind::kArchive},        {"\xC7\x71", ContainerKind::kArchive, true},
    {"\x71\xC7", ContainerKind::kArchive, true}, {"!<arch>\n", ContainerKind::kArchive},
    {"WARC/1.", ContainerKind::kArchive},       {"From ", ContainerKind::kMailbox},
};

std::string first_bytes(HIOFILE h, uint32_t n) {
    std::string out(n, '\0');
    uint32_t got = 0;
    if (h->seek(h, 0, 0) != 0 || h->read(h, out.data(), n, &got) != 0) got = 0;
    h->seek(h, 0, 0);
    out.resize(std::min(got, n));
    return out;
}

bool is_storage(HIOFILE h) { return h->info(h, IOINFO_IS_STORAGE, nullptr) == 0; }

}  // namespace

ContainerKind container_kind(HIOFILE stream, const Identification& id) {
    if (!id.ok() || id.outcome == Outcome::kEmpty) return ContainerKind::kNone;
    if (is_storage(stream)) return ContainerKind::kStorage;
    const std::string lead = first_bytes(stream, 8);
    // An mbox file starts with its first message's "From " line; whatever
    // else it was taken for, its messages are the members.
    for (const Lead& l : kLeads)
        if (std::string_view(lead).starts_with(l.bytes) && (!l.weak || id.id == kUnidentified)) return l.kind;
    const TypeInfo t = id.type();
    for (const FamilyKind& f : kFamilies)
        if (t.family == f.family) return f.kind;
    return ContainerKind::kNone;
}

Walker::Walker(const MemberOptions& options, const MemberCallback& callback)
    : options_(options), callback_(callback), temps_(options.max_temp_files, options.temp_dir) {}

void Walker::walk(HIOFILE stream, ContainerKind kind, const RawOpener& raw) {
    switch (kind) {
        case ContainerKind::kNone: return;
        case ContainerKind::kZip: return walk_zip(*this, stream);
        case ContainerKind::kArchive: return walk_archive(*this, stream);
        case ContainerKind::kCompressed: return walk_compressed(*this, stream, parents_.back());
        case ContainerKind::kCabinet: return walk_cabinet(*this, stream);
        case ContainerKind::kStorage: return walk_storage(*this, stream, raw);
        case ContainerKind::kMail: return walk_mail(*this, stream, false);
        case ContainerKind::kMailbox: return walk_mail(*this, stream, true);
    }
}

bool Walker::admit() {
    if (stopped_) return false;
    if (admitted_ >= options_.max_members) {
        rest(MemberStatus::kMemberLimit);
        stopped_ = true;
        return false;
    }
    ++admitted_;
    return true;
}

bool Walker::charge(uint64_t n) {
    bytes_ += n;
    if (bytes_ <= options_.max_bytes) return true;
    if (!stopped_) rest(MemberStatus::kByteLimit);
    stopped_ = true;
    return false;
}

void Walker::deliver(MemberRecord record, const Identification& id) {
    if (stopped_) return;
    ++delivered_;
    Member m{std::move(record), id};
    bool go_on = false;
    try {
        go_on = callback_(m);
    } catch (...) {
        go_on = false;  // a callback that throws ends the walk; nothing escapes
    }
    if (!go_on) stopped_ = true;
}

MemberRecord Walker::record(const Entry& entry, MemberStatus status) const {
    MemberRecord r;
    r.parents = parents_;
    r.name = entry.name;
    r.depth = static_cast<unsigned>(parents_.size());
    r.size = entry.declared_size;
    r.size_known = entry.size_known;
    r.status = status;
    return r;
}

void Walker::rest(MemberStatus status) {
    MemberRecord r = record(Entry{}, status);
    r.rest = true;
    deliver(std::move(r), Identification{});
}

Identification Walker::identify(HIOFILE h) { return identify_handle(h, options_.identify); }

void Walker::report(const Entry& entry, MemberStatus status) {
    if (!admit()) return;
    // Nothing of the content is read: the member stays unidentified (an
    // encrypted member's bytes say nothing before they are decrypted).
    deliver(record(entry, status), Identification{});
}

bool Walker::storage_member(const Entry& entry, HIOFILE storage) {
    if (stopped_) return false;
    return container_member(entry, identify(storage));
}

bool Walker::container_member(const Entry& entry, const Identification& id) {
    if (!admit()) return false;
    const bool open = parents_.size() < options_.max_depth;
    deliver(record(entry, open ? MemberStatus::kOk : MemberStatus::kDepthLimit), id);
    return open && !stopped_;
}

namespace {

// Whether a member too large for memory can be judged from its first bytes:
// not when the answer is a container the walk opens or a format whose
// structure is read from anywhere in the file (ZIP packages, storages,
// cabinets), which a head alone misjudges.
bool head_suffices(HIOFILE head, const Identification& id) {
    if (container_kind(head, id) != ContainerKind::kNone) return false;
    const std::string_view c = id.type().container;
    return c != "zip" && c != "compound" && c != "cabinet";
}

constexpr size_t kChunk = 64 * 1024;

}  // namespace

MemberStatus Walker::gather(const Entry& entry, MemberSource& source, Content& content, uint64_t& total) {
    std::vector<uint8_t> buffer(kChunk);
    total = 0;
    bool head_only = false;
    MemberStatus status = MemberStatus::kOk;
    while (true) {
        if (bytes_ >= options_.max_bytes) {
            status = MemberStatus::kByteLimit;
            break;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, options_.max_bytes - bytes_));
        // Past the size the header claims, one byte more is enough to know
        // it lies.
        if (entry.size_known && total >= entry.declared_size) want = 1;
        const int64_t got = source.read(buffer.data(), want);
        if (got < 0) {
            status = MemberStatus::kTruncated;
            break;
        }
        if (got == 0) {
            // Shorter than its header claims: the data broke off.
            if (entry.size_known && total < entry.declared_size) status = MemberStatus::kTruncated;
            break;
        }
        const auto n = static_cast<size_t>(got);
        if (entry.size_known && total + n > entry.declared_size) {
            status = MemberStatus::kSizeMismatch;
            break;
        }
        bytes_ += n;
        total += n;
        const uint64_t packed = source.consumed();
        // A ratio of 0 is taken as 1: no member may inflate at all.
        const uint64_t ratio = options_.max_ratio ? options_.max_ratio : 1;
        if (packed && total > options_.ratio_grace && total / ratio > packed) {
            status = MemberStatus::kRatioLimit;
            break;
        }
        if (head_only) continue;  // drained within the budgets, not kept
        size_t kept = 0;
        if (!content.spilled() && content.size() + n > options_.memory_cap) {
            // The head, up to the cap, may be all the identification needs.
            kept = static_cast<size_t>(options_.memory_cap - content.size());
            content.append(buffer.data(), kept, options_.memory_cap, nullptr);
            HIOFILE head = content.open(entry.name);
            const Identification id = head ? identify(head) : Identification{};
            const bool enough = head && head_suffices(head, id);
            if (head) head->close(head);
            if (enough) {
                head_only = true;
                continue;
            }
        }
        if (!content.append(buffer.data() + kept, n - kept, options_.memory_cap, &temps_)) {
            head_only = true;
            status = MemberStatus::kTempFileLimit;
        }
    }
    return status;
}

MemberStatus Walker::member(const Entry& entry, MemberSource& source) {
    if (!admit()) return MemberStatus::kMemberLimit;
    Content content;
    uint64_t total = 0;
    const MemberStatus status = gather(entry, source, content, total);
    return finish(entry, content, status, total, entry.size_known || status == MemberStatus::kOk);
}

void Walker::member(const Entry& entry, Content content, MemberStatus status, uint64_t size) {
    if (!admit()) return;
    if (!charge(std::max(size, content.size()))) return;
    finish(entry, content, status, std::max(size, content.size()), true);
}

MemberStatus Walker::finish(const Entry& entry, Content& content, MemberStatus status, uint64_t size,
                            bool size_known) {
    HIOFILE h = content.open(entry.name);
    Identification id;
    if (h) id = identify(h);
    else id.outcome = Outcome::kUnreadable, id.error = "cannot open the member's bytes";
    const ContainerKind kind = h ? container_kind(h, id) : ContainerKind::kNone;
    const bool whole = status == MemberStatus::kOk && content.size() == size;
    const bool open = kind != ContainerKind::kNone && whole;
    if (open && parents_.size() >= options_.max_depth) status = MemberStatus::kDepthLimit;

    MemberRecord r = record(entry, status);
    r.size = status == MemberStatus::kSizeMismatch ? entry.declared_size : size;
    r.size_known = size_known;
    deliver(std::move(r), id);

    const bool budget_end = status == MemberStatus::kByteLimit;
    if (open && status == MemberStatus::kOk && !stopped_)
        descend(h, kind, entry.name, [&content] { return content.open_plain(); });
    if (h) h->close(h);
    if (budget_end && !stopped_) {
        rest(MemberStatus::kByteLimit);
        stopped_ = true;
    }
    return status;
}

void Walker::descend(HIOFILE stream, ContainerKind kind, const std::string& name, const RawOpener& raw) {
    parents_.push_back(name);
    walk(stream, kind, raw);
    parents_.pop_back();
}

}  // namespace magpie::detail::members
