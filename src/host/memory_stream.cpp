// Memory streams (a caller's buffer read in place) and range streams (a
// window onto part of another stream).
#include <climits>
#include <cstring>
#include <new>

#include "host/file_stream.h"
#include "host/memory_stream.h"
#include "host/stream.h"
#include "host/stream_position.h"

namespace magpie::detail {
namespace {

// Serves reads from a caller's buffer or from a window onto a parent stream, both through one
// cursor. The two stream types extend Positioned, whose pos and size drive the shared seek, tell
// and clamping code, while set_table takes the close, read and info functions that differ. An open
// function allocates the object, fills its table, then sets its source and size; later calls
// arrive through the table and cast the handle back to the concrete type.
struct Positioned : MagpieStream {
    int64_t pos = 0;
    int64_t size = 0;
};

int32_t pos_seek(HIOFILE h, uint16_t whence, int32_t offset) {
    auto* s = static_cast<Positioned*>(h);
    return seek_position(s->pos, s->size, whence, offset);
}
int32_t pos_seek64(HIOFILE h, uint16_t whence, int64_t offset) {
    auto* s = static_cast<Positioned*>(h);
    return seek_position(s->pos, s->size, whence, offset);
}
int32_t pos_tell(HIOFILE h, uint32_t* position) { return tell_position(static_cast<Positioned*>(h)->pos, position); }
int32_t pos_tell64(HIOFILE h, int64_t* position) { return tell_position(static_cast<Positioned*>(h)->pos, position); }

// Clamps a request to what is left, giving 0 at or past the end: with size 10 and pos 8, a request
// for 5 yields 2.
uint32_t readable(const Positioned* s, uint32_t wanted) {
    if (s->pos >= s->size) return 0;
    const int64_t left = s->size - s->pos;
    return left < wanted ? static_cast<uint32_t>(left) : wanted;
}

void set_table(Positioned* s, MAGPIE_CLOSEOP close, MAGPIE_READOP read, MAGPIE_INFOOP info) {
    s->close = close;
    s->read = read;
    s->write = refuse_write;
    s->seek = pos_seek;
    s->tell = pos_tell;
    s->info = info;
    s->open = plain_stream_open;
    s->seek64 = pos_seek64;
    s->tell64 = pos_tell64;
}

// --- memory ---------------------------------------------------------------

struct MemoryStream : Positioned {
    const uint8_t* data = nullptr;
    char name[260] = {};
};

int32_t mem_close(HIOFILE h) {
    delete static_cast<MemoryStream*>(h);
    return 0;
}

int32_t mem_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    auto* m = static_cast<MemoryStream*>(h);
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    const uint32_t n = readable(m, size);
    // An empty stream may hold a null data pointer, so memcpy is skipped when nothing is left.
    if (n) std::memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    *count = n;
    return 0;
}

int32_t mem_info(HIOFILE h, uint32_t query, void* buffer) {
    auto* m = static_cast<MemoryStream*>(h);
    return plain_stream_info(m->name, query, buffer);
}

// --- range ----------------------------------------------------------------

struct RangeStream : Positioned {
    HIOFILE parent = nullptr;
    int64_t start = 0;
};

int32_t range_close(HIOFILE h) {
    // The parent is not closed here, so it must outlive the range and be closed by its owner.
    delete static_cast<RangeStream*>(h);
    return 0;
}

int32_t range_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    auto* r = static_cast<RangeStream*>(h);
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    const uint32_t n = readable(r, size);
    if (n == 0) return 0;
    HIOFILE p = r->parent;
    const int64_t at = r->start + r->pos;
    // The parent is repositioned before each read, as its cursor may have moved since: start 100
    // and pos 20 seek to 120. Without 64-bit seeking, offsets beyond INT32_MAX are refused, which
    // the caller sees as IOERR_READ.
    const int32_t status = (p->info(p, IOINFO_HAS_64BIT, nullptr) == 0 && p->seek64)
                               ? p->seek64(p, 0, at)
                               : (at <= INT32_MAX ? p->seek(p, 0, static_cast<int32_t>(at)) : IOERR_UNSUPPORTED);
    if (status != 0) return IOERR_READ;
    uint32_t got = 0;
    if (p->read(p, buffer, n, &got) != 0) return IOERR_READ;
    if (got > n) got = n;
    // Advances by what the parent delivered, so after a short read the next one resumes at the
    // first missing byte.
    r->pos += got;
    *count = got;
    return 0;
}

int32_t range_info(HIOFILE h, uint32_t query, void*) {
    (void)h;
    // Claiming 64-bit support lets a range whose parent is itself a range seek through seek64.
    return query == IOINFO_HAS_64BIT ? 0 : IOERR_UNSUPPORTED;
}

}  // namespace

int32_t open_memory_stream(const void* data, size_t size, const char* name, HIOFILE* out) {
    if (!out || (!data && size)) return IOERR_BADPARAM;
    *out = nullptr;
    auto* m = new (std::nothrow) MemoryStream;
    if (!m) return IOERR_NOMEMORY;
    set_table(m, mem_close, mem_read, mem_info);
    m->data = static_cast<const uint8_t*>(data);
    m->size = static_cast<int64_t>(size);
    if (name) {
        // Keeps the part after the last slash: "a/b.txt" becomes "b.txt".
        const char* slash = std::strrchr(name, '/');
        copy_name(m->name, sizeof m->name, slash ? slash + 1 : name);
    }
    *out = m;
    return 0;
}

bool memory_stream_bytes(HIOFILE h, const unsigned char** data, uint64_t* size) {
    // The close function doubles as the type tag, so mem_close must stay exclusive to MemoryStream
    // for the cast below to hold.
    if (!h || h->close != mem_close) return false;
    const auto* m = static_cast<const MemoryStream*>(h);
    *data = m->data;
    *size = static_cast<uint64_t>(m->size);
    return true;
}

int32_t open_range_stream(HIOFILE parent, int64_t start, int64_t size, HIOFILE* out) {
    if (!out || !parent || start < 0 || size < 0) return IOERR_BADPARAM;
    *out = nullptr;
    auto* r = new (std::nothrow) RangeStream;
    if (!r) return IOERR_NOMEMORY;
    set_table(r, range_close, range_read, range_info);
    r->parent = parent;
    r->start = start;
    r->size = size;
    *out = r;
    return 0;
}

}  // namespace magpie::detail
