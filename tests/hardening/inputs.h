// Inputs of the hardening tests: small sound samples of many formats (each
// built in code), and writers for raw ZIP archives whose every field the
// test chooses, so that a header can claim what its data is not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace magpie::hardening {

struct Sample {
    std::string name;  // file name the sample is identified under
    std::string bytes;
};

// Hostile inputs, each finishing with an answer is the test: ZIP bombs flat
// and nested, an archive of 10,000 members, broken central directories, an
// entity bomb and a document nested a million deep, compound files with
// cycles, chains outside the file and a 4 GiB stream, a cabinet that
// declares a huge member. Listing the names builds nothing; each input is
// built when asked for (test parameters are made before any test runs, in
// every process of the suite).
std::vector<std::string> hostile_names();
Sample hostile_sample(const std::string& name);

// One sample of each kind of input the readers take apart: plain binary
// signatures, text, mail, markup, XML, ZIP packages, compound files and
// cabinets; listed and built as the hostile inputs are.
std::vector<std::string> format_names();
Sample format_sample(const std::string& name);

// The files of the shared sample corpus up to max_size bytes each (none when
// the corpus is not there), in a stable order.
std::vector<std::string> corpus_files(uint64_t max_size);

// Raw deflate streams (no zlib header): data in stored blocks, and a run of
// 1 + 258 * matches zero bytes in fixed-code matches (13 bits per 258 bytes).
std::string deflate_stored(const std::string& data);
std::string deflate_zeros(uint64_t matches);

// The CRC-32 that ZIP headers carry.
uint32_t crc_of(const std::string& data);

// One member of a raw ZIP archive. The sizes and CRC written to the headers
// are the true ones unless overridden.
struct RawZipMember {
    std::string name;
    std::string data;             // as stored (already deflated for method 8)
    uint16_t method = 0;          // 0 stored, 8 deflated
    uint64_t size = UINT64_MAX;   // inflated size claimed; UINT64_MAX: data's size
    uint32_t crc = 0;             // CRC claimed for method 8 (stored members get the true one)
};

// Local headers and data, then the central directory and its end record.
std::string raw_zip(const std::vector<RawZipMember>& members);

// A compound file whose structures the test may then damage. The layout is
// fixed: sector 0 holds the FAT, the directory follows, then the mini FAT and
// the mini stream (for streams under 4096 bytes), then the big streams, each
// in consecutive sectors; the root's children are chained as right siblings
// in the format's name order.
struct CfbStream {
    std::string name;  // 8-bit, widened byte by byte
    std::string data;
};

class CfbFile {
public:
    // sector_size 512 (version 3) or 4096 (version 4); class_id as stored.
    CfbFile(const std::vector<CfbStream>& streams, const std::string& class_id = std::string(16, '\0'),
            uint32_t sector_size = 512);

    const std::string& bytes() const { return bytes_; }
    uint32_t sector_size() const { return sector_size_; }
    size_t sector_offset(uint32_t sector) const { return (size_t{sector} + 1) * sector_size_; }
    size_t fat_entry(uint32_t sector) const { return sector_offset(0) + 4 * size_t{sector}; }
    // Directory entry i (0 is the root; stream k of the constructor is
    // entry_of(k)) and its fields.
    size_t entry(uint32_t i) const { return sector_offset(first_directory_) + 128 * size_t{i}; }
    uint32_t entry_of(size_t stream) const { return entry_index_[stream]; }
    static constexpr size_t kLeft = 68, kRight = 72, kChild = 76, kStart = 116, kSize = 120;
    uint32_t get32(size_t offset) const;
    void put32(size_t offset, uint32_t value);
    void put64(size_t offset, uint64_t value);

private:
    std::string bytes_;
    uint32_t sector_size_;
    uint32_t first_directory_ = 1;
    std::vector<uint32_t> entry_index_;
};

// A class identifier "{00020906-0000-0000-C000-000000000046}" in the byte
// order a compound file stores it.
std::string class_id(const char* text);

// An uncompressed cabinet of one folder holding these members in order.
std::string cabinet(const std::vector<CfbStream>& members);
// Offsets in cabinet()'s output: the folder's block count and the first
// member entry (its size field first).
inline constexpr size_t kCabFolderBlocks = 40;
inline constexpr size_t kCabFirstMember = 44;

}  // namespace magpie::hardening
