#include "file_object_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "magpie/host.h"

namespace magpie::python {
namespace {

// Objects that cannot seek are buffered as they are read; this bounds what
// one identification keeps of a pipe or socket that never ends.
constexpr int64_t kUnseekableCap = int64_t{256} << 20;
constexpr uint32_t kFillChunk = 64 * 1024;
// The read-ahead window of seekable objects, as it grows.
constexpr uint32_t kFirstWindow = 64 * 1024;
constexpr uint32_t kMaxWindow = 1024 * 1024;

int32_t refuse_open(HIOFILE*, uint32_t, void*, uint32_t) { return IOERR_UNSUPPORTED; }

int32_t refuse_write(HIOFILE, const void*, uint32_t, uint32_t* count) {
    if (count) *count = 0;
    return IOERR_UNSUPPORTED;
}

FileObjectStream* self(HIOFILE h) { return static_cast<FileObjectStream*>(h); }

[[noreturn]] void raise_not_binary() {
    PyErr_SetString(PyExc_TypeError, "the file object's read() must answer bytes (open it in binary mode)");
    throw py::error_already_set();
}

// What one read() answered, as bytes; None (a non-blocking object with
// nothing ready) is no bytes.
std::string_view bytes_of(const py::object& chunk) {
    if (chunk.is_none()) return {};
    if (!PyBytes_Check(chunk.ptr())) raise_not_binary();
    return {PyBytes_AS_STRING(chunk.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()))};
}

bool answers_true(const py::object& file, const char* method) {
    if (!py::hasattr(file, method)) return false;
    try {
        return py::bool_(file.attr(method)());
    } catch (py::error_already_set&) {
        return false;  // io.UnsupportedOperation and the like
    }
}

// The descriptor of a regular file the object only reads, or -1. Objects
// open for writing may hold bytes their descriptor has not seen yet.
int readonly_regular_descriptor(const py::object& file) {
    try {
        if (!py::hasattr(file, "fileno") || !py::hasattr(file, "mode")) return -1;
        const std::string mode = py::str(file.attr("mode"));
        if (mode.find_first_of("wax+") != std::string::npos) return -1;
        const int fd = file.attr("fileno")().cast<int>();
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return fd;
    } catch (py::error_already_set&) {
        return -1;  // io.UnsupportedOperation: no descriptor
    } catch (py::cast_error&) {
        return -1;
    }
}

}  // namespace

FileObjectStream::FileObjectStream(py::object file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {
    close = op_close;
    read = op_read;
    write = refuse_write;
    seek = op_seek;
    tell = op_tell;
    info = op_info;
    open = refuse_open;
    seek64 = op_seek64;
    tell64 = op_tell64;

    read_ = file_.attr("read");
    if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
    seekable_ = answers_true(file_, "seekable") && py::hasattr(file_, "tell");
    if (seekable_) {
        seek_ = file_.attr("seek");
        try {
            base_ = file_.attr("tell")().cast<int64_t>();
        } catch (py::error_already_set&) {
            seekable_ = false;
        } catch (py::cast_error&) {
            seekable_ = false;
        }
        if (seekable_) fd_ = readonly_regular_descriptor(file_);
    }
    // What a plain stream of this name answers to info queries, and its open
    // operation (derived ranges, ZIP and cabinet views over the handle in
    // *out), come from an empty memory stream of the library's own under
    // the same name: a file object's stream then opens views and reports its
    // name exactly as a file's does. Opened last, since the destructor that
    // closes it does not run when the constructor throws.
    static const char kNothing[1] = {0};
    IOMEMSPEC spec{kNothing, 0, name_.empty() ? nullptr : name_.c_str()};
    if (IOOpen(&plain_, IOTYPE_MEMORY, &spec, 1) == 0 && plain_) open = plain_->open;
}

FileObjectStream::~FileObjectStream() {
    if (plain_) plain_->close(plain_);
    if (!seekable_ || real_ == 0) return;
    try {
        seek_(base_, 0);
    } catch (py::error_already_set& e) {
        remember(e);  // the caller is told through failure() when it still asks
    }
}

void FileObjectStream::remember(py::error_already_set& e) {
    if (!failure_) failure_.emplace(std::move(e));
}

bool FileObjectStream::starts_as_compound_file() {
    static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    unsigned char head[8] = {};
    uint32_t got = 0;
    const int64_t was = pos_;
    if (seek_to(0, 0) != 0 || read_into(head, sizeof head, &got) != 0) return false;
    seek_to(0, was);
    return got == sizeof head && std::memcmp(head, kMagic, sizeof head) == 0;
}

bool FileObjectStream::read_all(std::string& out, std::size_t cap) {
    const std::optional<int64_t> n = size();
    if (!n || *n < 0 || static_cast<uint64_t>(*n) > cap) return false;
    out.resize(static_cast<std::size_t>(*n));
    if (seek_to(0, 0) != 0) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        uint32_t got = 0;
        const auto want = static_cast<uint32_t>(std::min<std::size_t>(out.size() - done, 1u << 20));
        if (read_into(out.data() + done, want, &got) != 0 || got == 0) break;
        done += got;
    }
    out.resize(done);
    return !failure_;
}

