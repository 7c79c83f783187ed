// The compound-file reader.
//
// Layout facts used here: a 512-byte header (padded to a whole sector in
// version 4, whose sectors are 4096 bytes); sector n lives at byte
// (n + 1) × sector size; the FAT is spread over sectors listed first by the
// 109 header DIFAT slots and then by a chain of DIFAT sectors (each ends in
// the index of the next); streams under the 4096-byte cutoff live in 64-byte
// mini sectors inside the mini stream (the root entry's chain), chained by
// the mini FAT; the directory is an array of 128-byte entries whose storages
// hold their children as a binary tree of siblings.
#include "host/compound_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace magpie::detail {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kHeaderDifatSlots = 109;
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kMiniShift = 6;          // 64-byte mini sectors
constexpr uint64_t kMiniCutoff = 4096;      // smaller streams live in the mini stream
constexpr uint32_t kLastRegularSector = 0xFFFFFFFA;

// Memory caps. The directory of real documents holds tens to a few thousand
// entries; the sector lists kept whole (mini FAT, mini stream) stay small
// even for mini streams of many megabytes.
constexpr uint32_t kMaxEntries = 16384;             // 2 MiB of directory
constexpr size_t kMaxListedSectors = size_t{1} << 18;  // 1 MiB per list

// Header fields.
constexpr size_t kMajorVersionAt = 26;
constexpr size_t kByteOrderAt = 28;
constexpr size_t kSectorShiftAt = 30;
constexpr size_t kMiniShiftAt = 32;
constexpr size_t kFatSectorsAt = 44;
constexpr size_t kFirstDirAt = 48;
constexpr size_t kFirstMiniFatAt = 60;
constexpr size_t kMiniFatSectorsAt = 64;
constexpr size_t kFirstDifatAt = 68;
constexpr size_t kDifatSectorsAt = 72;
constexpr size_t kHeaderDifatAt = 76;

// Directory entry fields.
constexpr size_t kNameLengthAt = 64;
constexpr size_t kTypeAt = 66;
constexpr size_t kLeftAt = 68;
constexpr size_t kRightAt = 72;
constexpr size_t kChildAt = 76;
constexpr size_t kClassIdAt = 80;
constexpr size_t kStartAt = 116;
constexpr size_t kSizeAt = 120;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

}  // namespace

uint16_t fold_name_unit(uint16_t u) {
    // Simple upper-casing of the scripts names are written in; the pairs of
    // Latin Extended-A alternate upper, lower.
    if (u >= 'a' && u <= 'z') return static_cast<uint16_t>(u - 0x20);
    if (u < 0x80) return u;
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<uint16_t>(u - 0x20);
    if (u == 0xFF) return 0x178;
    if (u >= 0x100 && u <= 0x137 && (u & 1)) return static_cast<uint16_t>(u - 1);
    if (u >= 0x139 && u <= 0x148 && !(u & 1)) return static_cast<uint16_t>(u - 1);
    if (u >= 0x14A && u <= 0x177 && (u & 1)) return static_cast<uint16_t>(u - 1);
    if (u == 0x17A || u == 0x17C || u == 0x17E) return static_cast<uint16_t>(u - 1);
    if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<uint16_t>(u - 0x20);
    if (u >= 0x430 && u <= 0x44F) return static_cast<uint16_t>(u - 0x20);
    if (u >= 0x450 && u <= 0x45F) return static_cast<uint16_t>(u - 0x50);
    if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<uint16_t>(u - 0x20);
    return u;
}

// One of the two allocation tables (FAT, mini FAT): 32-bit entries spread
// over a list of sectors, read on demand through a few cached sectors, so a
// file of any size costs a few sectors of memory.
class CompoundFile::Table {
public:
    Table(CompoundFile& file, const std::vector<uint32_t>& sectors)
        : file_(file), sectors_(sectors), per_(file.sector_size_ / 4) {
        std::fill(std::begin(tags_), std::end(tags_), UINT32_MAX);
    }

    bool allocate() {
        cache_.reset(new (std::nothrow) uint8_t[size_t{kSlots} * file_.sector_size_]);
        return cache_ != nullptr;
    }

