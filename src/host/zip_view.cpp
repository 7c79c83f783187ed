// ZIP archive views and member handles on libzip.
//
// libzip reads the parent stream through a zip_source callback, which keeps
// its own position and positions the parent before every read, so other
// readers of the parent (the probe) may move it freely in between.
//
// Members are looked up in a sorted index of lower-cased names, built on the
// first lookup: an archive with tens of thousands of members costs one sort,
// and every later lookup (files and folder prefixes alike) is a binary search.
// A member handle opens the libzip file only when it is first read, so tests
// that only ask whether a member exists inflate nothing, and members that
// libzip cannot decode (encrypted, unknown methods) still exist.
#include "host/zip_view.h"

#include <zip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/stream.h"
#include "host/stream_position.h"

namespace magpie::detail {
namespace {

// --- positioning the parent ---------------------------------------------------

bool parent_uses_64bit(HIOFILE h) {
    return h->info(h, IOINFO_HAS_64BIT, nullptr) == 0 && h->seek64 && h->tell64;
}

bool parent_seek(HIOFILE h, bool wide, uint16_t whence, int64_t offset) {
    if (wide) return h->seek64(h, whence, offset) == 0;
    if (offset < INT32_MIN || offset > INT32_MAX) return false;
    return h->seek(h, whence, static_cast<int32_t>(offset)) == 0;
}

bool parent_size(HIOFILE h, bool wide, int64_t* size) {
    if (!parent_seek(h, wide, 2, 0)) return false;
    if (wide) return h->tell64(h, size) == 0 && *size >= 0;
    uint32_t pos = 0;
    if (h->tell(h, &pos) != 0) return false;
    *size = pos;
    return true;
}

// --- the zip_source over a HIOFILE --------------------------------------------

// libzip reads the central directory entry by entry, in small pieces; a
// read-ahead window keeps that from turning into a seek and a read of the
// parent per field.
constexpr uint32_t kReadAhead = 64 * 1024;

struct SourceState {
    HIOFILE parent = nullptr;
    bool wide = false;
    int64_t size = 0;
    int64_t pos = 0;
    zip_error_t error;
    std::unique_ptr<char[]> window;
    int64_t window_start = 0;
    uint32_t window_length = 0;
    // The end of the parent, read once before libzip opens the archive: the
    // end-of-directory search reads it, libzip then reads the same bytes to
    // find and (for all but huge directories) parse the central directory,
    // and for an archive smaller than this it is the whole archive, so no
    // member read has to go to the parent again.
    std::unique_ptr<char[]> tail;
    int64_t tail_start = 0;
    uint32_t tail_length = 0;
};

// Reads want bytes at offset straight from the parent; the count read, or
// -1 when nothing could be read.
int64_t parent_read(SourceState* s, int64_t offset, char* data, uint64_t want) {
    if (!parent_seek(s->parent, s->wide, 0, offset)) return -1;
    uint64_t done = 0;
    while (done < want) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(want - done, 1u << 30));
        uint32_t got = 0;
        if (s->parent->read(s->parent, data + done, chunk, &got) != 0) {
            if (done == 0) return -1;
            break;
        }
        if (got == 0) break;
        done += std::min(got, chunk);
    }
    return static_cast<int64_t>(done);
}

zip_int64_t source_read(SourceState* s, void* data, zip_uint64_t len) {
    if (s->pos >= s->size || len == 0) return 0;
    const uint64_t want = std::min<uint64_t>(len, static_cast<uint64_t>(s->size - s->pos));
    char* out = static_cast<char*>(data);
    if (s->tail && s->pos >= s->tail_start &&
        s->pos + static_cast<int64_t>(want) <= s->tail_start + s->tail_length) {
        std::memcpy(out, s->tail.get() + (s->pos - s->tail_start), want);
        s->pos += static_cast<int64_t>(want);
        return static_cast<zip_int64_t>(want);
    }
    const bool in_window = s->window && s->pos >= s->window_start &&
                           s->pos + static_cast<int64_t>(want) <= s->window_start + s->window_length;
    if (!in_window && want < kReadAhead / 2) {
        if (!s->window) s->window.reset(new (std::nothrow) char[kReadAhead]);
        const int64_t got = s->window ? parent_read(s, s->pos, s->window.get(), kReadAhead) : -1;
        s->window_start = s->pos;
        s->window_length = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    if (s->window && s->pos >= s->window_start && s->pos < s->window_start + s->window_length) {
        const uint64_t n = std::min<uint64_t>(want, s->window_start + s->window_length - s->pos);
        std::memcpy(out, s->window.get() + (s->pos - s->window_start), n);
        s->pos += static_cast<int64_t>(n);
        return static_cast<zip_int64_t>(n);
    }
    const int64_t got = parent_read(s, s->pos, out, want);
    if (got < 0) {
        zip_error_set(&s->error, ZIP_ER_READ, 0);
        return -1;
    }
    s->pos += got;
    return got;
}

zip_int64_t source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<SourceState*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return source_read(s, data, len);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(s->size);
            st->valid |= ZIP_STAT_SIZE;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t target = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(s->pos), static_cast<zip_uint64_t>(s->size), data, len, &s->error);
            if (target < 0) return -1;
            s->pos = target;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return s->pos;
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // an empty stream is not an archive
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// --- how many members the directory claims ----------------------------------------

