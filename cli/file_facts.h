// What the command knows about an input file beside its identification: its
// size, its modification time and the digests asked for with --hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace magpie::cli {

struct FileFacts {
    std::optional<uint64_t> size;
    std::optional<int64_t> mtime;  // seconds since the epoch
    // (algorithm, lower-case hex digest), in the order the algorithms were asked for.
    std::vector<std::pair<std::string, std::string>> digests;
    std::string hash_error;  // why the digests are missing, when reading failed
    // Which file it is, so that nothing the command writes lands on an input.
    uint64_t device = 0, inode = 0;
};

}  // namespace magpie::cli
