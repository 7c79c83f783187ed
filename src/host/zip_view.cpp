// ZIP archive views and member handles over the archive reader
// (host/zip_archive.h).
//
// The reader positions the parent before every read, so other readers of
// the parent (the probe) may move it freely in between.
//
// Members are looked up by walking the directory, which an identification's
// dozen lookups cost less than sorting it; a caller that goes on asking gets
// a sorted index of lower-cased names, built once (one copy of the names and
// one sort), after which every lookup (files and folder prefixes alike) is a
// binary search.
// A member handle starts decoding only when it is first read, so tests that
// only ask whether a member exists inflate nothing, and members that cannot
// be decoded (encrypted, unknown methods) still exist.
#include "host/zip_view.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/stream.h"
#include "host/zip_archive.h"
#include "host/stream_position.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace magpie::detail {
namespace {

// --- the archive, shared by the view and its members -----------------------------

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

struct Archive {
    ZipSource source;
    ZipDirectory directory;
    bool recovered = false;
    // The directory's names folded, at the offsets of the names themselves,
    // and the members sorted by them (then in directory order).
    std::string folded_names;
    std::vector<uint32_t> by_name;
    bool indexed = false;
    bool exact_case = false;

    uint64_t count() const { return directory.size(); }

    const char* name(uint64_t i) const { return directory.name(i); }
    const ZipEntry& entry(uint64_t i) const { return directory.entries[i]; }
    std::string_view folded_name(uint32_t i) const {
        return {folded_names.data() + entry(i).name_at, entry(i).name_length};
    }

    bool build_index() {
        if (indexed) return true;
        const uint64_t n = count();  // at most the member-count bound: fits 32 bits
        try {
            folded_names.assign(directory.names.get(), directory.names_size);
            by_name.resize(n);
        } catch (const std::bad_alloc&) {
            folded_names.clear();
            by_name.clear();
            return false;
        }
        for (char& c : folded_names) c = fold(c);
        for (uint64_t i = 0; i < n; ++i) by_name[i] = static_cast<uint32_t>(i);
        std::stable_sort(by_name.begin(), by_name.end(),
                         [this](uint32_t a, uint32_t b) { return folded_name(a) < folded_name(b); });
        indexed = true;
        return true;
    }

    // The first member, in the index, whose folded name is not below key.
    std::vector<uint32_t>::const_iterator lower_bound(std::string_view key) const {
        return std::lower_bound(by_name.begin(), by_name.end(), key,
                                [this](uint32_t i, std::string_view k) { return folded_name(i) < k; });
    }

    // Up to this many members are looked up by walking the directory: an
    // identification asks for a dozen names, which costs less than sorting.
    static constexpr uint64_t kWalkedDirectory = 64;
    // In a larger directory the first lookups walk it too, since sorting
    // its names costs as much as dozens of walks; only a caller that goes
    // on asking (a member walk by name) pays for the index.
    static constexpr uint32_t kWalkedLookups = 32;
    uint32_t lookups = 0;

    bool walked() { return count() <= kWalkedDirectory || (!indexed && lookups++ < kWalkedLookups); }

    static bool same_folded(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (fold(a[i]) != fold(b[i])) return false;
        return true;
    }

    // The names' lengths side by side, so that a walk passes over the
    // members of other lengths eight at a time. Most lookups of an
    // identification name no member, and each such walk reads the whole
    // directory: a larger directory gets them at its first walk that finds
    // nothing. A length is capped below any path looked up, which a member
    // record holds.
    static constexpr uint16_t kLongName = 0xFFFF;
    std::vector<uint16_t> lengths;
    bool lengths_built = false;

    void build_lengths() {
        try {
            lengths.resize(count());
        } catch (const std::bad_alloc&) {
            lengths.clear();
            return;  // walks go on without them
        }
        for (uint64_t i = 0; i < lengths.size(); ++i)
            lengths[i] = static_cast<uint16_t>(std::min<uint32_t>(entry(i).name_length, kLongName));
        lengths_built = true;
    }