bool FileObjectStream::fill_to(int64_t end) {
    end = std::min(end, kUnseekableCap);
    if (at_end_ || static_cast<int64_t>(buffered_.size()) >= end) return true;
    py::gil_scoped_acquire gil;
    while (!at_end_ && static_cast<int64_t>(buffered_.size()) < end) {
        try {
            const int64_t want = std::min<int64_t>(kFillChunk, end - static_cast<int64_t>(buffered_.size()));
            py::object chunk = read_(want);
            if (chunk.is_none()) return true;  // a non-blocking object with nothing yet
            const std::string_view bytes = bytes_of(chunk);
            if (bytes.empty()) at_end_ = true;
            buffered_.append(bytes);
        } catch (py::error_already_set& e) {
            remember(e);
            at_end_ = true;
            return false;
        }
    }
    if (static_cast<int64_t>(buffered_.size()) >= kUnseekableCap) at_end_ = true;
    return true;
}

int32_t FileObjectStream::read_into(void* buffer, uint32_t size, uint32_t* count) {
    if (count) *count = 0;
    if (!buffer || !count) return IOERR_BADPARAM;
    if (failure_) return IOERR_READ;
    if (fd_ >= 0) return pread_into(buffer, size, count);
    if (!seekable_) {
        fill_to(pos_ + size);
        const int64_t have = static_cast<int64_t>(buffered_.size()) - pos_;
        const uint32_t n = have <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(have, size));
        if (n) std::memcpy(buffer, buffered_.data() + pos_, n);
        pos_ += n;
        *count = n;
        return failure_ && n == 0 ? IOERR_READ : 0;
    }
    return read_ahead(static_cast<char*>(buffer), size, count);
}

int32_t FileObjectStream::read_ahead(char* buffer, uint32_t size, uint32_t* count) {
    uint32_t done = 0;
    while (done < size) {
        const int64_t end = ahead_at_ + static_cast<int64_t>(ahead_.size());
        if (pos_ < ahead_at_ || pos_ >= end) {
            // Reads that follow on from one another widen the window, so a
            // walk that streams through the object calls it a few times a
            // MiB rather than once a block: each call takes the GIL, which
            // other threads may hold for a switch interval. A read elsewhere
            // asks for no more than its own size, so an identification that
            // looks at a few places reads little more than those.
            window_ = pos_ == end && end > 0 ? std::clamp<uint32_t>(window_ * 2, kFirstWindow, kMaxWindow) : 0;
            const uint32_t want = std::max(size - done, window_);
            ahead_.resize(want);
            uint32_t got = 0;
            const int32_t rc = read_object(ahead_.data(), want, &got);
            ahead_.resize(got);
            ahead_at_ = pos_;
            if (rc != 0 && done == 0) return rc;
            if (got == 0) break;  // the end, or a failure after some bytes: those are delivered first
        }
        const auto n = static_cast<uint32_t>(
            std::min<int64_t>(size - done, ahead_at_ + static_cast<int64_t>(ahead_.size()) - pos_));
        std::memcpy(buffer + done, ahead_.data() + (pos_ - ahead_at_), n);
        done += n;
        pos_ += n;
    }
    *count = done;
    return 0;
}