    // The entry at index, or false when the table does not reach it.
    bool get(uint32_t index, uint32_t& value) {
        const uint32_t k = index / per_;
        if (k >= sectors_.size()) return false;
        const uint32_t slot = k % kSlots;
        uint8_t* sector = cache_.get() + size_t{slot} * file_.sector_size_;
        if (tags_[slot] != k) {
            valid_[slot] = file_.read_source(file_.sector_offset(sectors_[k]), sector, file_.sector_size_);
            tags_[slot] = k;
        }
        const uint32_t at = (index % per_) * 4;
        if (at + 4 > valid_[slot]) return false;
        value = le32(sector + at);
        return true;
    }

private:
    static constexpr uint32_t kSlots = 4;
    CompoundFile& file_;
    const std::vector<uint32_t>& sectors_;
    uint32_t per_;
    std::unique_ptr<uint8_t[]> cache_;
    uint32_t tags_[kSlots];
    uint32_t valid_[kSlots] = {};
};

CompoundFile::~CompoundFile() = default;

std::unique_ptr<CompoundFile> CompoundFile::open(HIOFILE source) {
    if (!source) return nullptr;
    std::unique_ptr<CompoundFile> file(new (std::nothrow) CompoundFile);
    if (!file) return nullptr;
    file->source_ = source;
    try {
        if (!file->parse()) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return file;
}

uint32_t CompoundFile::read_source(uint64_t offset, void* out, uint32_t size) {
    if (offset >= source_size_ || size == 0) return 0;
    HIOFILE h = source_;
    const bool wide = h->info(h, IOINFO_HAS_64BIT, nullptr) == 0 && h->seek64 && h->tell64;
    int32_t status;
    if (wide) status = h->seek64(h, 0, static_cast<int64_t>(offset));
    else if (offset <= INT32_MAX) status = h->seek(h, 0, static_cast<int32_t>(offset));
    else return 0;
    if (status != 0) return 0;
    uint32_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        if (h->read(h, static_cast<uint8_t*>(out) + done, size - done, &got) != 0 || got == 0) break;
        done += std::min(got, size - done);
    }
    return done;
}

bool CompoundFile::parse() {
    HIOFILE h = source_;
    // The source's length bounds every sector index.
    if (h->info(h, IOINFO_HAS_64BIT, nullptr) == 0 && h->seek64 && h->tell64) {
        int64_t end = 0;
        if (h->seek64(h, 2, 0) != 0 || h->tell64(h, &end) != 0 || end < 0) return false;
        source_size_ = static_cast<uint64_t>(end);
    } else {
        uint32_t end = 0;
        if (h->seek(h, 2, 0) != 0 || h->tell(h, &end) != 0) return false;
        source_size_ = end;
    }

    uint8_t header[kHeaderBytes];
    if (read_source(0, header, kHeaderBytes) != kHeaderBytes) return false;
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0) return false;
    if (le16(header + kByteOrderAt) != 0xFFFE) return false;
    major_ = le16(header + kMajorVersionAt);
    if (major_ != 3 && major_ != 4) return false;
    sector_shift_ = le16(header + kSectorShiftAt);
    if (sector_shift_ != 9 && sector_shift_ != 12) return false;
    if (le16(header + kMiniShiftAt) != kMiniShift) return false;
    sector_size_ = 1u << sector_shift_;

    if (source_size_ <= sector_size_) return false;
    const uint64_t sectors = (source_size_ - sector_size_ + sector_size_ - 1) >> sector_shift_;
    sector_count_ = static_cast<uint32_t>(std::min<uint64_t>(sectors, uint64_t{kLastRegularSector} + 1));

    fat_sectors_ = le32(header + kFatSectorsAt);
    first_dir_ = le32(header + kFirstDirAt);
    first_minifat_ = le32(header + kFirstMiniFatAt);
    minifat_sectors_ = le32(header + kMiniFatSectorsAt);
    first_difat_ = le32(header + kFirstDifatAt);
    difat_sectors_ = le32(header + kDifatSectorsAt);
    std::memcpy(difat_header_, header + kHeaderDifatAt, sizeof difat_header_);

    if (!load_fat_sector_list()) return false;
    fat_.reset(new (std::nothrow) Table(*this, fat_list_));
    if (!fat_ || !fat_->allocate()) return false;
    if (!load_directory()) return false;
    load_mini_stream();
    return true;
}

