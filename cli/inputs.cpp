#include "inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace magpie::cli {
namespace {

class Walker {
public:
    Walker(const InputOptions& options, const std::function<bool(Input)>& emit) : options_(options), emit_(emit) {}

    // A path given by the user. Answers false when the consumer asked to stop.
    bool visit_named(const std::string& path) {
        // Outside a walk nothing needs the type before the open, which
        // decides it on the descriptor (and sees the file only once).
        if (!options_.recursive) return emit_(Input{Input::Kind::kPath, path, nullptr, path, {}});
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return skip(path, std::strerror(errno));
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return skip(path, link_failure(errno));
        // A link to a folder named by the user is followed.
        if (S_ISDIR(st.st_mode)) return walk(path);
        return visit_file(nullptr, path, path, st.st_mode);
    }

private:
    using DirectoryRef = std::shared_ptr<const Directory>;
    struct Entry {
        std::string name;
        unsigned char type;
        bool operator<(const Entry& o) const { return name < o.name; }
    };
    // A folder being walked: its listing, sorted, and how far the walk got.
    struct Frame {
        DirectoryRef dir;
        std::vector<Entry> entries;
        size_t next = 0;
        std::string prefix;  // its path, ending in '/'
        dev_t dev;
        ino_t ino;
    };

    bool skip(const std::string& path, std::string why) {
        return emit_(Input{Input::Kind::kSkip, path, nullptr, {}, std::move(why)});
    }

    bool visit_file(const DirectoryRef& dir, const std::string& name, const std::string& path, mode_t mode) {
        if (!options_.special_files)
            if (const char* kind = special_kind(mode)) return skip(path, kind);
        return emit_(Input{Input::Kind::kPath, path, dir, name, {}});
    }

    // Walks the folder at path, depth first in name order. The walk keeps its
    // own stack of open folders rather than recursing, so its depth costs
    // memory, not the thread's stack.
    bool walk(const std::string& path) {
        if (!enter(AT_FDCWD, path, path, true)) return false;
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next == top.entries.size()) {
                stack_.pop_back();
                continue;
            }
            const Entry entry = std::move(top.entries[top.next++]);
            const DirectoryRef dir = top.dir;  // top may move when a folder is entered
            if (!visit_entry(dir, entry, top.prefix + entry.name)) {
                stack_.clear();
                return false;
            }
        }
        return true;
    }

    // An entry met in a walk; the folder's listing gave its type (or not,
    // on file systems that leave it out).
    bool visit_entry(const DirectoryRef& dir, const Entry& e, const std::string& path) {
        struct stat st {};
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir->fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return skip(path, std::strerror(errno));
            type = IFTODT(st.st_mode);
        }
        if (type == DT_DIR) return enter(dir->fd(), e.name, path, false);
        if (type != DT_LNK) return visit_file(dir, e.name, path, DTTOIF(type));
        if (::fstatat(dir->fd(), e.name.c_str(), &st, 0) != 0) return skip(path, link_failure(errno));
        if (!S_ISDIR(st.st_mode)) return visit_file(dir, e.name, path, st.st_mode);
        // Links to folders met inside a walk are not followed unless asked;
        // that is no failure, only counted.
        if (!options_.follow) return emit_(Input{Input::Kind::kUnfollowedLink, path, nullptr, {}, {}});
        return enter(dir->fd(), e.name, path, true);
    }

    // Opens the folder name (relative to the folder parent), lists it and
    // puts it on the walk's stack; a folder that cannot be walked is
    // reported. Answers false when the consumer asked to stop.
    bool enter(int parent, const std::string& name, const std::string& path, bool through_link) {
        if (stack_.size() > kMaxWalkDepth)
            return skip(path, "folder nested more than " + std::to_string(kMaxWalkDepth) + " levels deep");
        const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
        const int fd = ::openat(parent, name.c_str(), flags);
        if (fd < 0) return skip(path, std::strerror(errno));
        const auto dir = std::make_shared<const Directory>(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return skip(path, std::strerror(errno));
        // A folder already on the walk's path is reached through a link.
        for (const Frame& f : stack_)
            if (f.dev == st.st_dev && f.ino == st.st_ino) return skip(path, "directory loop");
        Frame frame{dir, {}, 0, path.back() == '/' ? path : path + "/", st.st_dev, st.st_ino};
        if (const int error = list(fd, frame.entries)) return skip(path, std::strerror(error));
        std::sort(frame.entries.begin(), frame.entries.end());
        stack_.push_back(std::move(frame));
        return true;
    }

    // Reads the folder's entries straight from the descriptor (a directory
    // stream would hold a buffer of its own at every level); answers 0 or
    // the errno of a failed read.
    int list(int fd, std::vector<Entry>& entries) {
        while (true) {
            const ssize_t n = ::getdents64(fd, listing_, sizeof listing_);
            if (n == 0) return 0;
            if (n < 0 && errno == EINTR) continue;  // a signal, not the end of the listing
            if (n < 0) return errno;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(listing_ + at);
                at += e->d_reclen;
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    entries.push_back(Entry{e->d_name, e->d_type});
            }
        }
    }

    const InputOptions& options_;
    const std::function<bool(Input)>& emit_;
    std::vector<Frame> stack_;
    alignas(dirent64) char listing_[32768];
};

