#include "inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

namespace magpie::cli {
namespace {

const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character special";
    if (S_ISBLK(mode)) return "block special";
    return nullptr;
}

class Walker {
public:
    Walker(const InputOptions& options, const std::function<bool(Input)>& emit) : options_(options), emit_(emit) {}

    // Answers false when the consumer asked to stop.
    bool visit(const std::string& path, bool named) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) return skip(path, std::strerror(errno));
        struct stat st = lst;
        const bool is_link = S_ISLNK(lst.st_mode);
        if (is_link && ::stat(path.c_str(), &st) != 0) {
            // A broken link is reported, as file(1) does.
            return skip(path, "broken symbolic link");
        }
        if (S_ISDIR(st.st_mode)) {
            if (!options_.recursive) return skip(path, "is a directory (use -r to walk it)");
            // Links to directories met inside a walk are not followed unless
            // asked; one named on the command line is.
            if (is_link && !named && !options_.follow) return skip(path, "symbolic link to a directory (use --follow)");
            return walk(path, st);
        }
        if (!S_ISREG(st.st_mode) && !options_.special_files) {
            if (const char* kind = special_kind(st.st_mode))
                return skip(path, std::string(kind) + " (use --special-files to read it)");
        }
        return emit_(Input{Input::Kind::kPath, path, {}});
    }

private:
    bool skip(const std::string& path, std::string why) {
        return emit_(Input{Input::Kind::kSkip, path, std::move(why)});
    }

    bool walk(const std::string& dir, const struct stat& st) {
        // Guard against link loops: a directory already on the walk's path.
        for (const auto& [dev, ino] : stack_)
            if (dev == st.st_dev && ino == st.st_ino) return skip(dir, "directory loop");
        DIR* d = ::opendir(dir.c_str());
        if (!d) return skip(dir, std::strerror(errno));
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        stack_.emplace_back(st.st_dev, st.st_ino);
        const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
        bool go_on = true;
        for (const std::string& name : names)
            if (!(go_on = visit(prefix + name, false))) break;
        stack_.pop_back();
        return go_on;
    }

    const InputOptions& options_;
    const std::function<bool(Input)>& emit_;
    std::vector<std::pair<dev_t, ino_t>> stack_;
};

bool visit_named(Walker& walker, const std::string& path, const std::function<bool(Input)>& emit) {
    if (path == "-") return emit(Input{Input::Kind::kStdin, "-", {}});
    if (path.empty()) return emit(Input{Input::Kind::kSkip, path, "empty path"});
    return walker.visit(path, true);
}

}  // namespace

bool enumerate_inputs(const std::vector<std::string>& paths, const InputOptions& options,
                      const std::function<bool(Input)>& emit, std::string& error) {
    Walker walker(options, emit);
    for (const std::string& p : paths)
        if (!visit_named(walker, p, emit)) return true;
    if (options.files_from.empty()) return true;

    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.files_from != "-") {
        file.open(options.files_from, std::ios::binary);
        if (!file) {
            error = options.files_from + ": " + std::strerror(errno);
            return false;
        }
        in = &file;
    }
    const char separator = options.null_separated ? '\0' : '\n';
    std::string line;
    while (std::getline(*in, line, separator)) {
        if (!options.null_separated && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;  // blank lines in a list are passed over, as xargs does
        // A list names files; "-" in it is a file called "-", not standard input.
        if (!(line == "-" ? walker.visit(line, true) : visit_named(walker, line, emit))) return true;
    }
    return true;
}

}  // namespace magpie::cli