bool CompoundFile::load_fat_sector_list() {
    // No more FAT sectors count than it takes to map every sector the source
    // can hold; a larger header count only names sectors that do not exist.
    const uint32_t per = sector_size_ / 4;
    const uint32_t needed = static_cast<uint32_t>((uint64_t{sector_count_} + per - 1) / per);
    const uint32_t wanted = std::min(fat_sectors_, needed);
    if (wanted == 0) return false;
    fat_list_.reserve(wanted);

    for (uint32_t i = 0; i < kHeaderDifatSlots && fat_list_.size() < wanted; ++i) {
        const uint32_t s = le32(difat_header_ + 4 * i);
        if (!valid_sector(s)) return !fat_list_.empty();
        fat_list_.push_back(s);
    }

    // The DIFAT chain: per - 1 entries per sector, then the next sector.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[sector_size_]);
    if (!buffer) return false;
    uint32_t d = first_difat_;
    uint32_t mark = d, power = 1, steps = 0, walked = 0;
    while (fat_list_.size() < wanted && valid_sector(d) && walked < difat_sectors_ && walked < sector_count_) {
        if (read_source(sector_offset(d), buffer.get(), sector_size_) != sector_size_) break;
        ++walked;
        for (uint32_t j = 0; j + 1 < per && fat_list_.size() < wanted; ++j) {
            const uint32_t s = le32(buffer.get() + 4 * j);
            if (!valid_sector(s)) return !fat_list_.empty();
            fat_list_.push_back(s);
        }
        d = le32(buffer.get() + 4 * (per - 1));
        if (d == mark) break;  // the DIFAT chain loops
        if (++steps == power) mark = d, power <<= 1, steps = 0;
    }
    return !fat_list_.empty();
}

bool CompoundFile::advance(ChainCursor& c, bool mini, uint64_t limit) {
    uint32_t next = 0;
    Table* table = mini ? minifat_.get() : fat_.get();
    if (!table || !table->get(c.sector, next)) return false;
    // End of chain, free, special and out-of-range markers all end the walk.
    if (next >= (mini ? mini_count_ : sector_count_)) return false;
    if (uint64_t{c.index} + 1 >= limit) return false;
    if (next == c.mark) return false;  // a cycle
    if (++c.steps == c.power) c.mark = next, c.power <<= 1, c.steps = 0;
    c.sector = next;
    ++c.index;
    return true;
}

bool CompoundFile::gather_chain(uint32_t start, size_t limit, std::vector<uint32_t>& out) {
    out.clear();
    if (!valid_sector(start) || limit == 0) return false;
    ChainCursor c;
    c.sector = c.mark = start;
    out.push_back(start);
    while (out.size() < limit && advance(c, false, sector_count_)) out.push_back(c.sector);
    return true;
}

bool CompoundFile::load_directory() {
    std::vector<uint32_t> chain;
    const size_t per = sector_size_ / kEntryBytes;
    if (!gather_chain(first_dir_, kMaxEntries / per, chain)) return false;
    directory_.resize(chain.size() * sector_size_);
    size_t filled = 0;
    for (uint32_t s : chain) {
        const uint32_t got = read_source(sector_offset(s), directory_.data() + filled, sector_size_);
        filled += got - got % kEntryBytes;
        if (got != sector_size_) break;
    }
    directory_.resize(filled);
    return entry_count() > 0 && directory_[kTypeAt] == static_cast<uint8_t>(EntryType::kRoot);
}