// Reads a list of paths from a descriptor, separator by separator, calling
// waiting before a read that would block.
class ListReader {
public:
    ListReader(int fd, char separator, const std::function<void()>& waiting)
        : fd_(fd), separator_(separator), waiting_(waiting) {}

    // Answers 1 with the next line, 0 at the end, -1 when a read failed
    // (errno holds why).
    int next(std::string& line) {
        while (true) {
            const size_t end = buffer_.find(separator_, start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return 1;
            }
            if (ended_) {
                if (start_ == buffer_.size()) return 0;
                line.assign(buffer_, start_);
                start_ = buffer_.size();
                return 1;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            if (!fill()) return -1;
        }
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (waiting_ && ::poll(&p, 1, 0) == 0) waiting_();
        char chunk[65536];
        while (true) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                ::poll(&p, 1, -1);
                continue;
            }
            if (n < 0) return false;
            if (n == 0) ended_ = true;
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    char separator_;
    const std::function<void()>& waiting_;
    std::string buffer_;
    size_t start_ = 0;
    bool ended_ = false;
};

bool read_list(Walker& walker, const InputOptions& options, const InputSink& sink, std::string& error) {
    const bool from_stdin = options.files_from == "-";
    const std::string list_name = from_stdin ? "standard input" : options.files_from;
    const int fd = from_stdin ? 0 : ::open(options.files_from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = list_name + ": " + std::strerror(errno);
        return false;
    }
    ListReader reader(fd, options.null_separated ? '\0' : '\n', sink.waiting);
    std::string line;
    int got;
    while ((got = reader.next(line)) > 0) {
        if (!options.null_separated && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;  // blank lines in a list are passed over, as xargs does
        // A NUL cannot be part of a path: the line names no file (the open
        // would name a shorter one).
        const bool named = line.find('\0') == std::string::npos;
        // A list names files; "-" in it is a file called "-", not standard input.
        if (!(named ? walker.visit_named(line)
                    : sink.emit(Input{Input::Kind::kSkip, line, nullptr, {}, "the name holds a NUL byte"})))
            break;
    }
    const int read_error = errno;
    if (!from_stdin) ::close(fd);
    if (got < 0) {
        error = list_name + ": " + std::strerror(read_error);
        return false;
    }
    return true;
}

}  // namespace

std::string link_failure(int error) {
    if (error == ENOENT) return "broken symbolic link";
    if (error == ELOOP) return "symbolic link loop";
    return std::strerror(error);
}

const char* special_kind(unsigned mode) {
    if (S_ISFIFO(mode)) return "FIFO (named pipe) (use --special-files to read it)";
    if (S_ISSOCK(mode)) return "socket (use --special-files to read it)";
    if (S_ISCHR(mode)) return "character special (use --special-files to read it)";
    if (S_ISBLK(mode)) return "block special (use --special-files to read it)";
    return nullptr;
}

bool enumerate_inputs(const std::vector<std::string>& paths, const InputOptions& options, const InputSink& sink,
                      std::string& error) {
    Walker walker(options, sink.emit);
    for (const std::string& p : paths) {
        const bool go_on = p == "-"    ? sink.emit(Input{Input::Kind::kStdin, "-", nullptr, {}, {}})
                           : p.empty() ? sink.emit(Input{Input::Kind::kSkip, p, nullptr, {}, "empty path"})
                                       : walker.visit_named(p);
        if (!go_on) return true;
    }
    if (options.files_from.empty()) return true;
    return read_list(walker, options, sink, error);
}

}  // namespace magpie::cli