    // The first members of [from, from + 8) whose names have the length.
    uint32_t same_lengths(uint64_t from, uint16_t length) const {
#if defined(__SSE2__)
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths.data() + from));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, _mm_set1_epi16(static_cast<short>(length)))));
#else
        uint32_t mask = 0;
        for (uint64_t k = 0; k < 8; ++k)
            if (lengths[from + k] == length) mask |= 3u << (2 * k);
        return mask;
#endif
    }

    // The first member (in directory order) whose name is path, walking the
    // directory.
    int64_t walk_for(std::string_view path) {
        const uint64_t n = count();
        if (!lengths_built || path.size() >= kLongName) {
            for (uint64_t i = 0; i < n; ++i)
                if (same_folded(directory.name_view(i), path)) return static_cast<int64_t>(i);
            if (n > kWalkedDirectory && !lengths_built) build_lengths();
            return -1;
        }
        const auto length = static_cast<uint16_t>(path.size());
        uint64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            // Two mask bits for each member of the length.
            for (uint32_t mask = same_lengths(i, length); mask != 0; mask &= mask - 1, mask &= mask - 1) {
                const uint64_t k = i + static_cast<uint64_t>(__builtin_ctz(mask)) / 2;
                if (same_folded(directory.name_view(k), path)) return static_cast<int64_t>(k);
            }
        }
        for (; i < n; ++i)
            if (lengths[i] == length && same_folded(directory.name_view(i), path)) return static_cast<int64_t>(i);
        return -1;
    }

    // The first member (in directory order) whose name is path, or -1.
    int64_t find(std::string_view path) {
        if (!exact_case && walked()) return walk_for(path);
        if (exact_case) {
            for (uint64_t i = 0, n = count(); i < n; ++i) {
                const char* member = name(i);
                if (member && path == member) return static_cast<int64_t>(i);
            }
            return -1;
        }
        if (!build_index()) return -1;
        const std::string key = folded(path);
        const auto it = lower_bound(key);
        if (it == by_name.end() || folded_name(*it) != key) return -1;
        return static_cast<int64_t>(*it);
    }

    // True when some member lies under the folder prefix (which ends in "/").
    bool has_under(std::string_view prefix) {
        if (!exact_case && walked()) {
            for (uint64_t i = 0, n = count(); i < n; ++i) {
                const std::string_view name = directory.name_view(i);
                if (name.size() >= prefix.size() && same_folded(name.substr(0, prefix.size()), prefix))
                    return true;
            }
            return false;
        }
        if (exact_case) {
            for (uint64_t i = 0, n = count(); i < n; ++i) {
                const char* member = name(i);
                if (member && std::string_view(member).starts_with(prefix)) return true;
            }
            return false;
        }
        if (!build_index()) return false;
        const std::string key = folded(prefix);
        const auto it = lower_bound(key);
        return it != by_name.end() && folded_name(*it).starts_with(key);
    }
};

// --- the view -------------------------------------------------------------------

struct ZipView : MagpieStream {
    HIOFILE parent = nullptr;
    std::shared_ptr<Archive> archive;
};

int32_t view_close(HIOFILE h);

ZipView* as_view(HIOFILE h) { return (h && h->close == view_close) ? static_cast<ZipView*>(h) : nullptr; }

int32_t view_close(HIOFILE h) {
    delete static_cast<ZipView*>(h);
    return 0;
}

// The view is a directory, not a byte stream: reading and positioning it
// are not offered.
int32_t view_read(HIOFILE, void*, uint32_t, uint32_t* count) {
    if (count) *count = 0;
    return IOERR_UNSUPPORTED;
}
int32_t view_write(HIOFILE, const void*, uint32_t, uint32_t* count) {
    if (count) *count = 0;
    return IOERR_UNSUPPORTED;
}
int32_t view_seek(HIOFILE, uint16_t, int32_t) { return IOERR_UNSUPPORTED; }
int32_t view_tell(HIOFILE, uint32_t*) { return IOERR_UNSUPPORTED; }

int32_t view_info(HIOFILE h, uint32_t query, void* buffer) {
    ZipView* v = static_cast<ZipView*>(h);
    // The view answers to the archive's file name, as the parent does.
    if (query == IOINFO_NAME || query == IOINFO_NAME_FORM) return v->parent->info(v->parent, query, buffer);
    return IOERR_UNSUPPORTED;
}

