// Storage handles, child stream handles, and the open operation that finds
// children by name.
#include "host/storage_stream.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "host/compound_file.h"
#include "host/stream.h"
#include "host/stream_position.h"

namespace magpie::detail {
namespace {

// Presents a compound file held in one stream as a tree of handles: a root storage, storages below
// it, and streams. open_as_storage checks the signature, parses the file and replaces the caller's
// handle with a root Storage; storage_open then looks a child up by name under a parent Storage
// and makes a handle for it. All these handles point at one reference-counted SharedFile, which
// owns the parsed file and the source stream, so they may be closed in any order and the last one
// closes the source. Position and size belong to each handle.
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The compound file and the stream it reads, shared by every handle over it.
struct SharedFile {
    HIOFILE source = nullptr;
    std::unique_ptr<CompoundFile> file;
    // Starts at 0 and counts open handles: make_handle adds one for each handle it completes,
    // op_close takes one away.
    uint32_t refs = 0;
};

void retain(SharedFile* f) { ++f->refs; }

// The parsed file reads through source, so it is destroyed before source is closed.
void release(SharedFile* f) {
    if (--f->refs != 0) return;
    f->file.reset();
    f->source->close(f->source);
    delete f;
}

// Position bookkeeping of both handle kinds: seeks may pass the end (reads
// there deliver nothing), never the start.
struct Positioned : MagpieStream {
    SharedFile* shared = nullptr;
    uint32_t entry = 0;
    int64_t pos = 0;
    int64_t size = 0;
};

int32_t seek_to(Positioned* p, uint16_t whence, int64_t offset) {
    return seek_position(p->pos, p->size, whence, offset);
}

// The cast to Positioned is enough here because position and size live in the base that both
// handle kinds share.
int32_t op_seek(HIOFILE h, uint16_t whence, int32_t offset) { return seek_to(static_cast<Positioned*>(h), whence, offset); }
int32_t op_seek64(HIOFILE h, uint16_t whence, int64_t offset) { return seek_to(static_cast<Positioned*>(h), whence, offset); }

int32_t op_tell(HIOFILE h, uint32_t* position) { return tell_position(static_cast<Positioned*>(h)->pos, position); }
int32_t op_tell64(HIOFILE h, int64_t* position) { return tell_position(static_cast<Positioned*>(h)->pos, position); }

// T must be the type make_handle allocated, since the delete goes through it. The shared pointer
// is copied out first because the handle is gone by the time release runs, and release may destroy
// the file and close the source.
template <typename T>
int32_t op_close(HIOFILE h) {
    auto* p = static_cast<T*>(h);
    SharedFile* shared = p->shared;
    delete p;
    release(shared);
    return 0;
}

// --- child streams ---------------------------------------------------------

struct ChildStream : Positioned {
    // Handed to each read on this handle; kept per handle because every handle has a position of
    // its own.
    ChainCursor cursor;
};

int32_t child_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    auto* c = static_cast<ChildStream*>(h);
    // Cleared before the argument check, so a call refused for a null buffer still reports zero
    // bytes.
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    const uint32_t got = c->shared->file->read(c->entry, static_cast<uint64_t>(c->pos), buffer, size, c->cursor);
    c->pos += got;
    *count = got;
    return 0;
}

int32_t child_info(HIOFILE, uint32_t query, void* buffer) {
    switch (query) {
        case IOINFO_NAME_FORM:
            if (!buffer) return IOERR_BADPARAM;
            *static_cast<uint32_t*>(buffer) = 2;
            return 0;
        // Success is the whole answer: the buffer is left untouched, and make_handle fills in
        // seek64 and tell64 for both handle kinds.
        case IOINFO_HAS_64BIT:
            return 0;
        default:
            return IOERR_UNSUPPORTED;  // a stream, not a storage; no name of its own
    }
}

// --- storages ----------------------------------------------------------------

constexpr uint32_t kStorageTag = 0x5354474D;  // marks our storage handles

struct Storage : Positioned {
    uint32_t tag = kStorageTag;
    // Set only by open_as_storage; decides whether name queries are passed on to the source.
    bool root = false;
};

// The raw sectors are not exposed: the byte view is zeros, so no byte
// signature of a plain format matches and a sample reads as binary.
int32_t storage_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    auto* s = static_cast<Storage*>(h);
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    // A seek may have gone past the end, so this test also keeps left positive below.
    if (s->pos >= s->size) return 0;
    const int64_t left = s->size - s->pos;
    // With size 1000, pos 900 and 512 bytes asked for, left is 100 and n is 100; the comparison is
    // made in 64 bits, so the cast only happens when left fits.
    const uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
    std::memset(buffer, 0, n);
    s->pos += n;
    *count = n;
    return 0;
}

int32_t storage_info(HIOFILE h, uint32_t query, void* buffer) {
    auto* s = static_cast<Storage*>(h);
    HIOFILE source = s->shared->source;
    switch (query) {
        case IOINFO_IS_STORAGE:
            return 0;
        case IOINFO_CLASS_ID:
            if (!buffer) return IOERR_BADPARAM;
            // The caller's buffer must have room for 16 bytes.
            std::memcpy(buffer, s->shared->file->class_id(s->entry), 16);
            return 0;
        case IOINFO_NAME:
            // The root storage goes by the name of the file it was opened from.
            return s->root ? source->info(source, query, buffer) : IOERR_UNSUPPORTED;
        case IOINFO_NAME_FORM:
            if (s->root) return source->info(source, query, buffer);
            if (!buffer) return IOERR_BADPARAM;
            *static_cast<uint32_t*>(buffer) = 2;
            return 0;
        case IOINFO_HAS_64BIT:
            return 0;
        // Passed on for child storages too, since all handles read through the one source.
        case IOINFO_READ_FAILED:
            return source->info(source, query, buffer);
        default:
            return IOERR_UNSUPPORTED;
    }
}