// More members than a directory without ZIP64 records can hold. libzip
// spends microseconds and a few hundred bytes on every member when it opens
// an archive, so a ZIP64 directory of millions of members is refused before
// libzip sees it.
constexpr uint64_t kMaxMembers = 65535;

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// How much of the parent's end libzip reads in one piece when it looks for
// the end-of-directory record (the longest comment, the record and a ZIP64
// locator, and one byte).
constexpr int64_t kLibzipTail = 0xFFFF + 22 + 20 + 1;

// Keeps the parent's last kLibzipTail bytes (all of a smaller parent) for
// source_read. False when they could not be read in full.
bool keep_tail(SourceState* s) {
    const int64_t span = std::min<int64_t>(s->size, kLibzipTail);
    if (span <= 0) return false;
    s->tail.reset(new (std::nothrow) char[span]);
    if (!s->tail || parent_read(s, s->size - span, s->tail.get(), span) != span) {
        s->tail.reset();
        return false;
    }
    s->tail_start = s->size - span;
    s->tail_length = static_cast<uint32_t>(span);
    return true;
}

// The member count of the last end-of-directory record (through its ZIP64
// record when it has one), or 0 when none is found: libzip then decides.
uint64_t claimed_members(SourceState* s) {
    constexpr int64_t kRecord = 22, kZip64Locator = 20, kZip64Record = 56;
    const int64_t tail = std::min<int64_t>(s->size, kRecord + 0xFFFF);
    std::unique_ptr<unsigned char[]> buf;
    const unsigned char* base = nullptr;
    if (keep_tail(s)) {
        // The search covers the last `tail` bytes, which the kept tail holds.
        base = reinterpret_cast<const unsigned char*>(s->tail.get()) + (s->tail_length - tail);
    } else {
        buf.reset(new (std::nothrow) unsigned char[tail]);
        if (!buf || parent_read(s, s->size - tail, reinterpret_cast<char*>(buf.get()), tail) != tail) return 0;
        base = buf.get();
    }
    for (int64_t at = tail - kRecord; at >= 0; --at) {
        const unsigned char* r = base + at;
        if (std::memcmp(r, "PK\x05\x06", 4) != 0) continue;
        const uint64_t count = r[10] | r[11] << 8;
        if (count != 0xFFFF || at < kZip64Locator) return count;
        const unsigned char* locator = r - kZip64Locator;
        if (std::memcmp(locator, "PK\x06\x07", 4) != 0) return count;
        unsigned char record[kZip64Record];
        const uint64_t offset = le64(locator + 8);
        if (s->size < kZip64Record || offset > static_cast<uint64_t>(s->size - kZip64Record) ||
            parent_read(s, static_cast<int64_t>(offset), reinterpret_cast<char*>(record), kZip64Record) != kZip64Record ||
            std::memcmp(record, "PK\x06\x06", 4) != 0)
            return count;
        return le64(record + 32);
    }
    return 0;
}

// --- the archive, shared by the view and its members -----------------------------

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

struct IndexEntry {
    std::string folded_name;
    uint64_t index;
};

struct Archive {
    zip_t* zip = nullptr;
    std::vector<IndexEntry> by_name;  // sorted by folded name, then directory order
    bool indexed = false;
    bool exact_case = false;

    ~Archive() {
        if (zip) zip_discard(zip);
    }

    uint64_t count() const {
        const zip_int64_t n = zip_get_num_entries(zip, 0);
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }

    const char* name(uint64_t i) const { return zip_get_name(zip, i, ZIP_FL_ENC_GUESS); }

