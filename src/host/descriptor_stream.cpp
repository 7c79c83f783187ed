// Streams over descriptors.
//
// A regular file with a size, or a block device, is read in place, as a
// file stream over the descriptor (file_stream.h): its first bytes are read
// once and served from memory, since identification reads the start of an
// input many times over.
//
// Anything else (a pipe, a FIFO, a terminal, a socket, a character device, a
// pseudo-file that reports no size) can be read only once, in order. Its
// bytes are kept as they arrive: the first ones in memory, the rest in a
// private temporary file, so a seek back or a look at the end costs no more
// memory however long the stream is. Reads run only as far as a read
// position needs; asking for the end (a seek from the end, as trailer and
// size tests do) reads the stream to its end, or to the bound.
#include "host/descriptor_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/file_stream.h"
#include "host/stream.h"
#include "host/stream_position.h"

namespace magpie::detail {
namespace {

constexpr uint32_t kChunk = 64 * 1024;

// A descriptor read once and in order; a file read in place is a file
// stream (file_stream.h).
struct DescriptorStream : MagpieStream {
    int fd = -1;
    int64_t pos = 0;
    int64_t size = 0;    // the bytes taken in so far
    bool ended = false;  // no more bytes will be taken in
    DescriptorLimits limits;
    std::unique_ptr<char[]> head;
    uint32_t head_capacity = 0;
    uint32_t head_length = 0;
    int spill = -1;  // bytes past the head
    int error = 0;
    char name[260] = {};
};

DescriptorStream* self(HIOFILE h) { return static_cast<DescriptorStream*>(h); }

int32_t descriptor_close(HIOFILE h) {
    DescriptorStream* d = self(h);
    if (d->spill >= 0) ::close(d->spill);
    delete d;
    return 0;
}

// Reads until count bytes arrived or the data ends; answers the count or
// -1 with errno set.
ssize_t pread_fully(int fd, char* buffer, size_t count, int64_t at) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, count - done, at + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// --- sequential -------------------------------------------------------------

// A file no other process can open: unlinked from the start where the file
// system allows, else created under a random name and unlinked at once.
int open_spill_file() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = std::string(dir) + "/magpie-stream-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

// Waits until fd has data, the data ends, or the timeout passes; answers
// false when the wait ended the data.
bool wait_readable(DescriptorStream* d) {
    pollfd p{d->fd, POLLIN, 0};
    while (true) {
        const int n = ::poll(&p, 1, d->limits.read_timeout_ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) {
            d->error = errno;
            return false;
        }
    }
}

// Keeps count bytes that arrived: in the head while it has room, the rest in
// the spill file.
bool keep(DescriptorStream* d, const char* bytes, uint32_t count) {
    const uint32_t in_head = std::min(count, d->head_capacity - d->head_length);
    std::memcpy(d->head.get() + d->head_length, bytes, in_head);
    d->head_length += in_head;
    d->size += in_head;
    bytes += in_head;
    count -= in_head;
    if (count == 0) return true;
    if (d->spill < 0 && (d->spill = open_spill_file()) < 0) {
        d->error = errno;
        return false;
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(d->spill, bytes + done, count - done, d->size - d->head_length + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            d->error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    d->size += count;
    return true;
}

// Hands kept bytes to the caller's observer. One that throws cannot follow
// the stream any more: the input then counts as unreadable, and nothing
// escapes through the identification.
bool observe(DescriptorStream* d, const char* bytes, size_t count) {
    try {
        (*d->limits.observe)(bytes, count);
        return true;
    } catch (...) {
        d->error = ECANCELED;
        d->ended = true;
        return false;
    }
}

// Takes in bytes until the stream holds target bytes or no more will come.
void take_in(DescriptorStream* d, int64_t target) {
    if (d->limits.max_bytes && static_cast<uint64_t>(target) > d->limits.max_bytes)
        target = static_cast<int64_t>(d->limits.max_bytes);
    char chunk[kChunk];
    while (!d->ended && d->size < target) {
        if (d->limits.read_timeout_ms >= 0 && !wait_readable(d)) break;
        uint32_t want = kChunk;
        if (d->limits.max_bytes) want = static_cast<uint32_t>(std::min<uint64_t>(want, d->limits.max_bytes - d->size));
        const ssize_t n = ::read(d->fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        // A descriptor left non-blocking by whoever opened it waits here as
        // a blocking one would.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(d)) continue;
        if (n < 0 && !d->error && errno != EAGAIN && errno != EWOULDBLOCK) d->error = errno;
        if (n <= 0 || !keep(d, chunk, static_cast<uint32_t>(n))) break;
        if (d->limits.observe && !observe(d, chunk, static_cast<size_t>(n))) break;
    }
    if (d->size < target) d->ended = true;
}

int32_t sequential_read(DescriptorStream* d, char* buffer, uint32_t size, uint32_t* count) {
    take_in(d, d->pos + size);
    if (d->pos >= d->size) return d->error ? IOERR_READ : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size, d->size - d->pos));
    uint32_t done = 0;
    if (d->pos < d->head_length) {
        done = std::min(n, d->head_length - static_cast<uint32_t>(d->pos));
        std::memcpy(buffer, d->head.get() + d->pos, done);
    }
    if (done < n) {
        const ssize_t got = pread_fully(d->spill, buffer + done, n - done, d->pos + done - d->head_length);
        if (got < 0) {
            if (!d->error) d->error = errno;
            if (done == 0) return IOERR_READ;
        } else {
            done += static_cast<uint32_t>(got);
        }
    }
    d->pos += done;
    *count = done;
    return 0;
}

// --- the operations -----------------------------------------------------------

int32_t descriptor_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    return sequential_read(self(h), static_cast<char*>(buffer), size, count);
}

int32_t descriptor_seek64(HIOFILE h, uint16_t whence, int64_t offset) {
    DescriptorStream* d = self(h);
    if (whence == 2) take_in(d, INT64_MAX);
    return seek_position(d->pos, d->size, whence, offset);
}

int32_t descriptor_seek(HIOFILE h, uint16_t whence, int32_t offset) { return descriptor_seek64(h, whence, offset); }
int32_t descriptor_tell(HIOFILE h, uint32_t* position) { return tell_position(self(h)->pos, position); }
int32_t descriptor_tell64(HIOFILE h, int64_t* position) { return tell_position(self(h)->pos, position); }

// A failed read, or a temporary file that could not be written, answers
// the read-failure query: identification then reports the input as
// unreadable rather than judge the bytes that came.
int32_t descriptor_info(HIOFILE h, uint32_t query, void* buffer) {
    DescriptorStream* d = self(h);
    if (query == IOINFO_READ_FAILED) {
        if (!d->error) return IOERR_UNSUPPORTED;
        if (buffer) *static_cast<uint32_t*>(buffer) = static_cast<uint32_t>(d->error);
        return 0;
    }
    return plain_stream_info(d->name, query, buffer);
}

// A regular file that reports a size, or a block device, is read in place
// from the descriptor's offset (which is left where it was): opens it so
// and answers true, or answers false for a descriptor read in order. A
// descriptor the caller has only just opened is at offset 0, and a regular
// file's size is in its status, so neither costs a system call.
bool open_in_place(int fd, const struct stat& st, bool fresh, const char* name, HIOFILE* out, int32_t& status,
                   int& error) {
    if (!(S_ISREG(st.st_mode) && st.st_size > 0) && !S_ISBLK(st.st_mode)) return false;
    const off_t at = fresh ? 0 : ::lseek(fd, 0, SEEK_CUR);
    const off_t end = S_ISREG(st.st_mode) ? st.st_size : ::lseek(fd, 0, SEEK_END);
    if (end < 0 || (S_ISBLK(st.st_mode) && ::lseek(fd, at, SEEK_SET) < 0)) {
        error = errno;
        status = IOERR_UNKNOWN;
        return true;
    }
    const int64_t origin = at > 0 ? at : 0;
    status = open_in_place_stream(fd, false, origin, std::max<int64_t>(0, end - origin), name, out);
    if (status != 0) error = ENOMEM;
    return true;
}

}  // namespace

int32_t open_descriptor_stream(int fd, const char* name, const DescriptorLimits& limits, HIOFILE* out, int* error,
                               const struct stat* opened) {
    int ignored = 0;
    if (!error) error = &ignored;
    if (!out) return *error = EINVAL, IOERR_BADPARAM;
    *out = nullptr;
    struct stat taken {};
    if (fd < 0 || (!opened && ::fstat(fd, &taken) != 0)) return *error = fd < 0 ? EBADF : errno, IOERR_BADPARAM;
    const struct stat& st = opened ? *opened : taken;
    if (S_ISDIR(st.st_mode)) return *error = EISDIR, IOERR_BADPARAM;
    int32_t status = 0;
    if (open_in_place(fd, st, opened != nullptr, name, out, status, *error)) return status;
    auto d = std::unique_ptr<DescriptorStream>(new (std::nothrow) DescriptorStream);
    if (!d) return *error = ENOMEM, IOERR_NOMEMORY;
    d->close = descriptor_close;
    d->read = descriptor_read;
    d->write = refuse_write;
    d->seek = descriptor_seek;
    d->tell = descriptor_tell;
    d->info = descriptor_info;
    d->open = plain_stream_open;
    d->seek64 = descriptor_seek64;
    d->tell64 = descriptor_tell64;
    d->fd = fd;
    d->limits = limits;
    d->head_capacity = std::max<uint32_t>(limits.memory_bytes, kChunk);
    d->head.reset(new (std::nothrow) char[d->head_capacity]);
    if (!d->head) return *error = ENOMEM, IOERR_NOMEMORY;
    if (name) {
        const char* slash = std::strrchr(name, '/');
        copy_name(d->name, sizeof d->name, slash ? slash + 1 : name);
    }
    *out = d.release();
    return 0;
}

}  // namespace magpie::detail
