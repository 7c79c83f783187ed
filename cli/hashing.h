// Digests of whole files, taken on the scan's threads in one streaming pass.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_facts.h"

namespace magpie::cli {

// The names --hash accepts, in the order CSV columns list them.
const std::vector<std::string>& hash_algorithm_names();

// Parses a --hash value ("sha256", "md5,sha1"): the algorithms in the order
// of hash_algorithm_names, or false with the reason in error.
bool parse_hash_algorithms(const std::vector<std::string>& values, std::vector<std::string>& algorithms,
                           std::string& error);

// Fills size, modification time and identity from st, the status of fd
// taken when it was opened (fd is the descriptor the input was identified
// from, so they describe that very file) and, when algorithms is not empty,
// the digests of its bytes read from offset 0 (or hash_error).
void gather_file_facts(int fd, const struct stat& st, const std::vector<std::string>& algorithms, FileFacts& facts);

// The size and digests of a stream read once (standard input), taken as it
// goes by: take() sees the bytes identification took in, in order, and
// finish() reads on from where identification stopped to the end, so no
// byte is held beyond the one block in hand.
class Digests;  // the algorithms' running states

class StreamFacts {
public:
    explicit StreamFacts(const std::vector<std::string>& algorithms);
    ~StreamFacts();
    StreamFacts(const StreamFacts&) = delete;
    StreamFacts& operator=(const StreamFacts&) = delete;

    void take(const void* bytes, size_t count);
    void finish(int fd, FileFacts& facts);

private:
    bool read_on(int fd, std::string& error);

    std::unique_ptr<Digests> digests_;
    bool started_ = false;  // every algorithm could be set up
    bool hashing_ = false;  // there is something to digest
    uint64_t taken_ = 0;
};

}  // namespace magpie::cli
