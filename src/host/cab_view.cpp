// The cabinet view over libmspack, and cabinet member handles.
//
// libmspack does all its I/O through an mspack_system. Ours knows two
// "files", named by fixed tokens rather than paths: the cabinet, read from
// the parent stream at a position of its own (so several readers may be open
// at once and the parent's own position never matters), and the member being
// unpacked, written into a memory buffer sized to the member's length. Its
// message hook is silent: a damaged cabinet is an answer, not a log line.
#include "host/cab_view.h"

#include <mspack.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "host/file_stream.h"
#include "host/storage_stream.h"
#include "host/stream.h"

namespace magpie::detail {
namespace {

constexpr char kCabinetToken[] = "cabinet";
constexpr char kMemberToken[] = "member";

// The most a cabinet data block unpacks to.
constexpr uint64_t kBlockSpan = 32768;

constexpr size_t kMemberNameUnits = sizeof(IOCABMEMBERREC::name) / sizeof(IOCABMEMBERREC::name[0]);

struct CabView;

// The buffer a member is unpacked into; it never grows past its capacity.
struct MemberSink {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t written = 0;
    bool open = false;
};

// libmspack hands our system back to the open and alloc hooks; the view is
// found behind it.
struct CabSystem {
    mspack_system ops;
    CabView* view;
};
static_assert(std::is_standard_layout_v<CabSystem>);

struct CabFile {
    enum Kind { kCabinet, kMember } kind;
    CabView* view;
    int64_t pos;
};

struct CabView : MagpieStream {
    CabSystem sys{};
    mscab_decompressor* cabd = nullptr;
    mscabd_cabinet* cab = nullptr;
    HIOFILE parent = nullptr;
    int64_t parent_size = 0;
    MemberSink* sink = nullptr;  // set while a member is unpacked
    // The members in the cabinet's order, for opening by place (the count
    // field is 16 bits, so this stays small).
    std::vector<const mscabd_file*> files;
};

// A member's bytes as a stream that owns them: a memory stream over the
// buffer, which it frees when closed. A storage made over it owns it in
// turn, so the bytes live as long as the last handle that reads them.
struct BytesStream {
    MagpieStream ops;
    HIOFILE inner;
    uint8_t* data;
};

// A member handle forwards every operation to the stream over its bytes:
// the bytes themselves, or the storage made of them. The layout is fixed:
// the nine operations, five spare fields, then the storage handle in the
// field callers know by position.
struct CabMember {
    MagpieStream ops;
    void* spare[kCabMemberStorageField - 9];
    HIOFILE storage;
    HIOFILE inner;
};
static_assert(std::is_standard_layout_v<BytesStream>);
static_assert(std::is_standard_layout_v<CabMember>);
static_assert(offsetof(CabMember, storage) == kCabMemberStorageField * sizeof(void*));

// --- the parent stream ------------------------------------------------------

bool parent_has_64bit(HIOFILE p) { return p->seek64 && p->tell64 && p->info(p, IOINFO_HAS_64BIT, nullptr) == 0; }

int32_t parent_seek(HIOFILE p, uint16_t whence, int64_t offset) {
    if (parent_has_64bit(p)) return p->seek64(p, whence, offset);
    if (offset < INT32_MIN || offset > INT32_MAX) return IOERR_UNSUPPORTED;
    return p->seek(p, whence, static_cast<int32_t>(offset));
}

bool parent_length(HIOFILE p, int64_t* size) {
    if (parent_has_64bit(p)) return p->seek64(p, 2, 0) == 0 && p->tell64(p, size) == 0 && *size >= 0;
    uint32_t end = 0;
    if (p->seek(p, 2, 0) != 0 || p->tell(p, &end) != 0) return false;
    *size = end;
    return true;
}

// --- mspack_system ----------------------------------------------------------

CabFile* as_file(mspack_file* f) { return reinterpret_cast<CabFile*>(f); }

mspack_file* sys_open(mspack_system* self, const char* filename, int mode) {
    CabView* view = reinterpret_cast<CabSystem*>(self)->view;
    if (!filename) return nullptr;
    CabFile::Kind kind;
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(filename, kCabinetToken) == 0) {
        kind = CabFile::kCabinet;
    } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(filename, kMemberToken) == 0 && view->sink &&
               !view->sink->open) {
        kind = CabFile::kMember;
    } else {
        return nullptr;
    }
    auto* f = new (std::nothrow) CabFile{kind, view, 0};
    if (f && kind == CabFile::kMember) view->sink->open = true;
    return reinterpret_cast<mspack_file*>(f);
}

