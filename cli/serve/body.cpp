#include "serve/body.h"

#include "magpie/host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

namespace magpie::serve {
namespace {

std::string g_link_dir;  // set once before any request is served
std::atomic<uint64_t> g_link_counter{0};

void remove_link_dir() {
    if (!g_link_dir.empty()) ::rmdir(g_link_dir.c_str());
}

// The extension of name, as letters and digits only: all the link's name
// has to carry, and nothing a client could use to reach another path.
std::string safe_extension(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext;
    for (size_t i = dot + 1; i < base.size() && ext.size() < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(base[i]);
        if (!std::isalnum(c)) return {};
        ext += static_cast<char>(c);
    }
    return ext;
}

Identification identify_at(const std::string& path, Explanation* why, const IdentifyOptions& options) {
    return why ? identify_path_explained(path, *why, options) : identify_path(path, options);
}

}  // namespace

bool prepare_link_dir(const std::string& parent, std::string& error) {
    if (!g_link_dir.empty()) return true;
    std::string tmpl = (parent.empty() ? std::string("/tmp") : parent) + "/magpie-serve-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {  // mode 0700
        error = "cannot make a private folder under " + parent + ": " + std::strerror(errno);
        return false;
    }
    g_link_dir = tmpl;
    std::atexit(remove_link_dir);
    return true;
}

Identification identify_descriptor(int fd, const std::string& name, Explanation* why, const IdentifyOptions& options) {
    const std::string target = "/proc/self/fd/" + std::to_string(fd);
    const std::string ext = safe_extension(name);
    if (g_link_dir.empty() || ext.empty()) return identify_at(target, why, options);
    const std::string link = g_link_dir + "/" + std::to_string(g_link_counter.fetch_add(1)) + "." + ext;
    if (::symlink(target.c_str(), link.c_str()) != 0) return identify_at(target, why, options);
    Identification r = identify_at(link, why, options);
    ::unlink(link.c_str());
    return r;
}

Body::Body(const SpillOptions& options, uint64_t expected) : options_(options) {
    if (expected > 0 && expected <= options.threshold) {
        try {
            memory_.reserve(static_cast<size_t>(expected));
        } catch (const std::bad_alloc&) {
            // It grows as it arrives instead, or spills.
        }
    }
}

Body::~Body() {
    if (fd_ >= 0) ::close(fd_);
}

bool Body::write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = std::string("cannot store the body: ") + (n < 0 ? std::strerror(errno) : "short write");
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Body::spill() {
    const std::string dir = options_.dir.empty() ? "/tmp" : options_.dir;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
        // File systems without unnamed temporary files: a named one,
        // unlinked at once.
        std::string tmpl = dir + "/magpie-body-XXXXXX";
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(tmpl.c_str());
    }
    if (fd_ < 0) {
        error_ = "cannot store the body under " + dir + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = write_all(memory_.data(), memory_.size());
    std::string().swap(memory_);
    return ok;
}

bool Body::append(const char* data, size_t size) {
    size_ += size;
    if (fd_ < 0 && memory_.size() + size <= options_.threshold) {
        try {
            memory_.append(data, size);
            return true;
        } catch (const std::bad_alloc&) {
            // No memory for it: the file is the place.
        }
    }
    if (fd_ < 0 && !spill()) return false;
    return write_all(data, size);
}

Identification Body::identify(const std::string& name, Explanation* why, const IdentifyOptions& options) const {
    if (fd_ >= 0) return identify_descriptor(fd_, name, why, options);
    return why ? identify_buffer_explained(memory_.data(), memory_.size(), name, *why, options)
               : identify_buffer(memory_.data(), memory_.size(), name, options);
}

WalkSummary Body::walk_members(const std::string& name, const Identification& input, const MemberCallback& callback,
                               const MemberOptions& options) const {
    if (fd_ < 0) return walk_members_buffer(memory_.data(), memory_.size(), name, input, callback, options);
    // A spilled body is read through its descriptor; nothing else names it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_PATH, self.c_str(), 1) != 0 || !h) {
        WalkSummary none;
        none.input = input;
        return none;
    }
    WalkSummary summary = walk_members_handle(h, input, name, callback, options);
    h->close(h);
    return summary;
}

}  // namespace magpie::serve