void CompoundFile::load_mini_stream() {
    // Without a usable mini stream or mini FAT the small streams just read
    // as empty; the storage itself stays sound.
    const uint64_t size = declared_size(root());
    const uint32_t start = le32(entry_bytes(root()) + kStartAt);
    if (size == 0) return;
    const uint64_t sectors = (size + sector_size_ - 1) >> sector_shift_;
    if (!gather_chain(start, static_cast<size_t>(std::min<uint64_t>(sectors, kMaxListedSectors)), ministream_list_))
        return;
    if (!gather_chain(first_minifat_, kMaxListedSectors, minifat_list_)) {
        ministream_list_.clear();
        return;
    }
    minifat_.reset(new (std::nothrow) Table(*this, minifat_list_));
    if (!minifat_ || !minifat_->allocate()) {
        minifat_.reset();
        return;
    }
    const uint64_t held = uint64_t{ministream_list_.size()} << (sector_shift_ - kMiniShift);
    const uint64_t mapped = uint64_t{minifat_list_.size()} * (sector_size_ / 4);
    const uint64_t declared = (size + (1u << kMiniShift) - 1) >> kMiniShift;
    mini_count_ = static_cast<uint32_t>(std::min({held, mapped, declared, uint64_t{UINT32_MAX}}));
}

uint32_t CompoundFile::entry_count() const { return static_cast<uint32_t>(directory_.size() / kEntryBytes); }

const uint8_t* CompoundFile::entry_bytes(uint32_t entry) const {
    if (entry >= entry_count()) return nullptr;
    return directory_.data() + size_t{entry} * kEntryBytes;
}

CompoundFile::EntryType CompoundFile::type(uint32_t entry) const {
    const uint8_t* e = entry_bytes(entry);
    if (!e) return EntryType::kOther;
    switch (e[kTypeAt]) {
        case 0: return EntryType::kEmpty;
        case 1: return EntryType::kStorage;
        case 2: return EntryType::kStream;
        case 5: return entry == root() ? EntryType::kRoot : EntryType::kOther;
        default: return EntryType::kOther;
    }
}

const uint8_t* CompoundFile::class_id(uint32_t entry) const {
    const uint8_t* e = entry_bytes(entry);
    return e ? e + kClassIdAt : nullptr;
}

uint64_t CompoundFile::declared_size(uint32_t entry) const {
    const uint8_t* e = entry_bytes(entry);
    if (!e) return 0;
    // Version 3 files keep a 32-bit size; writers leave garbage in the high half.
    return major_ == 3 ? le32(e + kSizeAt) : le64(e + kSizeAt);
}

uint32_t CompoundFile::find_child(uint32_t storage, const uint16_t* name, size_t length) const {
    if (!is_storage(storage) || !name || length == 0 || length > kMaxEntryName) return kNoEntry;
    uint16_t wanted[kMaxEntryName];
    for (size_t i = 0; i < length; ++i) wanted[i] = fold_name_unit(name[i]);

    const uint32_t count = entry_count();
    std::unique_ptr<uint64_t[]> seen(new (std::nothrow) uint64_t[(count + 63) / 64]());
    std::unique_ptr<uint32_t[]> stack(new (std::nothrow) uint32_t[count]);
    if (!seen || !stack) return kNoEntry;
    size_t depth = 0;
    auto push = [&](uint32_t e) {
        if (e >= count || e == root() || (seen[e / 64] >> (e % 64) & 1)) return;
        seen[e / 64] |= uint64_t{1} << (e % 64);
        stack[depth++] = e;
    };

    push(le32(entry_bytes(storage) + kChildAt));
    while (depth > 0) {
        const uint32_t e = stack[--depth];
        const uint8_t* bytes = entry_bytes(e);
        const uint16_t name_bytes = le16(bytes + kNameLengthAt);
        const EntryType t = type(e);
        // The stored length counts the terminating NUL, in bytes.
        if ((t == EntryType::kStorage || t == EntryType::kStream) && name_bytes == 2 * (length + 1)) {
            size_t i = 0;
            while (i < length && fold_name_unit(le16(bytes + 2 * i)) == wanted[i]) ++i;
            if (i == length) return e;
        }
        push(le32(bytes + kLeftAt));
        push(le32(bytes + kRightAt));
    }
    return kNoEntry;
}

std::vector<uint32_t> CompoundFile::children(uint32_t storage) const {
    std::vector<uint32_t> out;
    if (!is_storage(storage)) return out;
    const uint32_t count = entry_count();
    std::vector<bool> seen(count);
    std::vector<uint32_t> stack;
    auto push = [&](uint32_t e) {
        if (e >= count || e == root() || seen[e]) return;
        seen[e] = true;
        stack.push_back(e);
    };
    push(le32(entry_bytes(storage) + kChildAt));
    while (!stack.empty()) {
        const uint32_t e = stack.back();
        stack.pop_back();
        const EntryType t = type(e);
        if (t == EntryType::kStorage || t == EntryType::kStream) out.push_back(e);
        const uint8_t* bytes = entry_bytes(e);
        push(le32(bytes + kLeftAt));
        push(le32(bytes + kRightAt));
    }
    return out;
}

