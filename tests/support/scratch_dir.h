// A fresh folder under the system's temporary one for one test, removed
// with it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "support/cli_run.h"

namespace magpie::test {

// Owns one folder: the constructor makes it and the destructor deletes it with all it holds.
class ScratchDir {
public:
    // The process id keeps test programs running side by side apart. Within one process each live
    // object needs its own prefix, as a second one would empty the first's folder.
    explicit ScratchDir(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same id may have left, so the test starts with
        // an empty folder.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // With an error_code a failed removal is dropped instead of thrown out of the destructor,
        // which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The file's path as one shell word.
    std::string arg(const std::string& name) const { return quote((path_ / name).string()); }
    void write(const std::string& name, const std::string& data) const {
        std::ofstream(path_ / name, std::ios::binary) << data;
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& name) const {
        std::ifstream f(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::filesystem::path path_;
};

}  // namespace magpie::test