void sys_close(mspack_file* file) {
    CabFile* f = as_file(file);
    if (!f) return;
    if (f->kind == CabFile::kMember && f->view->sink) f->view->sink->open = false;
    delete f;
}

// Reads until the count is met or the parent has no more: libmspack takes a
// short read for the end of the file.
int sys_read(mspack_file* file, void* buffer, int bytes) {
    CabFile* f = as_file(file);
    if (!f || f->kind != CabFile::kCabinet || bytes < 0 || (!buffer && bytes)) return -1;
    const CabView* view = f->view;
    if (bytes == 0 || f->pos >= view->parent_size) return 0;
    HIOFILE p = view->parent;
    if (parent_seek(p, 0, f->pos) != 0) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    const auto wanted = static_cast<uint32_t>(bytes);
    while (total < wanted) {
        uint32_t got = 0;
        if (p->read(p, out + total, wanted - total, &got) != 0) return -1;
        if (got == 0) break;
        total += got < wanted - total ? got : wanted - total;
    }
    f->pos += total;
    return static_cast<int>(total);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
    CabFile* f = as_file(file);
    if (!f || f->kind != CabFile::kMember || bytes < 0 || (!buffer && bytes)) return -1;
    MemberSink* sink = f->view->sink;
    if (!sink) return -1;
    const auto n = static_cast<size_t>(bytes);
    if (n > sink->capacity - sink->written) return -1;  // more than the member's length
    if (n) std::memcpy(sink->data + sink->written, buffer, n);
    sink->written += n;
    return bytes;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
    CabFile* f = as_file(file);
    if (!f || f->kind != CabFile::kCabinet) return -1;
    int64_t base = 0;
    switch (mode) {
        case MSPACK_SYS_SEEK_START: break;
        case MSPACK_SYS_SEEK_CUR: base = f->pos; break;
        case MSPACK_SYS_SEEK_END: base = f->view->parent_size; break;
        default: return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target) || target < 0) return -1;
    f->pos = target;
    return 0;
}

off_t sys_tell(mspack_file* file) {
    CabFile* f = as_file(file);
    return f ? static_cast<off_t>(f->pos) : -1;
}

void sys_message(mspack_file*, const char*, ...) {}

void* sys_alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void sys_free(void* ptr) { std::free(ptr); }
void sys_copy(void* src, void* dest, size_t bytes) { std::memcpy(dest, src, bytes); }

// --- member names -------------------------------------------------------------

// Next code point of a member name as the cabinet stores it: UTF-8 when the
// entry says so, ISO-8859-1 otherwise. A malformed UTF-8 byte stands for
// itself, so such names still compare, only never equal to well-formed text.
uint32_t next_cabinet_char(const unsigned char*& s, bool utf8) {
    const uint32_t b = *s++;
    if (!utf8 || b < 0x80) return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra == 0 || b > 0xF4) return b;
    uint32_t cp = b & (0x3F >> extra);
    const unsigned char* p = s;
    for (int i = 0; i < extra; ++i, ++p) {
        if ((*p & 0xC0) != 0x80) return b;
        cp = (cp << 6) | (*p & 0x3F);
    }
    s = p;
    return cp;
}

// Next code point of the record's UTF-16 name; 0 at its end.
uint32_t next_record_char(const uint16_t* name, size_t& i) {
    if (i >= kMemberNameUnits) return 0;
    const uint32_t u = name[i++];
    if (u >= 0xD800 && u < 0xDC00 && i < kMemberNameUnits && name[i] >= 0xDC00 && name[i] < 0xE000)
        return 0x10000 + ((u - 0xD800) << 10) + (name[i++] - 0xDC00);
    return u;
}

