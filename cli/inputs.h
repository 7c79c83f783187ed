// Where the command's inputs come from: paths on the command line, standard
// input ("-"), directory walks, and path lists read from a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace magpie::cli {

struct Input {
    enum class Kind {
        kPath,    // a path to identify
        kStdin,   // "-": standard input
        kSkip,    // reported, not read (error holds why)
    };
    Kind kind = Kind::kPath;
    std::string path;
    std::string error;  // for kSkip: the one-line reason
};

struct InputOptions {
    bool recursive = false;      // walk directories
    bool follow = false;         // follow symbolic links to directories while walking
    bool special_files = false;  // read FIFOs and devices instead of reporting them
    std::string files_from;      // read paths from this file ("-" for standard input)
    bool null_separated = false; // paths in files_from are NUL-separated
};

// Calls emit for every input, in order; a directory named on the command line
// is walked (sorted by name) when recursive, else reported. Stops early when
// emit answers false. Answers false when files_from cannot be read (with the
// reason in error).
bool enumerate_inputs(const std::vector<std::string>& paths, const InputOptions& options,
                      const std::function<bool(Input)>& emit, std::string& error);

}  // namespace magpie::cli
