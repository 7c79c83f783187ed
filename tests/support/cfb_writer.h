// A small compound-file writer for test fixtures: a root class identifier,
// nested storages with their own class identifiers, streams below and above
// the 4096-byte mini-stream cutoff, 512- and 4096-byte sectors. The image it
// builds also tells where its structures lie, so that tests can damage them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace magpie::test {

using ClassId = std::array<uint8_t, 16>;

// A class identifier written as "{00020906-0000-0000-C000-000000000046}",
// in the byte order a compound file stores it (the first three fields
// little-endian).
ClassId class_id(const char* text);

// A built file and the places of its structures.
struct CfbImage {
    std::string bytes;
    uint32_t sector_size = 512;
    std::vector<uint32_t> fat_sectors;        // in FAT order
    std::vector<uint32_t> directory_sectors;  // in chain order
    std::map<std::string, uint32_t> entries;  // path ("" for the root) → directory index

    size_t sector_offset(uint32_t sector) const { return (size_t{sector} + 1) * sector_size; }
    // Where the FAT entry of a sector lies.
    size_t fat_entry_offset(uint32_t sector) const;
    // Where a directory entry lies, and one of its fields.
    size_t entry_offset(const std::string& path) const;
    uint32_t entry_start(const std::string& path) const { return get32(entry_offset(path) + 116); }

    uint32_t get32(size_t offset) const;
    void put32(size_t offset, uint32_t value);
    void put64(size_t offset, uint64_t value);
};

class CfbWriter {
public:
    // sector_size: 512 (version 3) or 4096 (version 4).
    explicit CfbWriter(uint32_t sector_size = 512);
    ~CfbWriter();
    CfbWriter(CfbWriter&&) noexcept;
    CfbWriter& operator=(CfbWriter&&) noexcept;

    CfbWriter& root_class(const ClassId& id);
    // Paths name storages and streams with "/" between levels; each name is
    // 8-bit text widened byte by byte. Missing parent storages are created.
    CfbWriter& storage(const std::string& path, const ClassId& id = {});
    CfbWriter& stream(const std::string& path, std::string data);

    CfbImage build() const;
    std::string bytes() const { return build().bytes; }

private:
    struct Node;
    Node& node(const std::string& path, bool storage);
    uint32_t sector_size_;
    std::unique_ptr<Node> root_;
};

}  // namespace magpie::test
