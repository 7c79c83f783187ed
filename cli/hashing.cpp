/*
 * Gathers an input's size, identity and digests by one of two routes. gather_file_facts reads an
 * open file from offset 0 with pread, while StreamFacts digests bytes as they are handed to take()
 * and reads the remainder in finish(). Both feed a Digests object, which is started once, updated
 * in byte order and finished once after the last byte. Failures to set up or read end up in
 * hash_error, and then no digests are stored.
 */
#include "hashing.h"

#include <fcntl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace magpie::cli {
namespace {

struct Algorithm {
    const char* name;
    const EVP_MD* (*md)();
};

// blake2b is the 512-bit variant, the one b2sum prints.
constexpr Algorithm kAlgorithms[] = {
    {"md5", EVP_md5}, {"sha1", EVP_sha1}, {"sha256", EVP_sha256}, {"sha512", EVP_sha512}, {"blake2b", EVP_blake2b512},
};

const Algorithm* find_algorithm(std::string_view name) {
    for (const Algorithm& a : kAlgorithms)
        if (name == a.name) return &a;
    return nullptr;
}

// Large reads keep a hashing pass near the disk's streaming rate.
constexpr size_t kBlock = 1 << 20;

// The thread's read buffer: the scan's workers hash side by side.
char* read_block() {
    // Allocated on a thread's first call and reused afterwards, so its contents last only until
    // the next read on that thread.
    thread_local std::unique_ptr<char[]> block(new char[kBlock]);
    return block.get();
}

void record_stat(const struct stat& st, FileFacts& facts) {
    // The size stays empty for pipes, devices and the like, where st_size does not give the amount
    // of data.
    if (S_ISREG(st.st_mode)) facts.size = static_cast<uint64_t>(st.st_size);
    facts.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    facts.device = static_cast<uint64_t>(st.st_dev);
    facts.inode = static_cast<uint64_t>(st.st_ino);
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

}  // namespace

// Holds one running context per algorithm and feeds each the same bytes, so a single read pass
// serves them all. It sits outside the unnamed namespace because the header forward-declares it
// for StreamFacts.
class Digests {
public:
    bool start(const std::vector<std::string>& algorithms) {
        for (const std::string& name : algorithms) {
            const Algorithm* a = find_algorithm(name);
            Ctx ctx(EVP_MD_CTX_new());
            // A failure part way leaves the earlier contexts in ctxs_, so after false the object
            // must be neither updated nor finished.
            if (!a || !ctx || EVP_DigestInit_ex(ctx.get(), a->md(), nullptr) != 1) return false;
            ctxs_.push_back({name, std::move(ctx)});
        }
        return true;
    }
    void update(const void* data, size_t n) {
        for (auto& [name, ctx] : ctxs_) EVP_DigestUpdate(ctx.get(), data, n);
    }
    void finish(FileFacts& facts) {
        static const char kHex[] = "0123456789abcdef";
        for (auto& [name, ctx] : ctxs_) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(ctx.get(), md, &len);
            std::string hex;
            for (unsigned i = 0; i < len; ++i) {
                // High four bits first: the byte 0xA7 gives "a", then "7".
                hex += kHex[md[i] >> 4];
                hex += kHex[md[i] & 15];
            }
            facts.digests.emplace_back(name, std::move(hex));
        }
    }

private:
    std::vector<std::pair<std::string, Ctx>> ctxs_;
};

namespace {

// Reads fd from offset 0 to its end into d; false with the reason in error.
bool digest_file(int fd, Digests& d, std::string& error) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    char* block = read_block();
    for (off_t at = 0;;) {
        // pread takes its own offset, so the descriptor's position neither affects the digest nor
        // is moved by it. Short reads are fine, as the offset advances by what was actually read.
        const ssize_t n = ::pread(fd, block, kBlock, at);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        d.update(block, static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

const std::vector<std::string>& hash_algorithm_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Algorithm& a : kAlgorithms) v.emplace_back(a.name);
        return v;
    }();
    return names;
}

