#include "members/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/descriptor_stream.h"
#include "host/file_stream.h"
#include "host/storage_stream.h"

namespace magpie::detail::members {
namespace {

std::string temp_directory(const std::string& configured) {
    if (!configured.empty()) return configured;
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// O_TMPFILE makes a file that never has a name; file systems without it get
// a mkstemp name that is removed before anything is written.
int make_unlinked_file(const std::string& dir) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = dir + "/magpie-member-XXXXXX";
    const int made = ::mkstemp(pattern.data());
    if (made < 0) return -1;
    ::unlink(pattern.c_str());
    ::fcntl(made, F_SETFD, FD_CLOEXEC);
    return made;
}

// Writes at the offset given: the descriptor's own offset stays at 0, where
// the streams over the file start.
bool write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at) {
    while (n) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        at += static_cast<uint64_t>(w);
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int64_t PrefixedSource::read(void* buffer, size_t size) {
    if (at_ < prefix_.size()) {
        const size_t n = std::min(size, prefix_.size() - at_);
        std::memcpy(buffer, prefix_.data() + at_, n);
        at_ += n;
        return static_cast<int64_t>(n);
    }
    return rest_.read(buffer, size);
}

int TempFiles::acquire() {
    if (open_ >= limit_) return -1;
    const int fd = make_unlinked_file(temp_directory(dir_));
    if (fd >= 0) ++open_;
    return fd;
}

void TempFiles::release(int fd) {
    if (fd < 0) return;
    ::close(fd);
    if (open_) --open_;
}

Content::~Content() { clear(); }

Content::Content(Content&& o) noexcept
    : memory_(std::move(o.memory_)), fd_(o.fd_), size_(o.size_), temps_(o.temps_) {
    o.fd_ = -1;
    o.size_ = 0;
}

Content& Content::operator=(Content&& o) noexcept {
    if (this != &o) {
        clear();
        memory_ = std::move(o.memory_);
        fd_ = o.fd_;
        size_ = o.size_;
        temps_ = o.temps_;
        o.fd_ = -1;
        o.size_ = 0;
    }
    return *this;
}

void Content::clear() {
    if (fd_ >= 0) {
        if (temps_) temps_->release(fd_);
        else ::close(fd_);
    }
    fd_ = -1;
    memory_.clear();
    memory_.shrink_to_fit();
    size_ = 0;
}

bool Content::append(const void* bytes, size_t n, uint64_t memory_cap, TempFiles* temps) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (fd_ < 0 && size_ + n > memory_cap) {
        const int fd = temps ? temps->acquire() : -1;
        if (fd < 0) return false;
        if (!write_all_at(fd, memory_.data(), memory_.size(), 0)) {
            temps->release(fd);
            return false;
        }
        fd_ = fd;
        temps_ = temps;
        memory_.clear();
        memory_.shrink_to_fit();
    }
    if (fd_ >= 0) {
        if (!write_all_at(fd_, p, n, size_)) return false;
    } else {
        try {
            memory_.insert(memory_.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    size_ += n;
    return true;
}

void Content::assign(std::vector<uint8_t> bytes) {
    clear();
    memory_ = std::move(bytes);
    size_ = memory_.size();
}

HIOFILE Content::open(const std::string& name) const {
    HIOFILE h = open_named(base_name(name));
    // A compound file opens as a storage, as IOOpen opens one.
    if (h) open_as_storage(&h);
    return h;
}

HIOFILE Content::open_plain() const { return open_named({}); }

HIOFILE Content::open_named(const std::string& base) const {
    HIOFILE h = nullptr;
    const char* name = base.empty() ? nullptr : base.c_str();
    if (fd_ >= 0) {
        // Read in place with positional reads, so any number of streams
        // over the file keep their own positions; the name is the member's,
        // for the tests that look at the extension, as in memory.
        const DescriptorLimits limits;
        return open_descriptor_stream(fd_, name, limits, &h, nullptr) == 0 ? h : nullptr;
    }
    return open_memory_stream(memory_.data(), memory_.size(), name, &h) == 0 ? h : nullptr;
}

std::string base_name(const std::string& name) {
    std::string_view s = name;
    while (s.ends_with('/')) s.remove_suffix(1);
    const size_t slash = s.find_last_of("/\\");
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return std::string(s);
}

}  // namespace magpie::detail::members
