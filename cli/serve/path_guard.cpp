#include "serve/path_guard.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace magpie::serve {
namespace {

// The file is opened as a location only: opening a device or a FIFO for
// reading can block or have effects, and nothing is read until it is known
// to be a regular file (it is then opened for reading through the
// descriptor table).
constexpr int kOpenFlags = O_PATH | O_CLOEXEC;

int open_beneath(int root, const std::string& relative) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// Where openat2 is missing: one component at a time, refusing ".." and every
// symbolic link (stricter than needed, never looser).
int open_by_components(int root, const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) {
        errno = EISDIR;
        return -1;
    }
    int dir = ::dup(root);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0 && errno == ENOTDIR) errno = EXDEV;  // a link where a folder was named
        dir = next;
    }
    if (dir < 0) return -1;
    const int fd = ::openat(dir, parts.back().c_str(), kOpenFlags | O_NOFOLLOW);
    const int saved = errno;
    ::close(dir);
    errno = saved == ELOOP ? EXDEV : saved;
    return fd;
}

// The located file, now known to be regular, opened for reading through
// the descriptor table: the very file that was checked, whatever has
// happened to its path since.
int open_for_reading(int located) {
    const std::string self = "/proc/self/fd/" + std::to_string(located);
    int fd;
    do {
        fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

PathGuard::~PathGuard() {
    if (root_fd_ >= 0) ::close(root_fd_);
}

bool PathGuard::open_root(const std::string& dir, std::string& error) {
    char resolved[PATH_MAX];
    if (!::realpath(dir.c_str(), resolved)) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    root_fd_ = ::open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    root_ = resolved;
    return true;
}

bool PathGuard::relative_form(const std::string& path, std::string& relative) const {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (path[0] != '/') {
        relative = path;
        return true;
    }
    // An absolute path names the folder itself, component for component.
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    relative = path.substr(prefix.size());
    return !relative.empty();
}

PathGuard::Opened PathGuard::open(const std::string& path) const {
    Opened out;
    std::string relative;
    if (!relative_form(path, relative)) {
        out.refusal = Refusal::kOutside;
        out.reason = "the path is outside the folder the server may read";
        return out;
    }
    int fd = open_beneath(root_fd_, relative);
    if (fd < 0 && errno == ENOSYS) fd = open_by_components(root_fd_, relative);
    if (fd < 0) {
        const int e = errno;
        if (e == EXDEV || e == ELOOP) {
            out.refusal = Refusal::kOutside;
            out.reason = "the path leads outside the folder the server may read";
        } else if (e == ENOENT || e == ENOTDIR) {
            out.refusal = Refusal::kMissing;
            out.reason = std::strerror(e);
        } else {
            out.refusal = Refusal::kUnreadable;
            out.reason = std::strerror(e);
        }
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {  // the component walk does not follow links
        ::close(fd);
        out.refusal = Refusal::kOutside;
        out.reason = "the path leads outside the folder the server may read";
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        out.refusal = Refusal::kNotRegular;
        out.reason = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        return out;
    }
    out.fd = open_for_reading(fd);
    const int e = errno;
    ::close(fd);
    if (out.fd < 0) {
        out.refusal = Refusal::kUnreadable;
        out.reason = std::strerror(e);
    }
    return out;
}

}  // namespace magpie::serve
