// Where the command's inputs come from: paths on the command line, standard
// input ("-"), directory walks, and path lists read from a file.
//
// Walks go by directory descriptors: each entry is opened relative to its
// open folder, so a path may grow past the system's path-length limit; the
// nesting depth is bounded by kMaxWalkDepth.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace magpie::cli {

// Folders nested deeper than this below a walked folder are reported, not
// entered (each level holds one open descriptor and its listing while it is
// walked).
inline constexpr unsigned kMaxWalkDepth = 2048;

// An open folder; entries found in it are opened relative to it, and it stays
// open while any of them waits to be identified.
class Directory {
public:
    explicit Directory(int fd) : fd_(fd) {}
    ~Directory() { ::close(fd_); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Input {
    enum class Kind {
        kPath,          // a file to identify
        kStdin,         // "-": standard input
        kSkip,          // reported, not read (error holds why)
        kUnfollowedLink // a link to a folder met in a walk: counted, not an input
    };
    Kind kind = Kind::kPath;
    std::string path;                     // as reported
    std::shared_ptr<const Directory> dir; // kPath: the folder name is in (null: the working directory)
    std::string name;                     // kPath: the name to open in dir
    std::string error;                    // kSkip: the one-line reason
};

// What the command says of a link to a folder that a walk passes over (with
// -v), and of a folder named without -r.
inline constexpr const char* kUnfollowedLinkReason = "symbolic link to a folder, not followed (use --follow)";
inline constexpr const char* kFolderWithoutWalkReason = "is a directory (use -r to walk it)";

struct InputOptions {
    bool recursive = false;      // walk directories
    bool follow = false;         // follow symbolic links to directories while walking
    bool special_files = false;  // read FIFOs, devices and pseudo-files instead of reporting them
    std::string files_from;      // read paths from this file ("-" for standard input)
    bool null_separated = false; // paths in files_from are NUL-separated
};

// Where enumeration is reading from and what it calls: emit for every input
// in order (answering false stops enumeration), and waiting just before it
// blocks for more of a list (so what was found so far can be answered first).
struct InputSink {
    std::function<bool(Input)> emit;
    std::function<void()> waiting;
};

// Calls sink.emit for every input, in order; a directory named on the
// command line is walked (sorted by name) when recursive, else reported.
// Answers false when files_from cannot be opened or read (with the reason in
// error).
bool enumerate_inputs(const std::vector<std::string>& paths, const InputOptions& options, const InputSink& sink,
                      std::string& error);

// Why a symbolic link could not be followed (errno of the stat or open that
// followed it): a dangling target and a cycle of links are told apart.
std::string link_failure(int error);

// Why a file of this mode is not read unless asked, or null for a file that
// is always read.
const char* special_kind(unsigned mode);

}  // namespace magpie::cli
