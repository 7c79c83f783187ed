// Building blocks for stream handles: the common table layout, owned
// handles, and child opening.
#pragma once

#include <cstdint>
#include <cstring>

#include "magpie/fi.h"

namespace magpie::detail {

// Owns a handle obtained from IOOpen or an open operation and closes it with
// its own close operation.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HIOFILE h) : h_(h) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HIOFILE get() const { return h_; }
    HIOFILE* out() {
        reset();
        return &h_;
    }
    HIOFILE release() {
        HIOFILE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset() {
        if (h_) h_->close(h_);
        h_ = nullptr;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HIOFILE h_ = nullptr;
};

// Reads until size bytes have come, the stream ends or a read fails: a
// caller's stream may deliver less than asked at any read, and an answer
// must not depend on how the bytes were cut. *count holds the bytes read;
// a failing read's status is answered only when nothing came before it.
inline int32_t read_full(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    uint32_t done = 0;
    int32_t status = 0;
    while (done < size) {
        uint32_t got = 0;
        status = h->read(h, static_cast<uint8_t*>(buffer) + done, size - done, &got);
        if (status != 0 || got == 0 || got > size - done) break;
        done += got;
    }
    if (count) *count = done;
    return done == 0 ? status : 0;
}

// Fills a child-open record: parent, then the NUL-terminated name (cut to
// the record's capacity).
inline void make_open_record(IOOPENREC& rec, HIOFILE parent, const char* name) {
    std::memset(&rec, 0, sizeof rec);
    rec.parent = parent;
    const size_t n = strnlen(name, sizeof rec.name - 1);
    std::memcpy(rec.name, name, n);  // the record was zeroed: the name stays terminated
}

// Opens a child stream (kind 11) or storage (kind 12) of a storage, or a
// member (kind 40) of a ZIP view, by name. Answers the open operation's status.
inline int32_t open_child(HIOFILE parent, uint32_t kind, const char* name, OwnedHandle& child) {
    IOOPENREC rec;
    make_open_record(rec, parent, name);
    if (kind == IOOPEN_ZIP_MEMBER) rec.reserved_all_ones = ~uint64_t{0};
    HIOFILE h = nullptr;
    const int32_t status = parent->open(&h, kind, &rec, kind == IOOPEN_ZIP_MEMBER ? 0 : 1);
    if (status != 0) return status;
    // A caller's open operation may answer success without a handle.
    if (!h) return IOERR_NOFILE;
    child = OwnedHandle(h);
    return 0;
}

// Opens an archive view (IOOPEN_ZIP_VIEW or IOOPEN_CAB_VIEW) over stream
// through the stream's own open operation. A view is taken only when the
// operation answers success with a handle other than the stream: a caller's
// operation that answers 0 and leaves the stream in place gave no view, and
// closing that "view" would close the caller's stream.
inline int32_t open_view(HIOFILE stream, uint32_t kind, OwnedHandle& view) {
    HIOFILE h = stream;
    const int32_t status = stream->open(&h, kind, nullptr, 0);
    if (status != 0) return status;
    if (!h || h == stream) return IOERR_UNSUPPORTED;
    view = OwnedHandle(h);
    return 0;
}

// The open operation of plain streams: archive views (kinds 39 and 41) and
// derived ranges (kind 8); plain streams have no children.
int32_t plain_stream_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode);

// A read-only stream over [start, start + size) of a parent stream, which
// must outlive it.
int32_t open_range_stream(HIOFILE parent, int64_t start, int64_t size, HIOFILE* out);

// Writes name (cut to fit, NUL-terminated) for info query 3.
void copy_name(char* buffer, size_t capacity, const char* name);

// The info operation of a plain (non-storage) stream with an 8-bit name,
// which may be empty: queries 3, 14 and 24; nothing else is answered.
int32_t plain_stream_info(const char* name, uint32_t query, void* buffer);

}  // namespace magpie::detail