int32_t view_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode);

// --- members -------------------------------------------------------------------

struct ZipMember : MagpieStream {
    std::shared_ptr<Archive> archive;
    int64_t index = -1;        // -1: a folder with no entry of its own (no bytes)
    std::unique_ptr<ZipDecoder> decoder;
    int64_t size = 0;          // as the central directory gives it
    int64_t pos = 0;           // where the next read starts
    int64_t inflated = 0;      // bytes already taken from the decoder
    bool failed = false;       // the member could not be decoded from its start
    char name[260] = {};

    void close_decoder() {
        decoder.reset();
        inflated = 0;
    }

    // Brings the decoder to pos: starts it again for a backward move (unless
    // the member is held inflated whole), decodes and drops the bytes in
    // between for a forward one.
    bool reach(int64_t target) {
        if (failed) return false;
        if (decoder && inflated > target) {
            if (decoder->rewind(static_cast<uint64_t>(target))) inflated = target;
            else close_decoder();
        }
        if (!decoder) {
            decoder.reset(new (std::nothrow) ZipDecoder(archive->source, archive->entry(static_cast<uint64_t>(index))));
            if (!decoder) return false;
        }
        char scratch[8192];
        while (inflated < target) {
            const int64_t n = decoder->read(scratch, static_cast<uint64_t>(std::min<int64_t>(target - inflated, sizeof scratch)));
            if (n < 0 && inflated == 0) failed = true;
            if (n <= 0) return n == 0;  // the member ended before the target: nothing more to read
            inflated += n;
        }
        return true;
    }
};

int32_t member_close(HIOFILE h) {
    delete static_cast<ZipMember*>(h);
    return 0;
}

int32_t member_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    auto* m = static_cast<ZipMember*>(h);
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    const int64_t end = kZipMemberReadLimit;
    if (m->index < 0 || m->pos >= end || size == 0) return 0;
    if (!m->reach(m->pos)) return IOERR_READ;
    if (m->inflated < m->pos) return 0;  // positioned past the member's end
    const uint64_t want = std::min<int64_t>(size, end - m->pos);
    uint64_t done = 0;
    while (done < want) {
        const int64_t n = m->decoder->read(static_cast<char*>(buffer) + done, want - done);
        if (n < 0) {
            if (done == 0) return IOERR_READ;
            break;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    m->inflated += static_cast<int64_t>(done);
    m->pos += static_cast<int64_t>(done);
    *count = static_cast<uint32_t>(done);
    return 0;
}

// Positioning only records the target; the next read gets there. A seek to
// the end of a huge member therefore inflates nothing.
int32_t member_seek_to(ZipMember* m, uint16_t whence, int64_t offset) {
    return seek_position(m->pos, m->size, whence, offset);
}

int32_t member_seek(HIOFILE h, uint16_t whence, int32_t offset) {
    return member_seek_to(static_cast<ZipMember*>(h), whence, offset);
}
int32_t member_seek64(HIOFILE h, uint16_t whence, int64_t offset) {
    return member_seek_to(static_cast<ZipMember*>(h), whence, offset);
}
int32_t member_tell(HIOFILE h, uint32_t* position) { return tell_position(static_cast<ZipMember*>(h)->pos, position); }
int32_t member_tell64(HIOFILE h, int64_t* position) { return tell_position(static_cast<ZipMember*>(h)->pos, position); }

int32_t member_info(HIOFILE h, uint32_t query, void* buffer) {
    auto* m = static_cast<ZipMember*>(h);
    return plain_stream_info(m->name, query, buffer);
}

// The member's file name for info query 3: the last path component.
void set_member_name(ZipMember* m, std::string_view path) {
    std::string_view base = path;
    if (base.ends_with('/')) base.remove_suffix(1);
    const size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    const size_t n = std::min(base.size(), sizeof m->name - 1);
    std::memcpy(m->name, base.data(), n);
    m->name[n] = 0;
}

// A member handle for directory entry index (-1: a folder no entry names).
int32_t make_member(ZipView* view, int64_t index, std::string_view path, HIOFILE* out) {
    Archive& archive = *view->archive;
    auto* m = new (std::nothrow) ZipMember;
    if (!m) return IOERR_NOMEMORY;
    m->close = member_close;
    m->read = member_read;
    m->write = refuse_write;
    m->seek = member_seek;
    m->tell = member_tell;
    m->info = member_info;
    m->open = plain_stream_open;  // a member may itself be an archive
    m->seek64 = member_seek64;
    m->tell64 = member_tell64;
    m->archive = view->archive;
    m->index = index;
    if (index >= 0) {
        const uint64_t size = archive.entry(static_cast<uint64_t>(index)).size;
        m->size = size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
    }
    set_member_name(m, path);
    *out = m;
    return 0;
}

int32_t open_member(ZipView* view, const IOOPENREC& rec, HIOFILE* out) {
    const size_t length = strnlen(rec.name, sizeof rec.name);
    if (length == 0 || length == sizeof rec.name) return IOERR_BADPARAM;
    const std::string_view path(rec.name, length);
    const int64_t index = view->archive->find(path);
    const bool folder = path.ends_with('/');
    if (index < 0 && !(folder && view->archive->has_under(path))) return IOERR_NOFILE;
    return make_member(view, index, path, out);
}

int32_t view_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    (void)mode;
    if (!out) return IOERR_BADPARAM;
    if (kind != IOOPEN_ZIP_MEMBER) return IOERR_UNSUPPORTED;
    *out = nullptr;
    if (!record) return IOERR_BADPARAM;
    const auto& rec = *static_cast<const IOOPENREC*>(record);
    ZipView* view = as_view(rec.parent);
    if (!view) return IOERR_BADPARAM;
    return open_member(view, rec, out);
}

}  // namespace