    bool build_index() {
        if (indexed) return true;
        const uint64_t n = count();
        try {
            by_name.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                const char* member = name(i);
                if (member) by_name.push_back({folded(member), i});
            }
        } catch (const std::bad_alloc&) {
            by_name.clear();
            return false;
        }
        std::stable_sort(by_name.begin(), by_name.end(),
                         [](const IndexEntry& a, const IndexEntry& b) { return a.folded_name < b.folded_name; });
        indexed = true;
        return true;
    }

    // The first member (in directory order) whose name is path, or -1.
    int64_t find(std::string_view path) {
        if (exact_case) {
            for (uint64_t i = 0, n = count(); i < n; ++i) {
                const char* member = name(i);
                if (member && path == member) return static_cast<int64_t>(i);
            }
            return -1;
        }
        if (!build_index()) return -1;
        const std::string key = folded(path);
        auto it = std::lower_bound(by_name.begin(), by_name.end(), key,
                                   [](const IndexEntry& e, const std::string& k) { return e.folded_name < k; });
        if (it == by_name.end() || it->folded_name != key) return -1;
        return static_cast<int64_t>(it->index);
    }

    // True when some member lies under the folder prefix (which ends in "/").
    bool has_under(std::string_view prefix) {
        if (exact_case) {
            for (uint64_t i = 0, n = count(); i < n; ++i) {
                const char* member = name(i);
                if (member && std::string_view(member).starts_with(prefix)) return true;
            }
            return false;
        }
        if (!build_index()) return false;
        const std::string key = folded(prefix);
        auto it = std::lower_bound(by_name.begin(), by_name.end(), key,
                                   [](const IndexEntry& e, const std::string& k) { return e.folded_name < k; });
        return it != by_name.end() && std::string_view(it->folded_name).starts_with(key);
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
    zip_file_t* file = nullptr;
    int64_t size = 0;          // as the central directory gives it
    int64_t pos = 0;           // where the next read starts
    int64_t inflated = 0;      // bytes already taken from file
    bool failed = false;       // libzip could not open or decode the member
    char name[260] = {};

    ~ZipMember() { close_file(); }

    void close_file() {
        if (file) zip_fclose(file);
        file = nullptr;
        inflated = 0;
    }

    // Brings the libzip file to pos: reopens it for a backward move, inflates
    // and drops the bytes in between for a forward one.
    bool reach(int64_t target) {
        if (failed) return false;
        if (file && inflated > target) close_file();
        if (!file) {
            file = zip_fopen_index(archive->zip, static_cast<zip_uint64_t>(index), 0);
            if (!file) {
                failed = true;
                return false;
            }
        }
        char scratch[8192];
        while (inflated < target) {
            const zip_int64_t n =
                zip_fread(file, scratch, static_cast<zip_uint64_t>(std::min<int64_t>(target - inflated, sizeof scratch)));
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
        const zip_int64_t n = zip_fread(m->file, static_cast<char*>(buffer) + done, want - done);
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

int32_t open_member(ZipView* view, const IOOPENREC& rec, HIOFILE* out) {
    const size_t length = strnlen(rec.name, sizeof rec.name);
    if (length == 0 || length == sizeof rec.name) return IOERR_BADPARAM;
    const std::string_view path(rec.name, length);
    Archive& archive = *view->archive;

    int64_t index = archive.find(path);
    const bool folder = path.ends_with('/');
    if (index < 0 && !(folder && archive.has_under(path))) return IOERR_NOFILE;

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
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            m->size = st.size > static_cast<zip_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
    }
    set_member_name(m, path);
    *out = m;
    return 0;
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

    auto* state = new (std::nothrow) SourceState;
    if (!state) return IOERR_NOMEMORY;
    state->parent = parent;
    state->wide = parent_uses_64bit(parent);
    zip_error_init(&state->error);
    if (!parent_size(parent, state->wide, &state->size)) {
        zip_error_fini(&state->error);
        delete state;
        return IOERR_BADFORMAT;
    }

    if (claimed_members(state) > kMaxMembers) {
        zip_error_fini(&state->error);
        delete state;
        return IOERR_BADFORMAT;
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(source_callback, state, &error);
    if (!source) {
        zip_error_fini(&error);
        zip_error_fini(&state->error);
        delete state;
        return IOERR_NOMEMORY;
    }
    // From here the source owns the state and frees it.
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);
        return IOERR_BADFORMAT;
    }

    auto archive = std::shared_ptr<Archive>(new (std::nothrow) Archive);
    auto* view = archive ? new (std::nothrow) ZipView : nullptr;
    if (!view) {
        if (archive) archive->zip = zip;  // released with the archive
        else zip_discard(zip);
        return IOERR_NOMEMORY;
    }
    archive->zip = zip;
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

const char* zip_view_member_name(HIOFILE handle, uint64_t index) {
    ZipView* view = as_view(handle);
    if (!view || index >= view->archive->count()) return nullptr;
    return view->archive->name(index);
}

}  // namespace magpie::detail
