// A reader for compound files (structured storages): the header of both
// versions, the DIFAT with its extra sectors, the FAT and the mini FAT, the
// mini stream, the directory tree, child lookup by name and stream reads.
//
// It reads through any HIOFILE (a file, a memory buffer, an archive member)
// and trusts nothing it reads: every sector index, size and directory index
// is checked before use, every chain walk is bounded by the number of sectors
// the source can hold and ends on a cycle, and the memory it keeps is capped
// (the FAT is never loaded whole; the directory and the sector lists of the
// mini FAT and the mini stream stop at fixed limits), so a hostile file gives
// a failed open or a short read, never a crash, a hang or a large allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "magpie/fi.h"

namespace magpie::detail {

// Directory entry index meaning "none".
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;
// The longest name an entry can hold, in UTF-16 units (without the NUL).
inline constexpr size_t kMaxEntryName = 31;

// Where a forward read of a stream left off in its sector chain, so that the
// next read continues there instead of walking the chain from its start.
struct ChainCursor {
    uint32_t index = 0;           // position of `sector` in the chain
    uint32_t sector = 0xFFFFFFFF; // 0xFFFFFFFF: not started
    // Brent's cycle detection over the walk so far.
    uint32_t mark = 0xFFFFFFFF;
    uint32_t power = 1;
    uint32_t steps = 0;
};

class CompoundFile {
public:
    enum class EntryType : uint8_t { kEmpty = 0, kStorage = 1, kStream = 2, kRoot = 5, kOther = 0xFF };

    // Parses the header, the DIFAT and the directory of the compound file
    // that source holds. Answers null when the content is not a sound
    // compound file (or memory runs out). The source is not owned and must
    // outlive the reader; its position is left anywhere.
    static std::unique_ptr<CompoundFile> open(HIOFILE source);

    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    // The root storage's directory entry.
    static constexpr uint32_t root() { return 0; }
    uint32_t sector_size() const { return sector_size_; }
    // The length of the source the reader was opened over.
    uint64_t source_size() const { return source_size_; }
    uint32_t entry_count() const;

    EntryType type(uint32_t entry) const;
    bool is_storage(uint32_t entry) const {
        const EntryType t = type(entry);
        return t == EntryType::kStorage || t == EntryType::kRoot;
    }
    bool is_stream(uint32_t entry) const { return type(entry) == EntryType::kStream; }
    // The 16 bytes of the entry's class identifier as stored.
    const uint8_t* class_id(uint32_t entry) const;
    // The size the entry declares (its chain may be shorter).
    uint64_t declared_size(uint32_t entry) const;

    // The child of a storage entry whose name equals name[0..length), both
    // compared after upper-casing as the format's name order does; kNoEntry
    // when there is none. Every entry of the storage's sibling tree is
    // visited at most once, so a tree that loops or is out of order still
    // ends and still finds its children.
    uint32_t find_child(uint32_t storage, const uint16_t* name, size_t length) const;
    // Every stream and storage child of a storage entry, each once, in no
    // particular order (a looping tree still ends).
    std::vector<uint32_t> children(uint32_t storage) const;
    // The entry's name as stored (UTF-16, without the NUL), cut to the
    // longest name an entry can hold.
    std::u16string name(uint32_t entry) const;

    // Reads up to size bytes of a stream entry starting at offset into out
    // and answers the number delivered: fewer than asked when the stream, its
    // chain or the source ends first. The cursor (one per reader of the
    // stream) lets consecutive forward reads skip the chain walk.
    uint32_t read(uint32_t entry, uint64_t offset, void* out, uint32_t size, ChainCursor& cursor);

private:
    class Table;
    CompoundFile() = default;

    bool parse();
    bool load_fat_sector_list();
    bool load_directory();
    void load_mini_stream();
    bool gather_chain(uint32_t start, size_t limit, std::vector<uint32_t>& out);
    bool valid_sector(uint32_t s) const { return s < sector_count_; }
    uint64_t sector_offset(uint32_t s) const { return (uint64_t{s} + 1) << sector_shift_; }
    const uint8_t* entry_bytes(uint32_t entry) const;
    bool advance(ChainCursor& c, bool mini, uint64_t limit);
    uint32_t read_regular(uint32_t start, uint64_t offset, uint8_t* out, uint32_t count, ChainCursor& cursor);
    uint32_t read_mini(uint32_t start, uint64_t offset, uint8_t* out, uint32_t count, ChainCursor& cursor);
    uint32_t read_source(uint64_t offset, void* out, uint32_t size);

    HIOFILE source_ = nullptr;
    uint64_t source_size_ = 0;
    uint32_t major_ = 0;
    uint32_t sector_shift_ = 9;
    uint32_t sector_size_ = 512;
    uint32_t sector_count_ = 0;   // sectors the source can hold after the header
    uint32_t mini_count_ = 0;     // mini sectors the mini stream's chain holds
    uint32_t first_dir_ = 0;
    uint32_t first_minifat_ = 0;
    uint32_t minifat_sectors_ = 0;
    uint32_t first_difat_ = 0;
    uint32_t difat_sectors_ = 0;
    uint32_t fat_sectors_ = 0;
    uint8_t difat_header_[109 * 4] = {};

    std::vector<uint32_t> fat_list_;         // sectors holding the FAT, in order
    std::vector<uint32_t> minifat_list_;     // sectors holding the mini FAT
    std::vector<uint32_t> ministream_list_;  // sectors of the mini stream
    std::vector<uint8_t> directory_;         // raw 128-byte entries
    std::unique_ptr<Table> fat_;
    std::unique_ptr<Table> minifat_;
};

// The format's upper-casing of one UTF-16 unit, used to compare names.
uint16_t fold_name_unit(uint16_t unit);

}  // namespace magpie::detail
