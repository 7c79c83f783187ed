// The ZIP archive reader behind the archive view: the end record, the ZIP64
// locator and record, the central directory, and member decoding (stored,
// deflated, bzip2, LZMA and Zstandard members), over any stream handle.
//
// When no end record leads to a directory that reads, the members are
// recovered from their local headers instead, within bounds, and the
// archive says so (recovered()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "magpie/fi.h"

namespace magpie::detail {

struct ZipEntry {
    uint64_t name_at = 0;    // where the name starts in the directory's block of names
    uint32_t name_length = 0;
    uint64_t local_offset = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;       // inflated size as claimed
    uint32_t crc = 0;
    uint16_t method = 0;
    bool encrypted = false;
    bool data_known = false; // data_offset is known (recovered entries)
    uint64_t data_offset = 0;
};

// Reads the parent stream at absolute offsets. Keeps the parent's last
// bytes (all of a small parent), which the end-record search reads anyway
// and which hold the directory and, for small archives, every member. A
// parent that is a memory buffer is read in place, nothing copied.
class ZipSource {
public:
    bool open(HIOFILE parent);
    int64_t size() const { return size_; }
    // Reads up to n bytes at offset; the count read, or -1 when the parent
    // failed before delivering any.
    int64_t read_at(uint64_t offset, void* out, uint64_t n);
    // The n bytes at offset in place, when they are in memory (in the kept
    // tail, or anywhere in a memory parent); null otherwise.
    const unsigned char* bytes_at(uint64_t offset, uint64_t n) const;
    const unsigned char* tail() const { return tail_; }
    uint64_t tail_start() const { return tail_start_; }
    uint64_t tail_length() const { return tail_length_; }

private:
    HIOFILE parent_ = nullptr;
    bool wide_ = false;
    int64_t size_ = 0;
    const unsigned char* memory_ = nullptr;  // the whole parent, when it is a memory buffer
    const unsigned char* tail_ = nullptr;
    std::unique_ptr<unsigned char[]> tail_copy_;
    uint64_t tail_start_ = 0;
    uint64_t tail_length_ = 0;
    // Small reads before the tail (local headers, a walk of them, stored
    // data) are served from a window read ahead, one parent read for many.
    std::unique_ptr<unsigned char[]> window_;
    uint64_t window_start_ = 0;
    uint64_t window_length_ = 0;
    int64_t read_parent(uint64_t offset, void* out, uint64_t n);
};

// The members of an archive. Their names, as callers see them (UTF-8,
// CP437 names converted, cut at an embedded NUL), are kept in one block,
// each followed by a NUL: one allocation for a directory, not one a member.
struct ZipDirectory {
    std::vector<ZipEntry> entries;
    std::unique_ptr<char[]> names;
    uint64_t names_size = 0;  // the bytes of the block, the NULs included

    uint64_t size() const { return entries.size(); }
    const char* name(uint64_t i) const { return names.get() + entries[i].name_at; }
    std::string_view name_view(uint64_t i) const { return {name(i), entries[i].name_length}; }
    void clear() {
        entries.clear();
        names.reset();
        names_size = 0;
    }
};

// What opening an archive found.
enum class ZipOpen { kSound, kRecovered, kRefused };

// Reads the directory of the archive in source: the central directory when
// one reads, else what the local headers hold.
ZipOpen read_zip_directory(ZipSource& source, ZipDirectory& directory);

// Decodes one member sequentially. Bytes come as the member inflates; a
// failure (an undecodable method, encryption, corrupt data, a truncated
// archive, a size or CRC that disagrees with the directory at the end) is
// reported as an error after every good byte before it was delivered.
class ZipDecoder {
public:
    ZipDecoder(ZipSource& source, const ZipEntry& entry);
    ~ZipDecoder();
    ZipDecoder(const ZipDecoder&) = delete;
    ZipDecoder& operator=(const ZipDecoder&) = delete;

    // Up to n bytes; 0 at the member's end, -1 on failure.
    int64_t read(char* out, uint64_t n);

    // Moves back to offset of the inflated member, when the member was
    // inflated whole (and checked) at its first read, so that going back
    // inflates nothing again; false otherwise, and the caller starts anew.
    bool rewind(uint64_t offset);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace magpie::detail
