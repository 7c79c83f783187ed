/*
 * Two GMime stream classes: one lets GMime read a container through its HIOFILE, the other passes
 * what GMime writes to a ContentSink. Each class's init function fills the GMimeStreamClass table
 * through install, so GMime's generic stream calls land in the functions below. A handle stream
 * and its substreams share one handle but each keeps its own position. Bytes written to a sink
 * stream go through ContentSink::write, which applies the byte budget, and then keep, which
 * applies the memory cap. Both streams borrow what they wrap, so the handle or sink must outlive
 * them.
 */
#include "members/mail_streams.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/stream.h"

namespace magpie::detail::members {
namespace {

// --- positioning a handle -------------------------------------------------------

bool wide(HIOFILE h) { return h->seek64 && h->tell64 && h->info(h, IOINFO_HAS_64BIT, nullptr) == 0; }

// Moves to an absolute offset. A handle without 64-bit seeking takes a signed 32-bit offset, so
// 3,000,000,000 is refused here rather than wrapped to a negative one.
bool seek_to(HIOFILE h, gint64 at) {
    if (at < 0) return false;
    if (wide(h)) return h->seek64(h, 0, at) == 0;
    return at <= INT32_MAX && h->seek(h, 0, static_cast<int32_t>(at)) == 0;
}

// The length is the position told after seeking to the end (origin 2); the handle is then put back
// at its start.
bool length_of(HIOFILE h, gint64& size) {
    if (wide(h)) {
        int64_t end = 0;
        if (h->seek64(h, 2, 0) != 0 || h->tell64(h, &end) != 0 || end < 0) return false;
        size = end;
    } else {
        uint32_t end = 0;
        if (h->seek(h, 2, 0) != 0 || h->tell(h, &end) != 0) return false;
        size = end;
    }
    return seek_to(h, 0);
}

}  // namespace

// GObject types are registered by name for the whole process, so the
// names carry the project's prefix.
struct MagpieHandleStream {
    // Must stay the first field: GObject and as_handle cast between a pointer to the stream and a
    // pointer to its parent.
    GMimeStream parent;
    HIOFILE handle;
    // Measured once, when the first stream over the handle is made, and passed on to its
    // substreams.
    gint64 size;
};
struct MagpieHandleStreamClass {
    GMimeStreamClass parent_class;
};

struct MagpieSinkStream {
    GMimeStream parent;
    ContentSink* sink;
};
struct MagpieSinkStreamClass {
    GMimeStreamClass parent_class;
};

namespace {

// Registers the type on first use and expects the functions magpie_handle_stream_init and
// magpie_handle_stream_class_init, defined further down, by exactly those names.
G_DEFINE_TYPE(MagpieHandleStream, magpie_handle_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(MagpieSinkStream, magpie_sink_stream, GMIME_TYPE_STREAM)

// The operations of a stream class, in GMimeStreamClass's order.
struct StreamOps {
    // The class init functions fill this by position. Neighbours such as flush and close have the
    // same signature, so swapping them would still compile.
    ssize_t (*read)(GMimeStream*, char*, size_t);
    ssize_t (*write)(GMimeStream*, const char*, size_t);
    int (*flush)(GMimeStream*);
    int (*close)(GMimeStream*);
    gboolean (*eos)(GMimeStream*);
    int (*reset)(GMimeStream*);
    gint64 (*seek)(GMimeStream*, gint64, GMimeSeekWhence);
    gint64 (*tell)(GMimeStream*);
    gint64 (*length)(GMimeStream*);
    GMimeStream* (*substream)(GMimeStream*, gint64, gint64);
};

void install(GMimeStreamClass* c, const StreamOps& ops) {
    c->read = ops.read;
    c->write = ops.write;
    c->flush = ops.flush;
    c->close = ops.close;
    c->eos = ops.eos;
    c->reset = ops.reset;
    c->seek = ops.seek;
    c->tell = ops.tell;
    c->length = ops.length;
    c->substream = ops.substream;
}

// --- the handle stream ------------------------------------------------------------
//
// Behaves as GMime's memory stream does over a fixed buffer: bounds within
// the handle, reads that answer 0 at the end, no seeking past it.

MagpieHandleStream* as_handle(GMimeStream* s) { return reinterpret_cast<MagpieHandleStream*>(s); }

// A bound_end of -1 means no upper bound was set, so the stream ends where the handle does.
gint64 end_of(GMimeStream* s) { return s->bound_end != -1 ? s->bound_end : as_handle(s)->size; }

ssize_t handle_read(GMimeStream* s, char* buffer, size_t len) {
    const gint64 end = end_of(s);
    if (s->position > end) {
        errno = EINVAL;
        return -1;
    }
    const gint64 left = end - s->position;
    // The least of the request, the bytes left and 1 GiB, which keeps it within the handle's
    // 32-bit count: 65,536 asked with 100 left reads 100. At the end it is 0, GMime's sign of no
    // more data.
    const auto want = static_cast<uint32_t>(std::min<gint64>({static_cast<gint64>(len), left, gint64{1} << 30}));
    if (want == 0) return 0;
    HIOFILE h = as_handle(s)->handle;
    uint32_t got = 0;
    // Sought before every read, because another stream over the same handle may have moved it
    // since.
    if (!seek_to(h, s->position) || read_full(h, buffer, want, &got) != 0) {
        errno = EIO;
        return -1;
    }
    if (got > want) got = want;
    s->position += got;
    return got;
}

ssize_t handle_write(GMimeStream*, const char*, size_t) {
    errno = EBADF;
    return -1;
}

int handle_flush(GMimeStream*) { return 0; }
int handle_close(GMimeStream*) { return 0; }  // the handle stays its owner's
gboolean handle_eos(GMimeStream* s) { return s->position >= end_of(s); }

int handle_reset(GMimeStream* s) {
    s->position = s->bound_start;
    return 0;
}

// Offsets count from the container's start, not the substream's. In a substream over 100 to 200,
// SEEK_END with -50 gives 150 and SEEK_SET with 0 fails. The end itself is a valid target, and a
// refused seek leaves the position as it was.
gint64 handle_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    gint64 base = 0;
    switch (whence) {
        case GMIME_STREAM_SEEK_SET: break;
        case GMIME_STREAM_SEEK_CUR: base = s->position; break;
        case GMIME_STREAM_SEEK_END: base = end_of(s); break;
        default: errno = EINVAL; return -1;
    }
    gint64 target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < s->bound_start || target > end_of(s)) {
        errno = EINVAL;
        return -1;
    }
    s->position = target;
    return target;
}

gint64 handle_tell(GMimeStream* s) { return s->position; }
gint64 handle_length(GMimeStream* s) { return end_of(s) - s->bound_start; }

GMimeStream* new_handle_stream(HIOFILE h, gint64 size, gint64 start, gint64 end) {
    auto* s = static_cast<MagpieHandleStream*>(g_object_new(magpie_handle_stream_get_type(), nullptr));
    s->handle = h;
    s->size = size;
    g_mime_stream_construct(&s->parent, start, end);
    return &s->parent;
}

// start and end are offsets in the container, as the parent's own bounds are.
GMimeStream* handle_substream(GMimeStream* s, gint64 start, gint64 end) {
    return new_handle_stream(as_handle(s)->handle, as_handle(s)->size, start, end);
}

void magpie_handle_stream_init(MagpieHandleStream* s) {
    s->handle = nullptr;
    s->size = 0;
}

void magpie_handle_stream_class_init(MagpieHandleStreamClass* klass) {
    install(&klass->parent_class, {handle_read, handle_write, handle_flush, handle_close, handle_eos, handle_reset,
                                   handle_seek, handle_tell, handle_length, handle_substream});
}

// --- the sink stream --------------------------------------------------------------

ContentSink& sink_of(GMimeStream* s) { return *reinterpret_cast<MagpieSinkStream*>(s)->sink; }

ssize_t sink_read(GMimeStream*, char*, size_t) {
    errno = EBADF;
    return -1;
}

// Reports the full length even when the sink has stopped keeping bytes, so GMime goes on writing
// and the size is still counted. The write that crosses the budget fails although its first part
// was taken; the sink's status tells why.
ssize_t sink_write(GMimeStream* s, const char* bytes, size_t len) {
    if (!sink_of(s).write(bytes, len)) {
        errno = ENOSPC;
        return -1;  // GMime stops writing the message
    }
    s->position += static_cast<gint64>(len);
    return static_cast<ssize_t>(len);
}

int sink_flush(GMimeStream*) { return 0; }
int sink_close(GMimeStream*) { return 0; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
int sink_reset(GMimeStream*) { return -1; }

gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) {
    errno = ESPIPE;
    return -1;
}

gint64 sink_tell(GMimeStream* s) { return s->position; }
// Bytes are only ever appended, so the position is also the length.
gint64 sink_length(GMimeStream* s) { return s->position; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void magpie_sink_stream_init(MagpieSinkStream* s) { s->sink = nullptr; }

void magpie_sink_stream_class_init(MagpieSinkStreamClass* klass) {
    install(&klass->parent_class, {sink_read, sink_write, sink_flush, sink_close, sink_eos, sink_reset, sink_seek,
                                   sink_tell, sink_length, sink_substream});
}

}  // namespace

GMimeStream* handle_gmime_stream(HIOFILE h) {
    gint64 size = 0;
    if (!h || !length_of(h, size)) return nullptr;
    // The end of -1 leaves the stream open-ended, so end_of answers with the measured size.
    return new_handle_stream(h, size, 0, -1);
}

GMimeStream* sink_gmime_stream(ContentSink& sink) {
    auto* s = static_cast<MagpieSinkStream*>(g_object_new(magpie_sink_stream_get_type(), nullptr));
    s->sink = &sink;
    g_mime_stream_construct(&s->parent, 0, -1);
    return &s->parent;
}

// Total never passes the limit. With a limit of 100 and 90 counted, a write of 30 takes 10, sets
// kByteLimit and returns false, as does every later write. One that lands exactly on the limit
// still succeeds.
bool ContentSink::write(const char* bytes, size_t n) {
    if (status == MemberStatus::kByteLimit) return false;
    if (n > limit - total) {
        n = static_cast<size_t>(limit - total);
        status = MemberStatus::kByteLimit;
    }
    total += n;
    if (keeping_ && !keep(bytes, n)) {
        // Counted on to the end within the budget, as a member read from
        // its container is, but no longer kept.
        keeping_ = false;
        // A byte limit set by this same write is left in place, since the return value depends on
        // it.
        if (status == MemberStatus::kOk) status = MemberStatus::kTempFileLimit;
    }
    return status != MemberStatus::kByteLimit;
}

// With a cap of 100 and 80 held, 50 new bytes are split: 20 fill the memory without a temporary
// file, then the other 30 are appended with temps and may spill. Once content has spilled there is
// no split, as its size may exceed the cap and the subtraction would wrap.
bool ContentSink::keep(const char* bytes, size_t n) {
    size_t head = 0;
    if (!content.spilled() && content.size() + n > memory_cap) {
        // The head up to the cap stays whatever comes of the spill.
        head = static_cast<size_t>(memory_cap - content.size());
        content.append(bytes, head, memory_cap, nullptr);
    }
    return content.append(bytes + head, n - head, memory_cap, temps);
}

}  // namespace magpie::detail::members