int32_t FileObjectStream::read_object(char* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    if (failure_) return IOERR_READ;
    py::gil_scoped_acquire gil;
    try {
        if (real_ != pos_) {
            seek_(base_ + pos_, 0);
            real_ = pos_;
        }
        uint32_t n = 0;
        if (readinto_) {
            // Into a bytearray of its own, not a view of our buffer: the
            // object may keep what it was given past this call.
            py::object scratch = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, size));
            if (!scratch) throw py::error_already_set();
            py::object got = readinto_(scratch);
            n = got.is_none() ? 0 : std::min<uint32_t>(size, got.cast<uint32_t>());
            n = std::min<uint32_t>(n, static_cast<uint32_t>(PyByteArray_GET_SIZE(scratch.ptr())));
            std::memcpy(buffer, PyByteArray_AS_STRING(scratch.ptr()), n);
        } else {
            const std::string_view bytes = bytes_of(read_(size));
            n = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), size));
            std::memcpy(buffer, bytes.data(), n);
        }
        real_ += n;
        *count = n;
        return 0;
    } catch (py::error_already_set& e) {
        remember(e);
    } catch (py::cast_error&) {
        // readinto() answered something other than a count
        try {
            raise_not_binary();
        } catch (py::error_already_set& e) {
            remember(e);
        }
    }
    return IOERR_READ;
}

int32_t FileObjectStream::pread_into(void* buffer, uint32_t size, uint32_t* count) {
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done, base_ + pos_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0) return IOERR_READ;
        if (n <= 0) break;  // a failure after some bytes: those are delivered first
        done += static_cast<uint32_t>(n);
    }
    pos_ += done;
    *count = done;
    return 0;
}

std::optional<int64_t> FileObjectStream::size() {
    if (size_) return size_;
    if (fd_ >= 0) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        size_ = std::max<int64_t>(0, st.st_size - base_);
        return size_;
    }
    if (!seekable_) {
        fill_to(kUnseekableCap);
        size_ = static_cast<int64_t>(buffered_.size());
        return size_;
    }
    py::gil_scoped_acquire gil;
    try {
        const int64_t end = seek_(0, 2).cast<int64_t>();
        real_ = end - base_;
        size_ = std::max<int64_t>(0, end - base_);
    } catch (py::error_already_set& e) {
        remember(e);
    } catch (py::cast_error&) {
        // seek() answered no position: the size stays unknown
    }
    return size_;
}

int32_t FileObjectStream::seek_to(uint16_t whence, int64_t offset) {
    int64_t from = 0;
    if (whence == 1) {
        from = pos_;
    } else if (whence == 2) {
        const std::optional<int64_t> n = size();
        if (!n) return IOERR_UNSUPPORTED;
        from = *n;
    } else if (whence != 0) {
        return IOERR_BADPARAM;
    }
    if (offset < 0 ? from < INT64_MIN - offset : from > INT64_MAX - offset) return IOERR_BADPARAM;
    if (from + offset < 0) return IOERR_BADPARAM;
    pos_ = from + offset;  // past the end is allowed; reads there deliver nothing
    return 0;
}

int32_t FileObjectStream::op_close(HIOFILE) { return 0; }  // the caller owns the object

int32_t FileObjectStream::op_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count) {
    return self(h)->read_into(buffer, size, count);
}

int32_t FileObjectStream::op_seek(HIOFILE h, uint16_t whence, int32_t offset) {
    return self(h)->seek_to(whence, offset);
}

int32_t FileObjectStream::op_seek64(HIOFILE h, uint16_t whence, int64_t offset) {
    return self(h)->seek_to(whence, offset);
}

int32_t FileObjectStream::op_tell(HIOFILE h, uint32_t* position) {
    if (!position) return IOERR_BADPARAM;
    const int64_t pos = self(h)->pos_;
    if (pos > static_cast<int64_t>(UINT32_MAX)) return IOERR_UNSUPPORTED;
    *position = static_cast<uint32_t>(pos);
    return 0;
}

int32_t FileObjectStream::op_tell64(HIOFILE h, int64_t* position) {
    if (!position) return IOERR_BADPARAM;
    *position = self(h)->pos_;
    return 0;
}

int32_t FileObjectStream::op_info(HIOFILE h, uint32_t query, void* buffer) {
    HIOFILE plain = self(h)->plain_;
    return plain ? plain->info(plain, query, buffer) : IOERR_UNSUPPORTED;
}

}  // namespace magpie::python
