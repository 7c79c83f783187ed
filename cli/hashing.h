// Digests of whole files, taken on the scan's threads in one streaming pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_facts.h"

namespace magpie::cli {

// The names --hash accepts, in the order CSV columns list them.
const std::vector<std::string>& hash_algorithm_names();

// Parses a --hash value ("sha256", "md5,sha1"): the algorithms in the order
// of hash_algorithm_names, or false with the reason in error.
bool parse_hash_algorithms(const std::vector<std::string>& values, std::vector<std::string>& algorithms,
                           std::string& error);

// Fills size and modification time, and, when algorithms is not empty, reads
// the file once and fills its digests (or hash_error).
void gather_file_facts(const std::string& path, const std::vector<std::string>& algorithms, FileFacts& facts);

// The digests of bytes already in memory (standard input), with their size.
void digest_buffer(std::string_view data, const std::vector<std::string>& algorithms, FileFacts& facts);

}  // namespace magpie::cli