int32_t storage_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode);

// Allocates a handle of type T and fills in its operations. The reference is taken last, so a null
// return leaves shared as it was and the caller still has to deal with it.
template <typename T>
T* make_handle(SharedFile* shared, uint32_t entry, int64_t size, MAGPIE_READOP read, MAGPIE_INFOOP info,
               MAGPIE_OPENOP open) {
    T* h = new (std::nothrow) T;
    if (!h) return nullptr;
    h->close = op_close<T>;
    h->read = read;
    h->write = refuse_write;
    h->seek = op_seek;
    h->tell = op_tell;
    h->info = info;
    h->open = open;
    h->seek64 = op_seek64;
    h->tell64 = op_tell64;
    h->shared = shared;
    h->entry = entry;
    h->size = size;
    retain(shared);
    return h;
}

// Widens an 8-bit name byte by byte; answers its length, or 0 when it is
// empty or longer than any entry name.
size_t widen_name(const char* name, uint16_t (&wide)[kMaxEntryName]) {
    size_t n = 0;
    while (name[n] != 0) {
        if (n == kMaxEntryName) return 0;
        // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 becomes
        // 0x00E9, not 0xFFE9. No terminator is written; the length travels separately.
        wide[n] = static_cast<unsigned char>(name[n]);
        ++n;
    }
    return n;
}

int32_t storage_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    if (kind != IOOPEN_CHILD_STREAM && kind != IOOPEN_CHILD_STORAGE) return plain_stream_open(out, kind, record, mode);
    if (!out || !record) return IOERR_BADPARAM;
    *out = nullptr;
    const auto* rec = static_cast<const IOOPENREC*>(record);
    auto* parent = static_cast<Storage*>(rec->parent);
    // The open operation is compared first because it lies in the common base, while tag exists
    // only in a Storage. A child stream as parent stops there, as its open is plain_stream_open.
    if (!parent || parent->open != storage_open || parent->tag != kStorageTag) return IOERR_BADPARAM;

    uint16_t wide[kMaxEntryName];
    const size_t length = widen_name(rec->name, wide);
    CompoundFile& file = *parent->shared->file;
    // An empty or overlong name has length 0 and is treated as not found, without a lookup.
    const uint32_t child = length ? file.find_child(parent->entry, wide, length) : kNoEntry;
    if (child == kNoEntry) return IOERR_NOFILE;

    if (kind == IOOPEN_CHILD_STREAM) {
        if (!file.is_stream(child)) return IOERR_NOFILE;
        const uint64_t size = file.declared_size(child);
        // Masking off the top bit keeps the signed size from being negative, whatever the file
        // declares.
        auto* h = make_handle<ChildStream>(parent->shared, child, static_cast<int64_t>(size & INT64_MAX), child_read,
                                           child_info, plain_stream_open);
        if (!h) return IOERR_NOMEMORY;
        *out = h;
        return 0;
    }
    if (file.type(child) != CompoundFile::EntryType::kStorage) return IOERR_NOFILE;
    // Size 0 means reads on a child storage deliver nothing; only the root has a zero-filled byte
    // view.
    auto* h = make_handle<Storage>(parent->shared, child, 0, storage_read, storage_info, storage_open);
    if (!h) return IOERR_NOMEMORY;
    *out = h;
    return 0;
}

bool starts_like_compound_file(HIOFILE h) {
    uint8_t head[sizeof kSignature] = {};
    uint32_t got = 0;
    // A source shorter than the signature gives a short read and counts as no match.
    if (h->seek(h, 0, 0) != 0 || h->read(h, head, sizeof head, &got) != 0 || got != sizeof head) return false;
    return std::memcmp(head, kSignature, sizeof head) == 0;
}

}  // namespace

// On success the new root handle owns the source, and closing the last handle closes it. On
// failure *handle is unchanged and the source stays open with the caller.
bool open_as_storage(HIOFILE* handle) {
    if (!handle || !*handle) return false;
    HIOFILE source = *handle;
    std::unique_ptr<CompoundFile> file;
    if (starts_like_compound_file(source)) file = CompoundFile::open(source);
    // The signature check and the parse move the position, so the source is rewound whether or not
    // it turned out to be a compound file.
    source->seek(source, 0, 0);
    if (!file) return false;

    auto* shared = new (std::nothrow) SharedFile;
    if (!shared) return false;
    shared->source = source;
    shared->file = std::move(file);
    // The root reports the source's byte length, so its zero view is as long as the file itself.
    const auto length = static_cast<int64_t>(shared->file->source_size() & INT64_MAX);
    Storage* root = make_handle<Storage>(shared, CompoundFile::root(), length, storage_read, storage_info, storage_open);
    if (!root) {
        // No handle took a reference, so refs is still 0 and release would wrap it instead of
        // freeing; the pieces are dropped by hand without closing the source.
        shared->file.reset();
        delete shared;  // the source stays the caller's
        return false;
    }
    root->root = true;
    *handle = root;
    return true;
}

}  // namespace magpie::detail
