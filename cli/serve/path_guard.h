// Opening a file the client names by path, confined to one folder: the
// name is resolved beneath the folder's own descriptor, so ".." and links
// cannot lead out of it, whatever the folder holds.
#pragma once

#include <string>

namespace magpie::serve {

class PathGuard {
public:
    PathGuard() = default;
    ~PathGuard();
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

    // Opens the folder every request is confined to; false with error.
    bool open_root(const std::string& dir, std::string& error);
    bool enabled() const { return root_fd_ >= 0; }

    enum class Refusal { kNone, kOutside, kMissing, kNotRegular, kUnreadable };
    struct Opened {
        int fd = -1;  // the caller closes it
        Refusal refusal = Refusal::kNone;
        std::string reason;
    };
    // Opens path (relative to the folder, or absolute and inside it) for
    // reading: a regular file or a refusal.
    Opened open(const std::string& path) const;

private:
    // The path relative to the folder; false when it cannot lie inside.
    bool relative_form(const std::string& path, std::string& relative) const;

    int root_fd_ = -1;
    std::string root_;  // the folder's resolved path
};

}  // namespace magpie::serve