int32_t open_zip_view(HIOFILE parent, HIOFILE* out) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!parent) return IOERR_BADPARAM;

    // One allocation for the archive and its count; running out of memory
    // for it is an answer, never an exception out of the open operation.
    std::shared_ptr<Archive> archive;
    try {
        archive = std::make_shared<Archive>();
    } catch (const std::bad_alloc&) {
        return IOERR_NOMEMORY;
    }
    if (!archive->source.open(parent)) return IOERR_BADFORMAT;
    const ZipOpen opened = read_zip_directory(archive->source, archive->directory);
    if (opened == ZipOpen::kRefused) return IOERR_BADFORMAT;
    archive->recovered = opened == ZipOpen::kRecovered;
    auto* view = new (std::nothrow) ZipView;
    if (!view) return IOERR_NOMEMORY;
    view->close = view_close;
    view->read = view_read;
    view->write = view_write;
    view->seek = view_seek;
    view->tell = view_tell;
    view->info = view_info;
    view->open = view_open;
    view->seek64 = nullptr;
    view->tell64 = nullptr;
    view->parent = parent;
    view->archive = std::move(archive);
    *out = view;
    return 0;
}

bool is_zip_view(HIOFILE handle) { return as_view(handle) != nullptr; }

int32_t zip_view_set_info(HIOFILE handle, uint32_t item, uint32_t kind, const void* value) {
    ZipView* view = as_view(handle);
    if (!view) return IOERR_BADPARAM;
    if (item != kZipInfoNameMatching || kind != kZipInfoKindDword || !value) return IOERR_UNSUPPORTED;
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    if (v > 1) return IOERR_BADPARAM;
    view->archive->exact_case = v == 1;
    return 0;
}

uint64_t zip_view_member_count(HIOFILE handle) {
    ZipView* view = as_view(handle);
    return view ? view->archive->count() : 0;
}

bool zip_view_recovered(HIOFILE handle) {
    ZipView* view = as_view(handle);
    return view && view->archive->recovered;
}

int32_t open_zip_view_member(HIOFILE handle, uint64_t index, HIOFILE* out) {
    ZipView* view = as_view(handle);
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!view || index >= view->archive->count()) return IOERR_NOFILE;
    return make_member(view, static_cast<int64_t>(index), zip_view_member_name(handle, index), out);
}

const char* zip_view_member_name(HIOFILE handle, uint64_t index) {
    ZipView* view = as_view(handle);
    if (!view || index >= view->archive->count()) return nullptr;
    return view->archive->name(index);
}

}  // namespace magpie::detail