uint32_t fold(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Cabinet names compare without regard to (ASCII) case, as the tools that
// write them do.
bool names_match(const mscabd_file* file, const uint16_t* wanted) {
    if (!file->filename) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(file->filename);
    const bool utf8 = (file->attribs & MSCAB_ATTRIB_UTF_NAME) != 0;
    size_t i = 0;
    for (;;) {
        const uint32_t a = *s ? next_cabinet_char(s, utf8) : 0;
        const uint32_t b = next_record_char(wanted, i);
        if (fold(a) != fold(b)) return false;
        if (a == 0) return true;
    }
}

// --- member handles -----------------------------------------------------------

template <class Wrapper>
HIOFILE inner_of(HIOFILE h) {
    return reinterpret_cast<Wrapper*>(h)->inner;
}

// Operations that hand on to the wrapped stream.
template <class Wrapper>
struct Forward {
    static int32_t read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->read(in, buffer, size, count);
    }
    static int32_t write(HIOFILE, const void*, uint32_t, uint32_t* count) {
        if (count) *count = 0;
        return IOERR_UNSUPPORTED;
    }
    static int32_t seek(HIOFILE h, uint16_t whence, int32_t offset) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->seek(in, whence, offset);
    }
    static int32_t tell(HIOFILE h, uint32_t* position) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->tell(in, position);
    }
    static int32_t info(HIOFILE h, uint32_t query, void* buffer) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->info(in, query, buffer);
    }
    static int32_t seek64(HIOFILE h, uint16_t whence, int64_t offset) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->seek64(in, whence, offset);
    }
    static int32_t tell64(HIOFILE h, int64_t* position) {
        HIOFILE in = inner_of<Wrapper>(h);
        return in->tell64(in, position);
    }
    static MagpieStream table(HIOFILE in, MAGPIE_CLOSEOP close, MAGPIE_OPENOP open) {
        return MagpieStream{close, read, write, seek, tell, info, open, in->seek64 ? seek64 : nullptr,
                            in->tell64 ? tell64 : nullptr};
    }
};

int32_t bytes_close(HIOFILE h) {
    auto* b = reinterpret_cast<BytesStream*>(h);
    if (b->inner) b->inner->close(b->inner);
    std::free(b->data);
    delete b;
    return 0;
}

// A stream over data (which it takes over, also on failure), named name.
int32_t open_bytes_stream(uint8_t* data, size_t size, const char* name, HIOFILE* out) {
    auto* b = new (std::nothrow) BytesStream{};
    if (!b) {
        std::free(data);
        return IOERR_NOMEMORY;
    }
    b->data = data;
    const int32_t status = open_memory_stream(data, size, name, &b->inner);
    if (status != 0) {
        b->inner = nullptr;
        bytes_close(&b->ops);
        return status;
    }
    // Views and ranges over the bytes read through these operations.
    b->ops = Forward<BytesStream>::table(b->inner, bytes_close, plain_stream_open);
    *out = &b->ops;
    return 0;
}

int32_t member_close(HIOFILE h) {
    auto* m = reinterpret_cast<CabMember*>(h);
    if (m->inner) m->inner->close(m->inner);
    delete m;
    return 0;
}

bool is_member(HIOFILE h) { return h && h->close == member_close; }

// Child-open records and archive views name their parent; one that names
// the member is handed on naming the stream behind it. Derived ranges read
// through the member's own operations.
int32_t member_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    if (kind == IOOPEN_CHILD_STREAM || kind == IOOPEN_CHILD_STORAGE) {
        if (!out || !record) return IOERR_BADPARAM;
        const auto* given = static_cast<const IOOPENREC*>(record);
        if (is_member(given->parent)) {
            HIOFILE in = inner_of<CabMember>(given->parent);
            IOOPENREC rec;
            make_open_record(rec, in, given->name);
            return in->open(out, kind, &rec, mode);
        }
        if (!given->parent) return IOERR_BADPARAM;
        return given->parent->open(out, kind, record, mode);
    }
    if (kind == IOOPEN_ZIP_VIEW || kind == IOOPEN_CAB_VIEW) {
        if (!out || !is_member(*out)) return IOERR_BADPARAM;
        HIOFILE in = inner_of<CabMember>(*out);
        *out = in;
        return in->open(out, kind, record, mode);
    }
    return plain_stream_open(out, kind, record, mode);
}

