#include "hashing.h"

#include <fcntl.h>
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

// Large reads keep a hashing pass near the disk's streaming rate; the buffer
// belongs to the thread, so the scan's workers hash side by side.
constexpr size_t kBlock = 1 << 20;

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

class Digests {
public:
    bool start(const std::vector<std::string>& algorithms) {
        for (const std::string& name : algorithms) {
            const Algorithm* a = find_algorithm(name);
            Ctx ctx(EVP_MD_CTX_new());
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
                hex += kHex[md[i] >> 4];
                hex += kHex[md[i] & 15];
            }
            facts.digests.emplace_back(name, std::move(hex));
        }
    }

private:
    std::vector<std::pair<std::string, Ctx>> ctxs_;
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void record_stat(const struct stat& st, FileFacts& facts) {
    if (S_ISREG(st.st_mode)) facts.size = static_cast<uint64_t>(st.st_size);
    facts.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    facts.device = static_cast<uint64_t>(st.st_dev);
    facts.inode = static_cast<uint64_t>(st.st_ino);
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

bool parse_hash_algorithms(const std::vector<std::string>& values, std::vector<std::string>& algorithms,
                           std::string& error) {
    std::vector<bool> wanted(std::size(kAlgorithms), false);
    for (const std::string& value : values) {
        size_t start = 0;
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

void gather_file_facts(const std::string& path, const std::vector<std::string>& algorithms, FileFacts& facts) {
    struct stat st {};
    if (algorithms.empty()) {
        if (::stat(path.c_str(), &st) == 0) record_stat(st, facts);
        return;
    }
    // Size and time come from the descriptor that is hashed, so the three
    // describe the same file even if the path is replaced meanwhile.
    // Not blocking: should the path have become a FIFO since it was
    // identified, the open must not wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
        facts.hash_error = std::strerror(errno);
        return;
    }
    record_stat(st, facts);
    if (!S_ISREG(st.st_mode)) {
        facts.hash_error = "not a regular file";
        return;
    }
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Digests d;
    if (!d.start(algorithms)) {
        facts.hash_error = "hash algorithm unavailable";
        return;
    }
    thread_local std::unique_ptr<char[]> block(new char[kBlock]);
    while (true) {
        const ssize_t n = ::read(f.fd, block.get(), kBlock);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            facts.hash_error = std::strerror(errno);
            return;
        }
        d.update(block.get(), static_cast<size_t>(n));
    }
    d.finish(facts);
}

void digest_buffer(std::string_view data, const std::vector<std::string>& algorithms, FileFacts& facts) {
    facts.size = data.size();
    if (algorithms.empty()) return;
    Digests d;
    if (!d.start(algorithms)) {
        facts.hash_error = "hash algorithm unavailable";
        return;
    }
    d.update(data.data(), data.size());
    d.finish(facts);
}

}  // namespace magpie::cli