std::u16string CompoundFile::name(uint32_t entry) const {
    const uint8_t* bytes = entry_bytes(entry);
    if (!bytes) return {};
    const size_t units = std::min<size_t>(le16(bytes + kNameLengthAt) / 2, kMaxEntryName + 1);
    std::u16string out;
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = le16(bytes + 2 * i);
        if (u == 0) break;
        out += static_cast<char16_t>(u);
    }
    return out;
}

uint32_t CompoundFile::read(uint32_t entry, uint64_t offset, void* out, uint32_t size, ChainCursor& cursor) {
    const uint8_t* e = entry_bytes(entry);
    if (!e || !out || size == 0) return 0;
    const EntryType t = type(entry);
    if (t != EntryType::kStream && t != EntryType::kRoot) return 0;
    const uint64_t declared = declared_size(entry);
    if (offset >= declared) return 0;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, declared - offset));
    const uint32_t start = le32(e + kStartAt);
    auto* bytes = static_cast<uint8_t*>(out);
    if (t == EntryType::kStream && declared < kMiniCutoff)
        return read_mini(start, offset, bytes, count, cursor);
    return read_regular(start, offset, bytes, count, cursor);
}

namespace {

// Brings the cursor to the chain's start when it is unset or past the target.
void restart(ChainCursor& c, uint32_t start, uint32_t target) {
    if (c.sector != UINT32_MAX && c.index <= target) return;
    c = ChainCursor{};
    c.sector = c.mark = start;
}

}  // namespace

uint32_t CompoundFile::read_regular(uint32_t start, uint64_t offset, uint8_t* out, uint32_t count,
                                    ChainCursor& cursor) {
    // A chain has no more links than the source has sectors.
    const uint64_t target64 = offset >> sector_shift_;
    if (target64 >= sector_count_ || !valid_sector(start)) return 0;
    const auto target = static_cast<uint32_t>(target64);
    restart(cursor, start, target);
    while (cursor.index < target)
        if (!advance(cursor, false, sector_count_)) return 0;

    uint32_t done = 0;
    while (done < count) {
        const uint32_t within = static_cast<uint32_t>((offset + done) & (sector_size_ - 1));
        const uint32_t n = std::min(sector_size_ - within, count - done);
        const uint32_t got = read_source(sector_offset(cursor.sector) + within, out + done, n);
        done += got;
        if (got < n) break;
        if (done < count && !advance(cursor, false, sector_count_)) break;
    }
    return done;
}

uint32_t CompoundFile::read_mini(uint32_t start, uint64_t offset, uint8_t* out, uint32_t count,
                                 ChainCursor& cursor) {
    const uint64_t target64 = offset >> kMiniShift;
    if (target64 >= mini_count_ || start >= mini_count_) return 0;
    const auto target = static_cast<uint32_t>(target64);
    restart(cursor, start, target);
    while (cursor.index < target)
        if (!advance(cursor, true, mini_count_)) return 0;

    constexpr uint32_t kMiniSize = 1u << kMiniShift;
    const uint32_t per_sector_shift = sector_shift_ - kMiniShift;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t within = static_cast<uint32_t>((offset + done) & (kMiniSize - 1));
        const uint32_t n = std::min(kMiniSize - within, count - done);
        // Mini sector m sits at byte 64 m of the mini stream; 64 divides every
        // sector size, so it never straddles two sectors.
        const uint32_t m = cursor.sector;
        const uint32_t host = ministream_list_[m >> per_sector_shift];
        const uint64_t at = sector_offset(host) + (uint64_t{m & ((1u << per_sector_shift) - 1)} << kMiniShift) + within;
        const uint32_t got = read_source(at, out + done, n);
        done += got;
        if (got < n) break;
        if (done < count && !advance(cursor, true, mini_count_)) break;
    }
    return done;
}

}  // namespace magpie::detail
