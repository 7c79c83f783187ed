// Streams over files read in place: files opened by path, and regular files
// or block devices handed over as open descriptors. Reads go through pread at
// a tracked position, so tell costs nothing and the descriptor's own offset
// is never relied on or moved.
//
// Identification reads the start of a file many times over (every probe
// window refill, every record that tests an offset past the window, every
// container view), so the stream's first kHeadSize bytes are read once, on
// the first read and in one system call where the file allows, and reads
// that lie inside them are served from memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "host/file_stream.h"
#include "host/stream.h"
#include "host/stream_position.h"

namespace magpie::detail {
namespace {

constexpr uint32_t kHeadSize = 64 * 1024;

struct FileStream : MagpieStream {
    int fd = -1;
    bool owned = false;  // closed with the stream
    int64_t origin = 0;  // the file offset the stream starts at
    int64_t pos = 0;
    int64_t size = 0;    // 0: the file reports no length
    bool head_tried = false;
    std::unique_ptr<char[]> head;  // the stream's first head_length bytes
    uint32_t head_length = 0;
    int read_errno = 0;  // the first read failure, kept for IOINFO_READ_FAILED
    char name[260] = {};
};

FileStream* self(HIOFILE h) { return static_cast<FileStream*>(h); }

int32_t file_close(HIOFILE h) {
    FileStream* f = self(h);
    if (f->owned && f->fd >= 0) ::close(f->fd);
    delete f;
    return 0;
}

// Reads the head once, in one read where the file allows; without memory
// for it, reads go to the file.
void load_head(FileStream* f) {
    f->head_tried = true;
    // A file smaller than the head is read to the length it had when it was
    // opened, which spares the read that would only report its end; one that
    // reports no length (as some special file systems do) is read until the
    // end shows.
    const uint32_t wanted = f->size > 0 && f->size < kHeadSize ? static_cast<uint32_t>(f->size) : kHeadSize;
    f->head.reset(new (std::nothrow) char[wanted]);
    if (!f->head) return;
    uint32_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::pread(f->fd, f->head.get() + done, wanted - done, f->origin + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f->head.reset();  // the reads themselves meet and record the failure
            return;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    f->head_length = done;
}

// Serves a read from the head when it lies inside it, or runs into the end
// of a file that the head holds whole.
bool read_from_head(FileStream* f, void* buffer, uint32_t size, uint32_t* count) {
    if (!f->head_tried) load_head(f);
    if (!f->head) return false;
    const bool whole = f->head_length < kHeadSize;
    if (f->pos + static_cast<int64_t>(size) > f->head_length && !whole) return false;
    const uint32_t n = f->pos >= f->head_length ? 0
                                                : std::min<uint32_t>(size, f->head_length - static_cast<uint32_t>(f->pos));
    std::memcpy(buffer, f->head.get() + f->pos, n);
    f->pos += n;
    *count = n;
    return true;
}

int32_t file_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    FileStream* f = self(h);
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    if (read_from_head(f, buffer, size, count)) return 0;
    // Past the length the file had when opened there is nothing to read:
    // the end-of-stream records and the readers that take reads until the
    // end would otherwise each pay a system call to learn it.
    if (f->size > 0) {
        if (f->pos >= f->size) return 0;
        size = static_cast<uint32_t>(std::min<int64_t>(size, f->size - f->pos));
    }
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(f->fd, static_cast<char*>(buffer) + done, size - done, f->origin + f->pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failure is remembered even when some bytes came first: the
            // answer must not rest on data that stopped short of the file.
            if (f->read_errno == 0) f->read_errno = errno ? errno : EIO;
            if (done == 0) return IOERR_READ;
            break;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
        f->pos += n;
    }
    *count = done;
    return 0;
}

int32_t seek_to(FileStream* f, uint16_t whence, int64_t offset) {
    return seek_position(f->pos, f->size, whence, offset);
}

int32_t file_seek(HIOFILE h, uint16_t whence, int32_t offset) { return seek_to(self(h), whence, offset); }
int32_t file_seek64(HIOFILE h, uint16_t whence, int64_t offset) { return seek_to(self(h), whence, offset); }

int32_t file_tell(HIOFILE h, uint32_t* position) { return tell_position(self(h)->pos, position); }
int32_t file_tell64(HIOFILE h, int64_t* position) { return tell_position(self(h)->pos, position); }

int32_t file_info(HIOFILE h, uint32_t query, void* buffer) {
    FileStream* f = self(h);
    if (query == IOINFO_READ_FAILED) {
        if (f->read_errno == 0) return IOERR_UNSUPPORTED;
        if (buffer) *static_cast<int32_t*>(buffer) = f->read_errno;
        return 0;
    }
    return plain_stream_info(f->name, query, buffer);
}

// Files of the process file system that report no size are generated as
// they are read, and some of them wait for data that may never come (the
// kernel log) or change what they hold when read: they are left alone like
// devices.
bool is_generated_file(int fd, const struct stat& st) {
    constexpr long kProcMagic = 0x9fa0;
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// The last path component: a dot in a folder name is no extension.
const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* refusal_for(int fd, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    if (S_ISCHR(st.st_mode)) return "is a character device";
    if (S_ISBLK(st.st_mode)) return "is a block device";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (is_generated_file(fd, st)) return "is a generated file with no size";
    return nullptr;
}

}  // namespace

int32_t open_file_stream(const char* path, HIOFILE* out, const char** refusal) {
    if (!path || !out) return IOERR_BADPARAM;
    *out = nullptr;
    if (refusal) *refusal = nullptr;
    // Opened without waiting (a FIFO with no writer would block the open
    // itself) and then checked on the descriptor, so a special file put in
    // place of a regular one between a check and the open is never read.
    // The flag stays on: a generated file that has nothing to give answers
    // at once instead of blocking.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT ? IOERR_NOFILE : IOERR_UNKNOWN;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return IOERR_UNKNOWN;
    }
    if (const char* why = refusal_for(fd, st)) {
        ::close(fd);
        if (refusal) *refusal = why;
        errno = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return S_ISDIR(st.st_mode) ? IOERR_BADPARAM : IOERR_UNSUPPORTED;
    }
    const int32_t status = open_in_place_stream(fd, true, 0, st.st_size, path, out);
    if (status != 0) ::close(fd);
    return status;
}

int32_t open_in_place_stream(int fd, bool owned, int64_t origin, int64_t size, const char* name, HIOFILE* out) {
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    auto* f = new (std::nothrow) FileStream;
    if (!f) return IOERR_NOMEMORY;
    f->close = file_close;
    f->read = file_read;
    f->write = refuse_write;
    f->seek = file_seek;
    f->tell = file_tell;
    f->info = file_info;
    f->open = plain_stream_open;
    f->seek64 = file_seek64;
    f->tell64 = file_tell64;
    f->fd = fd;
    f->owned = owned;
    f->origin = origin;
    f->size = size;
    copy_name(f->name, sizeof f->name, name ? last_component(name) : nullptr);
    *out = f;
    return 0;
}

int32_t plain_stream_info(const char* name, uint32_t query, void* buffer) {
    switch (query) {
        case IOINFO_NAME:
            if (!buffer || name[0] == 0) return IOERR_UNSUPPORTED;
            copy_name(static_cast<char*>(buffer), 260, name);
            return 0;
        case IOINFO_NAME_FORM:
            if (!buffer) return IOERR_BADPARAM;
            *static_cast<uint32_t*>(buffer) = 2;
            return 0;
        case IOINFO_HAS_64BIT:
            return 0;
        default:
            return IOERR_UNSUPPORTED;  // not a storage; no class identifier
    }
}

void copy_name(char* buffer, size_t capacity, const char* name) {
    if (!buffer || capacity == 0) return;
    std::memset(buffer, 0, capacity);
    if (!name) return;
    size_t n = std::strlen(name);
    // Keep the end of an over-long name: the extension lives there.
    if (n > capacity - 1) name += n - (capacity - 1), n = capacity - 1;
    std::memcpy(buffer, name, n);
}

}  // namespace magpie::detail