// Names are first marked by table index and then listed in table order, which sorts them and drops
// duplicates: "sha1,md5,sha1" gives md5, sha1. On failure algorithms is left untouched.
bool parse_hash_algorithms(const std::vector<std::string>& values, std::vector<std::string>& algorithms,
                           std::string& error) {
    std::vector<bool> wanted(std::size(kAlgorithms), false);
    for (const std::string& value : values) {
        size_t start = 0;
        // The test is <= so that an empty last name is still looked at: in "md5," start becomes 4,
        // equal to the size, and the empty name is refused as unknown. After plain "md5" start is
        // 4 against a size of 3, and the loop ends.
        while (start <= value.size()) {
            const size_t comma = std::min(value.find(',', start), value.size());
            std::string name = value.substr(start, comma - start);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            const Algorithm* a = find_algorithm(name);
            if (!a) {
                error = "unknown hash algorithm \"" + name + "\" (known: md5, sha1, sha256, sha512, blake2b)";
                return false;
            }
            wanted[static_cast<size_t>(a - kAlgorithms)] = true;
            start = comma + 1;
        }
    }
    algorithms.clear();
    for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i]) algorithms.emplace_back(kAlgorithms[i].name);
    return true;
}

void gather_file_facts(int fd, const struct stat& st, const std::vector<std::string>& algorithms,
                       FileFacts& facts) {
    record_stat(st, facts);
    if (algorithms.empty()) return;
    if (!S_ISREG(st.st_mode)) {
        facts.hash_error = "not a regular file";
        return;
    }
    Digests d;
    if (!d.start(algorithms)) {
        facts.hash_error = "hash algorithm unavailable";
        return;
    }
    // Digests are finished only when the read reached the end, so a digest of part of a file is
    // never reported.
    if (digest_file(fd, d, facts.hash_error)) d.finish(facts);
}

StreamFacts::StreamFacts(const std::vector<std::string>& algorithms)
    : digests_(std::make_unique<Digests>()), hashing_(!algorithms.empty()) {
    // With no algorithms this succeeds trivially. A real failure is kept in started_ and reported
    // by finish().
    started_ = digests_->start(algorithms);
}

// Defined here, where Digests is complete, because unique_ptr cannot delete a type that is only
// forward-declared.
StreamFacts::~StreamFacts() = default;

void StreamFacts::take(const void* bytes, size_t count) {
    // Counted even when nothing is hashed, since the total becomes the stream's size.
    taken_ += count;
    if (hashing_ && started_) digests_->update(bytes, count);
}

// Call once, after the last take() for identification's bytes, because reading continues from the
// descriptor's current position. The modification time is not filled in for a stream.
void StreamFacts::finish(int fd, FileFacts& facts) {
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (stated) {
        facts.device = static_cast<uint64_t>(st.st_dev);
        facts.inode = static_cast<uint64_t>(st.st_ino);
    }
    if (hashing_ && !started_) {
        facts.hash_error = "hash algorithm unavailable";
        return;
    }
    // A regular file was read in place, from its offset: without digests
    // its size is known without reading it.
    if (!hashing_ && taken_ == 0 && stated && S_ISREG(st.st_mode) && st.st_size > 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        // Only what lies beyond the offset counts: 1000 bytes at offset 200 give 800. An offset
        // past the end gives 0, and a failed lseek (-1) is clamped to 0, giving the full size.
        facts.size = static_cast<uint64_t>(st.st_size - std::clamp<off_t>(at, 0, st.st_size));
        return;
    }
    std::string error;
    if (!read_on(fd, error)) {
        if (hashing_) facts.hash_error = error;
        return;
    }
    // Identification's bytes plus those read_on passed to take(). It is set only after a complete
    // read, so a failed one leaves the size empty.
    facts.size = taken_;
    if (hashing_) digests_->finish(facts);
}

// What identification left of the stream, read on to its end.
bool StreamFacts::read_on(int fd, std::string& error) {
    char* block = read_block();
    while (true) {
        const ssize_t n = ::read(fd, block, kBlock);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        // Standard input may have been left non-blocking by whoever opened
        // it: wait for data as a blocking read would.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLIN, 0};
            // If poll itself fails for another reason, control falls through and poll's errno
            // becomes the reported reason.
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        take(block, static_cast<size_t>(n));
    }
}

}  // namespace magpie::cli