// The last path element of a member name, for the handle's name query.
const char* base_name(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

// Makes the member handle over data (which it takes over, also on failure).
// In mode kCabMemberAsFile the bytes are opened as IOOpen opens a file: a
// sound compound file becomes a storage.
int32_t make_member(uint8_t* data, size_t size, const char* name, uint32_t mode, HIOFILE* out) {
    char base[256];
    copy_name(base, sizeof base, base_name(name ? name : ""));
    HIOFILE in = nullptr;
    const int32_t status = open_bytes_stream(data, size, base[0] ? base : nullptr, &in);
    if (status != 0) return status;
    if (mode == kCabMemberAsFile) open_as_storage(&in);

    auto* m = new (std::nothrow) CabMember{};
    if (!m) {
        in->close(in);
        return IOERR_NOMEMORY;
    }
    m->inner = in;
    m->ops = Forward<CabMember>::table(in, member_close, member_open);
    if (in->info(in, IOINFO_IS_STORAGE, nullptr) == 0) m->storage = in;
    *out = &m->ops;
    return 0;
}

int32_t status_of(int mspack_error) {
    switch (mspack_error) {
        case MSPACK_ERR_NOMEMORY:
        case MSPACK_ERR_WRITE:  // the member outgrew its declared length
            return IOERR_NOMEMORY;
        case MSPACK_ERR_READ:
        case MSPACK_ERR_SEEK:
        case MSPACK_ERR_OPEN:
            return IOERR_READ;
        default:
            return IOERR_BADFORMAT;
    }
}

int32_t unpack_member(CabView* view, const mscabd_file* file, uint32_t mode, HIOFILE* out) {
    if (file->length > kCabMemberLimit || uint64_t{file->offset} + file->length > kCabFolderSpanLimit)
        return IOERR_NOMEMORY;

    MemberSink sink;
    sink.capacity = file->length;
    sink.data = static_cast<uint8_t*>(std::malloc(file->length ? file->length : 1));
    if (!sink.data) return IOERR_NOMEMORY;
    view->sink = &sink;
    const int error = view->cabd->extract(view->cabd, const_cast<mscabd_file*>(file), kMemberToken);
    view->sink = nullptr;
    if (error != MSPACK_ERR_OK || sink.written != sink.capacity) {
        std::free(sink.data);
        return error != MSPACK_ERR_OK ? status_of(error) : IOERR_READ;
    }
    return make_member(sink.data, sink.written, file->filename, mode, out);
}

int32_t open_member(CabView* view, const IOCABMEMBERREC& rec, uint32_t mode, HIOFILE* out) {
    const mscabd_file* file = view->cab->files;
    if (rec.match != 0)
        while (file && !names_match(file, rec.name)) file = file->next;
    if (!file) return IOERR_NOTFOUND;
    return unpack_member(view, file, mode, out);
}

// A folder is unpacked from its first block: one that a cabinet of a set
// continues from its predecessor (always the first folder) cannot be, nor
// a member whose data runs past the blocks this cabinet holds.
bool continued(const mscabd_cabinet* cab, const mscabd_file* file) {
    const mscabd_folder* folder = file->folder;
    if (!folder) return true;
    if ((cab->flags & MSCAB_HDR_PREVCAB) && folder == cab->folders) return true;
    return uint64_t{file->offset} + file->length > uint64_t{folder->num_blocks} * kBlockSpan;
}

// --- the view handle ----------------------------------------------------------

void destroy_view(CabView* view) {
    if (view->cab) view->cabd->close(view->cabd, view->cab);
    if (view->cabd) mspack_destroy_cab_decompressor(view->cabd);
    delete view;
}

int32_t view_close(HIOFILE h) {
    destroy_view(static_cast<CabView*>(h));
    return 0;
}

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
int32_t view_info(HIOFILE, uint32_t, void*) { return IOERR_UNSUPPORTED; }

int32_t view_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (kind != IOOPEN_CAB_MEMBER) return IOERR_UNSUPPORTED;
    if (!record) return IOERR_BADPARAM;
    IOCABMEMBERREC rec;
    std::memcpy(&rec, record, sizeof rec);
    if (!is_cab_view(rec.cabinet)) return IOERR_BADPARAM;
    if (mode != kCabMemberPlain && mode != kCabMemberAsFile) return IOERR_BADPARAM;
    return open_member(static_cast<CabView*>(rec.cabinet), rec, mode, out);
}

