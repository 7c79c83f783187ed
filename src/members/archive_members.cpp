// Archives and compressed streams through libarchive.
#include <array>
#include <string>
#include <vector>
#include <string_view>

#include "members/archive_reader.h"
#include "magpie/host.h"
#include "members/containers.h"

namespace magpie::detail::members {
namespace {

bool is_directory(archive_entry* e) { return archive_entry_filetype(e) == AE_IFDIR; }
bool is_link(archive_entry* e) { return archive_entry_hardlink(e) != nullptr || archive_entry_filetype(e) == AE_IFLNK; }
// A regular file, or an entry whose format has no file types (ar, WARC, raw).
bool is_regular(archive_entry* e) {
    const auto t = archive_entry_filetype(e);
    return t == AE_IFREG || t == 0;
}

// libarchive's readers bound each entry's data by its header themselves, and
// for some formats (xar, WARC) the size an entry carries is not its data's:
// the walk takes the data as libarchive delivers it.
Walker::Entry entry_of(archive_entry* e, std::string name) {
    Walker::Entry entry;
    entry.name = std::move(name);
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
        entry.declared_size = static_cast<uint64_t>(archive_entry_size(e));
    return entry;
}

// One member through libarchive; false when the container's walk must end
// (the member was left partway in data that cannot be skipped cheaply).
bool archive_member(Walker& walker, ArchiveReader& reader, const Walker::Entry& entry) {
    ArchiveReader::Data data(reader);
    const MemberStatus status = walker.member(entry, data);
    if (data.at_end() || walker.stopped() || !reader.skipping_decompresses()) return true;
    // A member that broke off leaves the reader to say whether the archive
    // goes on.
    if (status == MemberStatus::kTruncated) return true;
    // Skipping the rest would decompress it with no budget watching.
    walker.rest(status);
    return false;
}

// The name a compressed stream's content goes under: the name a gzip header
// carries, else the outer name without its compression suffix.
struct Suffix {
    std::string_view outer, inner;
};
constexpr Suffix kSuffixes[] = {
    {".tgz", ".tar"}, {".taz", ".tar"}, {".tbz", ".tar"}, {".tbz2", ".tar"}, {".txz", ".tar"}, {".tzst", ".tar"},
    {".tlz", ".tar"}, {".gz", ""},      {".bz2", ""},     {".xz", ""},       {".lzma", ""},    {".zst", ""},
    {".lz4", ""},     {".z", ""},       {".lz", ""},      {".zstd", ""},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string gzip_stored_name(HIOFILE stream) {
    unsigned char head[10 + 2 + 256] = {};
    uint32_t got = 0;
    if (stream->seek(stream, 0, 0) != 0 || stream->read(stream, head, sizeof head, &got) != 0) got = 0;
    stream->seek(stream, 0, 0);
    constexpr unsigned char kExtra = 4, kName = 8;
    if (got < 11 || head[0] != 0x1F || head[1] != 0x8B || !(head[3] & kName)) return {};
    size_t at = 10;
    if (head[3] & kExtra) at += 2 + (head[10] | head[11] << 8);
    std::string name;
    for (; at < got && head[at]; ++at) name += static_cast<char>(head[at]);
    if (at >= got) return {};  // not terminated within the bytes looked at
    return base_name(name);
}

std::string inner_name(HIOFILE stream, const std::string& outer) {
    if (std::string stored = gzip_stored_name(stream); !stored.empty()) return stored;
    const std::string base = base_name(outer);
    const std::string folded = lower(base);
    for (const Suffix& s : kSuffixes)
        if (folded.size() > s.outer.size() && folded.ends_with(s.outer))
            return base.substr(0, base.size() - s.outer.size()) + std::string(s.inner);
    return base.empty() ? std::string("data") : base + ".data";
}

// The inner archive of a compressed stream, identified from its head and
// walked through the filter; false when the head is not an archive that
// libarchive streams, so the stream is read as one member after all.
bool streamed_archive(Walker& walker, HIOFILE stream, const Walker::Entry& entry, const std::string& head) {
    IOMEMSPEC spec{head.data(), head.size(), nullptr};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return false;
    const Identification id = identify_handle(h, walker.options().identify);
    const ContainerKind kind = container_kind(h, id);
    h->close(h);
    if (kind != ContainerKind::kArchive) return false;
    if (!walker.container_member(entry, id)) return true;
    ArchiveReader inner(stream, ArchiveReader::Formats::kArchives);
    walker.enter(entry.name);
    walk_entries(walker, inner);
    walker.leave();
    return true;
}

}  // namespace

void walk_entries(Walker& walker, ArchiveReader& reader) {
    // An archive whose directory is encrypted (7z and RAR can hide the
    // names too) shows nothing without the key.
    auto broken = [&] { walker.rest(reader.encrypted() ? MemberStatus::kEncrypted : MemberStatus::kUnreadable); };
    if (!reader.opened()) return broken();
    archive_entry* e = nullptr;
    while (!walker.stopped()) {
        const int r = reader.next(&e);
        if (r == 0) return;
        if (r < 0) return broken();
        if (is_directory(e)) continue;
        const Walker::Entry entry = entry_of(e, entry_name(e));
        if (is_link(e)) walker.report(entry, MemberStatus::kLink);
        else if (!is_regular(e)) walker.report(entry, MemberStatus::kSpecial);
        else if (archive_entry_is_data_encrypted(e)) walker.report(entry, MemberStatus::kEncrypted);
        else if (!archive_member(walker, reader, entry)) return;
    }
}

void walk_archive(Walker& walker, HIOFILE stream) {
    ArchiveReader reader(stream, ArchiveReader::Formats::kArchives);
    walk_entries(walker, reader);
}

// A compressed archive larger than the memory cap (a big tar.gz) is not
// spilled whole: its inner archive is reported from its head, then walked
// straight through libarchive's filter, entry by entry.
void walk_compressed(Walker& walker, HIOFILE stream, const std::string& outer_name) {
    Walker::Entry entry;
    entry.name = inner_name(stream, outer_name);  // before libarchive takes the stream's position
    ArchiveReader reader(stream, ArchiveReader::Formats::kCompressed);
    archive_entry* e = nullptr;
    if (!reader.opened() || reader.filters() == 0 || reader.next(&e) != 1)
        return walker.rest(MemberStatus::kUnreadable);
    ArchiveReader::Data data(reader);
    const uint64_t cap = walker.options().memory_cap;
    std::string head;
    std::vector<char> buffer(64 * 1024);
    while (head.size() <= cap) {
        const int64_t n = data.read(buffer.data(), buffer.size());
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<size_t>(n));
    }
    if (head.size() > cap && streamed_archive(walker, stream, entry, head)) return;
    PrefixedSource whole(std::move(head), data);
    walker.member(entry, whole);
}

}  // namespace magpie::detail::members
