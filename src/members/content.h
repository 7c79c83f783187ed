// The bytes of one member, gathered for identification: in memory up to the
// memory cap, beyond it in a private temporary file that is unlinked the
// moment it is created (so nothing is left behind whatever happens, and no
// name in the file system ever comes from the archive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::detail::members {

// Where a container reader delivers one member's bytes from.
class MemberSource {
public:
    virtual ~MemberSource() = default;
    // Up to size bytes into buffer: the count, 0 at the end, -1 when the
    // data cannot be read or decoded further.
    virtual int64_t read(void* buffer, size_t size) = 0;
    // The compressed bytes this member has taken from its container so far,
    // or 0 when the reader cannot tell (the ratio budget then does not apply).
    virtual uint64_t consumed() const { return 0; }
};

// A member handle of a view (ZIP, cabinet) as a source; once a read has
// failed, every later one does too.
class HandleSource : public MemberSource {
public:
    explicit HandleSource(HIOFILE h) : h_(h) {}
    int64_t read(void* buffer, size_t size) override {
        if (failed_) return -1;
        uint32_t got = 0;
        const uint32_t want = size > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(size);
        if (h_->read(h_, buffer, want, &got) != 0) {
            failed_ = true;
            return -1;
        }
        return got > want ? want : got;
    }

private:
    HIOFILE h_;
    bool failed_ = false;
};

// Answers bytes already read first, then goes on with the source (which
// keeps telling what it consumed).
class PrefixedSource : public MemberSource {
public:
    PrefixedSource(std::string prefix, MemberSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
    int64_t read(void* buffer, size_t size) override;
    uint64_t consumed() const override { return rest_.consumed(); }

private:
    std::string prefix_;
    size_t at_ = 0;
    MemberSource& rest_;
};

// Counts the spilled members open at once against their budget.
class TempFiles {
public:
    explicit TempFiles(unsigned limit, std::string dir) : limit_(limit), dir_(std::move(dir)) {}
    // A new unlinked temporary file, or -1 when the budget is used up or
    // none could be made.
    int acquire();
    void release(int fd);

private:
    unsigned limit_;
    unsigned open_ = 0;
    std::string dir_;
};

class Content {
public:
    Content() = default;
    ~Content();
    Content(Content&& o) noexcept;
    Content& operator=(Content&& o) noexcept;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    uint64_t size() const { return size_; }
    bool spilled() const { return fd_ >= 0; }
    // The bytes when they are held in memory (null when spilled).
    const uint8_t* data() const { return spilled() ? nullptr : memory_.data(); }

    // Appends bytes; spills to a temporary file once memory_cap is passed
    // (when temps allows one). False when the bytes could not be kept.
    bool append(const void* bytes, size_t n, uint64_t memory_cap, TempFiles* temps);
    // Takes the bytes of a buffer as they are.
    void assign(std::vector<uint8_t> bytes);
    void clear();

    // A stream over the bytes (a compound file opens as a storage), named
    // name for the tests that look at the extension; null when it cannot be
    // opened. The stream must be closed before the content goes.
    HIOFILE open(const std::string& name) const;
    // A plain byte stream over the bytes, never a storage (for the compound-
    // file reader, which reads the raw sectors).
    HIOFILE open_plain() const;

private:
    // A plain stream over the bytes answering to base (may be empty).
    HIOFILE open_named(const std::string& base) const;

    std::vector<uint8_t> memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    TempFiles* temps_ = nullptr;
};

// The file name a member stream answers to: the last component of its name.
std::string base_name(const std::string& name);

}  // namespace magpie::detail::members