struct ViewOwner {
    CabView* view;
    ~ViewOwner() {
        if (view) destroy_view(view);
    }
};

}  // namespace

int32_t open_cab_view(HIOFILE parent, HIOFILE* out) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!parent) return IOERR_BADPARAM;
    int selftest = MSPACK_ERR_OK;
    MSPACK_SYS_SELFTEST(selftest);
    if (selftest != MSPACK_ERR_OK) return IOERR_UNSUPPORTED;

    ViewOwner owner{new (std::nothrow) CabView};
    CabView* view = owner.view;
    if (!view) return IOERR_NOMEMORY;
    static_cast<MagpieStream&>(*view) =
        MagpieStream{view_close, view_read, view_write, view_seek, view_tell, view_info, view_open, nullptr, nullptr};
    view->sys.ops = mspack_system{sys_open, sys_close,   sys_read, sys_write, sys_seek, sys_tell,
                                  sys_message, sys_alloc, sys_free, sys_copy, nullptr};
    view->sys.view = view;
    view->parent = parent;
    if (!parent_length(parent, &view->parent_size)) return IOERR_READ;

    view->cabd = mspack_create_cab_decompressor(&view->sys.ops);
    if (!view->cabd) return IOERR_NOMEMORY;
    view->cab = view->cabd->open(view->cabd, kCabinetToken);
    if (!view->cab) {
        const int error = view->cabd->last_error(view->cabd);
        return error == MSPACK_ERR_NOMEMORY ? IOERR_NOMEMORY : IOERR_BADFORMAT;
    }
    try {
        for (const mscabd_file* f = view->cab->files; f; f = f->next) view->files.push_back(f);
    } catch (const std::bad_alloc&) {
        return IOERR_NOMEMORY;
    }
    *out = owner.view;
    owner.view = nullptr;
    return 0;
}

bool is_cab_view(HIOFILE handle) { return handle && handle->close == view_close; }

std::vector<CabMemberInfo> cab_view_members(HIOFILE handle) {
    std::vector<CabMemberInfo> out;
    if (!is_cab_view(handle)) return out;
    const auto* view = static_cast<const CabView*>(handle);
    out.reserve(view->files.size());
    for (const mscabd_file* f : view->files) {
        CabMemberInfo m;
        m.name = f->filename ? f->filename : "";
        m.size = f->length;
        m.utf8 = (f->attribs & MSCAB_ATTRIB_UTF_NAME) != 0;
        m.continued = continued(view->cab, f);
        out.push_back(std::move(m));
    }
    return out;
}

int32_t open_cab_member_at(HIOFILE handle, size_t index, uint32_t mode, HIOFILE* out) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!is_cab_view(handle) || (mode != kCabMemberPlain && mode != kCabMemberAsFile)) return IOERR_BADPARAM;
    auto* view = static_cast<CabView*>(handle);
    if (index >= view->files.size()) return IOERR_NOTFOUND;
    return unpack_member(view, view->files[index], mode, out);
}

HIOFILE cab_member_storage(HIOFILE member) {
    if (!is_member(member)) return nullptr;
    HIOFILE storage = nullptr;
    std::memcpy(&storage, reinterpret_cast<const char*>(member) + kCabMemberStorageField * sizeof(void*),
                sizeof storage);
    return storage;
}

}  // namespace magpie::detail
