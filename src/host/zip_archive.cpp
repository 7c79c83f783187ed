// The ZIP archive reader: end record, ZIP64 records, central directory,
// recovery from local headers, and member decoding.
//
// The directory is read as strictly as the archives met in practice allow,
// and members decode with the same outcomes a careful general reader gives:
// an archive whose directory is inconsistent (entries that run past the
// directory, a count that disagrees with it, malformed extra fields, a UTF-8
// flag over a name that is not UTF-8) does not read as sound; a member's
// good bytes are delivered before any failure is reported, and a member
// whose inflated size or CRC disagrees with the directory fails at its end.
//
// Converting entry times is left out on purpose: no identification asks
// for them, and the C library's conversion stats the time-zone file on
// every call when TZ is unset.
#include "host/zip_archive.h"

#include "host/memory_stream.h"
#include "host/small_inflate.h"
#include "host/zip_codecs.h"
#include "host/zip_view.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

// The end-record search compares 32 bytes at a step where the processor has
// AVX2 (chosen when the program runs).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MAGPIE_ZIP_WIDE_SEARCH 1
#include <immintrin.h>
#endif

namespace magpie::detail {
namespace {

constexpr uint64_t kEndRecord = 22;
constexpr uint64_t kZip64Locator = 20;
constexpr uint64_t kZip64Record = 56;
constexpr uint64_t kCentralEntry = 46;
constexpr uint64_t kLocalHeader = 30;
constexpr uint64_t kMaxComment = 0xFFFF;

// The end of the archive searched for its end record: the longest comment,
// the record itself and a ZIP64 locator before it.
constexpr uint64_t kTailSpan = kMaxComment + kEndRecord + kZip64Locator;

// More members than a directory without ZIP64 records can hold: a ZIP64
// directory claiming millions of members is refused before it is read.
constexpr uint64_t kMaxMembers = 65535;

// A directory is read into memory whole; no sound directory of kMaxMembers
// entries comes near this.
constexpr uint64_t kMaxDirectoryBytes = 64u << 20;

// Recovery from local headers: how many bytes it may inflate, in all, to
// find the ends of members written with data descriptors (a member's end
// is only where its deflated stream ends).
constexpr uint64_t kMaxRecoveryInflate = 16u << 20;
// How far a stored member with a data descriptor is searched for its end.
constexpr uint64_t kMaxStoredSearch = 4u << 20;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodAes = 99;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kExtraAes = 0x9901;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// --- names ------------------------------------------------------------------------

// Code page 437, the encoding of names written without the UTF-8 flag by
// DOS-era tools, for bytes that are not printable ASCII.
constexpr char16_t kCp437Low[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t kCp437High[129] = {
    0x2302,  // 0x7F
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

enum class NameEncoding { kAscii, kUtf8, kCp437 };

bool plain_ascii(unsigned char c) { return (c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t'; }

// True when every byte of the name is printable ASCII (0x20 to 0x7F), as
// nearly every name is: eight bytes at a time, the last word overlapping the
// one before.
bool printable_name(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (p[i] < 0x20 || p[i] >= 0x80) return false;
        return true;
    }
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    // A byte under 0x20 borrows into its high bit; one of 0x80 or more has
    // it set. The words' marks are gathered and tested once.
    uint64_t seen = 0;
    uint64_t w;
    for (size_t at = 0; at + 8 < n; at += 8) {
        std::memcpy(&w, p + at, 8);
        seen |= w | ((w - kOnes * 0x20) & ~w);
    }
    std::memcpy(&w, p + n - 8, 8);
    seen |= w | ((w - kOnes * 0x20) & ~w);
    return (seen & kHighs) == 0;
}

// What a name that is not all printable ASCII is: ASCII with control
// characters, well-formed UTF-8 sequences, else code page 437.
NameEncoding guess_unprintable_encoding(std::string_view bytes) {
    NameEncoding enc = NameEncoding::kAscii;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (plain_ascii(p[i])) continue;
        enc = NameEncoding::kUtf8;
        size_t more = 0;
        if ((p[i] & 0xE0) == 0xC0) more = 1;
        else if ((p[i] & 0xF0) == 0xE0) more = 2;
        else if ((p[i] & 0xF8) == 0xF0) more = 3;
        else return NameEncoding::kCp437;
        if (i + more >= bytes.size()) return NameEncoding::kCp437;
        for (size_t k = 1; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return NameEncoding::kCp437;
        i += more;
    }
    return enc;
}

// ASCII, then well-formed UTF-8 sequences, else code page 437.
NameEncoding guess_encoding(std::string_view bytes) {
    return printable_name(bytes) ? NameEncoding::kAscii : guess_unprintable_encoding(bytes);
}

char* put_utf8(char* out, char16_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The directory's block of names as it is written: allocated ahead for
// what the directory's bytes suggest, grown only when converted names need
// more, so that a name costs one copy rather than a string append.
class NameBlock {
public:
    explicit NameBlock(size_t expected) : block_(new char[expected ? expected : 1]), capacity_(expected ? expected : 1) {}
    size_t used() const { return used_; }
    // Room for n more bytes after what is written.
    char* room(size_t n) {
        if (capacity_ - used_ < n) grow(used_ + n);
        return block_.get() + used_;
    }
    void advance(size_t n) { used_ += n; }
    // Adds a name kept as it is (ASCII or UTF-8, where a NUL never is).
    void copy(ZipEntry& e, std::string_view name) {
        char* out = room(name.size() + 1);
        std::memcpy(out, name.data(), name.size());
        out[name.size()] = '\0';
        e.name_at = used_;
        e.name_length = static_cast<uint32_t>(name.size());
        used_ += name.size() + 1;
    }
    void finish(ZipDirectory& directory) {
        directory.names = std::move(block_);
        directory.names_size = used_;
    }

private:
    std::unique_ptr<char[]> block_;
    size_t capacity_ = 0;
    size_t used_ = 0;

    void grow(size_t needed) {
        const size_t capacity = std::max(capacity_ * 2, needed);
        std::unique_ptr<char[]> larger(new char[capacity]);
        std::memcpy(larger.get(), block_.get(), used_);
        block_ = std::move(larger);
        capacity_ = capacity;
    }
};

// Adds a code page 437 name, converted to UTF-8 and cut at an embedded NUL,
// to the directory's names, for entry e.
void add_converted_name(NameBlock& names, ZipEntry& e, std::string_view bytes) {
    e.name_at = names.used();
    if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    char* const out = names.room(bytes.size() * 3 + 1);  // no code point of the page takes more
    char* next = out;
    for (unsigned char c : bytes) {
        if (c < 32) next = put_utf8(next, kCp437Low[c]);
        else if (c < 127) *next++ = static_cast<char>(c);
        else next = put_utf8(next, kCp437High[c - 127]);
    }
    *next = '\0';
    e.name_length = static_cast<uint32_t>(next - out);
    names.advance(e.name_length + 1u);
}

// Adds the name as callers see it (UTF-8, cut at an embedded NUL) to the
// directory's names, for entry e.
void add_name(NameBlock& names, ZipEntry& e, std::string_view bytes, NameEncoding enc) {
    if (enc == NameEncoding::kCp437) add_converted_name(names, e, bytes);
    else names.copy(e, bytes);
}

// --- extra fields -------------------------------------------------------------------

struct ExtraField {
    const unsigned char* data = nullptr;  // null: the entry has no such field
    uint16_t length = 0;
};

bool find_extra(const unsigned char* p, size_t n, uint16_t id, ExtraField& out) {
    size_t at = 0;
    while (n - at >= 4) {
        const uint16_t length = le16(p + at + 2);
        if (length > n - at - 4) return false;
        if (le16(p + at) == id) {
            out = {p + at + 4, length};
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// The fields of a central entry's extra block that reading it looks at,
// the first of each kind, found in the one walk that checks the block.
struct CentralExtras {
    ExtraField zip64, unicode_path, aes;
};

// False when the fields overrun their block. Up to three bytes of zero
// padding after the last field are allowed (aligned Android packages).
bool read_central_extras(const unsigned char* p, size_t n, CentralExtras& out) {
    size_t at = 0;
    while (n - at >= 4) {
        const uint16_t id = le16(p + at), length = le16(p + at + 2);
        if (length > n - at - 4) return false;
        ExtraField* kept = id == kExtraZip64         ? &out.zip64
                           : id == kExtraUnicodePath ? &out.unicode_path
                           : id == kExtraAes         ? &out.aes
                                                     : nullptr;
        if (kept && !kept->data) *kept = {p + at + 4, length};
        at += 4 + length;
    }
    for (; at < n; ++at)
        if (p[at] != 0) return false;
    return true;
}

// Whether an entry's sizes or offset are left to its ZIP64 field.
bool defers_to_zip64(bool central, uint64_t size, uint64_t compressed, uint64_t offset) {
    return size == 0xFFFFFFFF || compressed == 0xFFFFFFFF || (central && offset == 0xFFFFFFFF);
}

// Fills the 64-bit sizes and offset an entry defers to its ZIP64 field;
// false when the field is missing or its length disagrees.
bool apply_zip64(const ExtraField& field, bool central, uint64_t& size, uint64_t& compressed, uint64_t& offset,
                 uint32_t& disk) {
    if (!defers_to_zip64(central, size, compressed, offset)) return true;
    if (!field.data) return false;
    size_t at = 0;
    auto take64 = [&](uint64_t& v) {
        if (field.length - at < 8) return false;
        v = le64(field.data + at);
        at += 8;
        return true;
    };
    uint64_t skipped = 0;
    if (size == 0xFFFFFFFF) {
        if (!take64(size)) return false;
    } else if (!central && !take64(skipped)) {
        return false;
    }
    if (compressed == 0xFFFFFFFF && !take64(compressed)) return false;
    if (central) {
        if (offset == 0xFFFFFFFF && !take64(offset)) return false;
        if (disk == 0xFFFF) {
            if (field.length - at < 4) return false;
            disk = le32(field.data + at);
            at += 4;
        }
    }
    return at == field.length;
}

// The Info-ZIP Unicode path field replaces the name when it was made for
// this very name (its CRC matches) and holds UTF-8.
void apply_unicode_path(const ExtraField& field, std::string_view& name, NameEncoding& enc) {
    if (!field.data || field.length < 5 || field.data[0] != 1) return;
    const uint32_t crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(name.data()), name.size()));
    if (crc != le32(field.data + 1)) return;
    const std::string_view utf8(reinterpret_cast<const char*>(field.data + 5), field.length - 5u);
    if (guess_encoding(utf8) == NameEncoding::kCp437) return;
    name = utf8;
    enc = NameEncoding::kUtf8;
}

// WinZip AES entries carry their real method in a field of their own; an
// entry without a sound one makes the directory unreadable.
bool aes_field_sound(const ExtraField& field) {
    if (!field.data || field.length < 7) return false;
    const uint16_t version = le16(field.data);
    if (version != 1 && version != 2) return false;
    if (field.data[2] != 'A' || field.data[3] != 'E') return false;
    return field.data[4] >= 1 && field.data[4] <= 3;
}

// --- the end record -------------------------------------------------------------------

struct Directory {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The directory an end record at absolute offset `at` (in the kept tail)
// describes, through its ZIP64 records when a locator precedes it.
bool read_end_record(ZipSource& source, uint64_t at, Directory& dir) {
    const unsigned char* r = source.tail() + (at - source.tail_start());
    const uint64_t after = source.tail_start() + source.tail_length() - at - kEndRecord;
    if (le16(r + 20) > after) return false;  // a comment longer than what follows
    const bool zip64 = at - source.tail_start() >= kZip64Locator && std::memcmp(r - 20, "PK\x06\x07", 4) == 0;
    if (!zip64) {
        if (le32(r + 4) != 0) return false;  // split across disks
        if (le16(r + 8) != le16(r + 10)) return false;
        dir = {le16(r + 10), le32(r + 12), le32(r + 16)};
        return dir.offset + dir.size <= at;
    }
    const unsigned char* locator = r - 20;
    const uint64_t record_at = le64(locator + 8);
    if (le32(locator + 4) != 0 || le32(locator + 16) > 1) return false;
    if (record_at > INT64_MAX - kZip64Record || record_at + kZip64Record > at - kZip64Locator) return false;
    unsigned char record[kZip64Record];
    if (source.read_at(record_at, record, kZip64Record) != static_cast<int64_t>(kZip64Record)) return false;
    if (std::memcmp(record, "PK\x06\x06", 4) != 0) return false;
    if (le32(record + 16) != 0 || le32(record + 20) != 0) return false;
    if (le64(record + 24) != le64(record + 32)) return false;
    dir = {le64(record + 32), le64(record + 40), le64(record + 48)};
    if (dir.offset > INT64_MAX || dir.size > INT64_MAX - dir.offset) return false;
    return dir.offset + dir.size <= record_at && dir.offset + dir.size <= at;
}

// The last end-record signature starting in [from, last], searched for by
// its last byte, backwards.
const unsigned char* find_last_end_signature(const unsigned char* from, const unsigned char* last) {
    for (const unsigned char* end = last + 4; end > from + 3;) {
        const auto* q = static_cast<const unsigned char*>(memrchr(from + 3, 6, static_cast<size_t>(end - (from + 3))));
        if (!q) return nullptr;
        if (q[-3] == 'P' && q[-2] == 'K' && q[-1] == 5) return q - 3;
        end = q;
    }
    return nullptr;
}

// The member count the last end record claims (through its ZIP64 record),
// 0 when there is none: the bound on members is applied before anything
// else is read.
uint64_t claimed_members(ZipSource& source) {
    const uint64_t span = std::min<uint64_t>(source.tail_length(), kEndRecord + kMaxComment);
    if (span < kEndRecord) return 0;
    const unsigned char* base = source.tail() + (source.tail_length() - span);
    if (const unsigned char* r = find_last_end_signature(base, base + (span - kEndRecord))) {
        const uint64_t count = le16(r + 10);
        const uint64_t in_tail = (source.tail_length() - span) + static_cast<uint64_t>(r - base);
        if (count != 0xFFFF || in_tail < kZip64Locator) return count;
        const unsigned char* locator = r - kZip64Locator;
        if (std::memcmp(locator, "PK\x06\x07", 4) != 0) return count;
        unsigned char record[kZip64Record];
        const uint64_t offset = le64(locator + 8);
        if (static_cast<uint64_t>(source.size()) < kZip64Record ||
            offset > static_cast<uint64_t>(source.size()) - kZip64Record ||
            source.read_at(offset, record, kZip64Record) != static_cast<int64_t>(kZip64Record) ||
            std::memcmp(record, "PK\x06\x06", 4) != 0)
            return count;
        return le64(record + 32);
    }
    return 0;
}

// --- the central directory --------------------------------------------------------------

// One central entry at p (n bytes left in the directory); its length, or 0
// when it does not read.
size_t read_central_entry(const unsigned char* p, size_t n, ZipEntry& e, NameBlock& names) {
    if (n < kCentralEntry || std::memcmp(p, "PK\x01\x02", 4) != 0) return 0;
    const uint16_t flags = le16(p + 8);
    const size_t name_length = le16(p + 28), extra_length = le16(p + 30), comment_length = le16(p + 32);
    const size_t length = kCentralEntry + name_length + extra_length + comment_length;
    if (length > n) return 0;
    std::string_view name(reinterpret_cast<const char*>(p + kCentralEntry), name_length);
    const unsigned char* extra = p + kCentralEntry + name_length;
    const std::string_view comment(reinterpret_cast<const char*>(extra + extra_length), comment_length);
    NameEncoding enc = printable_name(name) ? NameEncoding::kAscii : guess_unprintable_encoding(name);
    if ((flags & kFlagUtf8) &&
        (enc == NameEncoding::kCp437 || guess_encoding(comment) == NameEncoding::kCp437))
        return 0;
    CentralExtras extras;
    if (extra_length != 0 && !read_central_extras(extra, extra_length, extras)) return 0;
    apply_unicode_path(extras.unicode_path, name, enc);
    e.method = le16(p + 10);
    e.crc = le32(p + 16);
    e.compressed = le32(p + 20);
    e.size = le32(p + 24);
    e.local_offset = le32(p + 42);
    uint32_t disk = le16(p + 34);
    if (defers_to_zip64(true, e.size, e.compressed, e.local_offset) &&
        !apply_zip64(extras.zip64, true, e.size, e.compressed, e.local_offset, disk))
        return 0;
    if (e.local_offset > INT64_MAX) return 0;
    if (e.method == kMethodAes && !aes_field_sound(extras.aes)) return 0;
    e.encrypted = (flags & kFlagEncrypted) != 0 || e.method == kMethodAes;
    add_name(names, e, name, enc);
    return length;
}

bool read_central_directory(ZipSource& source, const Directory& dir, ZipDirectory& directory) {
    if (dir.count > kMaxMembers || dir.size > kMaxDirectoryBytes) return false;
    if (dir.count > dir.size / kCentralEntry) return false;
    std::unique_ptr<unsigned char[]> copy;
    const unsigned char* p = source.bytes_at(dir.offset, dir.size);
    if (!p) {
        copy.reset(new (std::nothrow) unsigned char[dir.size ? dir.size : 1]);
        if (!copy || source.read_at(dir.offset, copy.get(), dir.size) != static_cast<int64_t>(dir.size)) return false;
        p = copy.get();
    }
    ZipDirectory read;
    // The count is bounded and no larger than the entries the directory's
    // bytes can hold.
    read.entries.reserve(dir.count);
    // Names take up most of a directory; converted CP437 names may take more.
    NameBlock names(dir.size - dir.count * kCentralEntry + dir.count);
    size_t left = dir.size;
    for (uint64_t i = 0; i < dir.count; ++i) {
        const size_t length = read_central_entry(p, left, read.entries.emplace_back(), names);
        if (length == 0) return false;
        p += length;
        left -= length;
    }
    if (left != 0) return false;
    names.finish(read);
    directory = std::move(read);
    return true;
}

// How well a directory agrees with the local headers it points at: -1 when
// one of them is missing or names another member, else the end of the
// furthest local header. Decides between two end records that both read.
int64_t consistency(ZipSource& source, const std::vector<ZipEntry>& entries) {
    int64_t furthest = 0;
    for (const ZipEntry& e : entries) {
        unsigned char header[kLocalHeader];
        if (source.read_at(e.local_offset, header, kLocalHeader) != static_cast<int64_t>(kLocalHeader) ||
            std::memcmp(header, "PK\x03\x04", 4) != 0)
            return -1;
        furthest = std::max<int64_t>(furthest, static_cast<int64_t>(e.local_offset + kLocalHeader + le16(header + 26)));
    }
    return furthest;
}

// The first end-record signature starting in [from, last). The search goes
// by the signature's last byte: a central directory, which fills most
// tails, has a "PK" in every entry but seldom a 6.
const unsigned char* find_end_signature_bytewise(const unsigned char* from, const unsigned char* last) {
    for (const unsigned char* q = from + 3; q < last + 3;) {
        q = static_cast<const unsigned char*>(std::memchr(q, 6, static_cast<size_t>(last + 3 - q)));
        if (!q) return nullptr;
        if (q[-3] == 'P' && q[-2] == 'K' && q[-1] == 5) return q - 3;
        ++q;
    }
    return nullptr;
}

#ifdef MAGPIE_ZIP_WIDE_SEARCH
// The same search, 128 bytes at a time, for the signature's last two bytes
// side by side. Compressed members put a 6 every few hundred bytes, each a
// call of the byte search; a 5 before a 6 is a few hundred times rarer.
__attribute__((target("avx2"))) __m256i pairs_at(const unsigned char* p) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8(5)), _mm256_cmpeq_epi8(next, _mm256_set1_epi8(6)));
}

__attribute__((target("avx2"))) uint64_t pair_mask(__m256i low, __m256i high) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The first signature among the pairs found at base.
const unsigned char* signature_among(const unsigned char* base, uint64_t pairs) {
    for (; pairs != 0; pairs &= pairs - 1) {
        const unsigned char* r = base + __builtin_ctzll(pairs) - 2;
        if (r[0] == 'P' && r[1] == 'K') return r;
    }
    return nullptr;
}

__attribute__((target("avx2"))) const unsigned char* find_end_signature_wide(const unsigned char* from,
                                                                             const unsigned char* last) {
    constexpr ptrdiff_t kBlock = 128;
    const unsigned char* q = from + 2;  // where a signature's 5 may be
    const unsigned char* const end = last + 2;
    for (; end - q >= kBlock; q += kBlock) {
        const __m256i a = pairs_at(q), b = pairs_at(q + 32), c = pairs_at(q + 64), d = pairs_at(q + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_testz_si256(any, any)) continue;
        if (const unsigned char* r = signature_among(q, pair_mask(a, b))) return r;
        if (const unsigned char* r = signature_among(q + 64, pair_mask(c, d))) return r;
    }
    // Every signature starting before q - 2 has been ruled out.
    return find_end_signature_bytewise(q - 2, last);
}
#endif

const unsigned char* find_end_signature(const unsigned char* from, const unsigned char* last) {
#ifdef MAGPIE_ZIP_WIDE_SEARCH
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return find_end_signature_wide(from, last);
#endif
    return find_end_signature_bytewise(from, last);
}

// Whether the end record at index at of the tail is followed by exactly its
// comment, up to the end of the archive: the mark of the archive's own end
// record, where one stored inside it (an archive kept uncompressed as a
// member) is followed by the rest of the outer archive.
bool ends_the_archive(const unsigned char* tail, uint64_t length, uint64_t at) {
    return le16(tail + at + 20) == length - at - kEndRecord;
}

// The directories that end records in a tail described, each read once.
// Nearly every tail has one end record: the first few are kept in place.
class TriedDirectories {
public:
    bool contains(const Directory& dir) const {
        auto same = [&](const Directory& d) { return d.count == dir.count && d.size == dir.size && d.offset == dir.offset; };
        return std::any_of(first_.begin(), first_.begin() + std::min(count_, first_.size()), same) ||
               std::any_of(more_.begin(), more_.end(), same);
    }
    void add(const Directory& dir) {
        if (count_ < first_.size()) first_[count_] = dir;
        else more_.push_back(dir);
        ++count_;
    }

private:
    std::array<Directory, 4> first_{};
    size_t count_ = 0;
    std::vector<Directory> more_;
};

// Every end record in the kept tail, first to last, is tried; the first
// whose directory reads is taken, unless a later one ends the archive where
// the taken one does not, or, with that alike, agrees better with the local
// headers.
bool read_sound_directory(ZipSource& source, ZipDirectory& directory) {
    const uint64_t length = source.tail_length();
    if (length < kEndRecord) return false;
    const uint64_t first = length >= kTailSpan ? kZip64Locator : 0;
    bool found = false;
    bool found_ends = false;
    int64_t best = 0;
    bool scored = false;
    TriedDirectories tried;
    uint64_t directory_bytes = 0, directory_entries = 0;
    const unsigned char* tail = source.tail();
    for (uint64_t at = first; at + kEndRecord <= length; ++at) {
        const unsigned char* hit = find_end_signature(tail + at, tail + length - kEndRecord + 1);
        if (!hit) break;
        at = static_cast<uint64_t>(hit - tail);
        Directory dir;
        ZipDirectory candidate;
        if (!read_end_record(source, source.tail_start() + at, dir)) continue;
        // A crafted tail may repeat one end record thousands of times: a
        // directory already read is not read again, and all the directories
        // tried together stay within what one directory may hold.
        if (tried.contains(dir)) continue;
        if (dir.size > kMaxDirectoryBytes - directory_bytes || dir.count > kMaxMembers - directory_entries) break;
        tried.add(dir);
        directory_bytes += dir.size;
        directory_entries += dir.count;
        if (!read_central_directory(source, dir, candidate)) continue;
        const bool ends = ends_the_archive(tail, length, at);
        if (!found || (ends && !found_ends)) {
            directory = std::move(candidate);
            found = true;
            found_ends = ends;
            scored = false;
            continue;
        }
        if (found_ends && !ends) continue;
        if (!scored) {
            best = consistency(source, directory.entries);
            scored = true;
        }
        const int64_t score = consistency(source, candidate.entries);
        if (best < score) {
            directory = std::move(candidate);
            best = score;
        }
    }
    return found;
}

// --- recovery from local headers -------------------------------------------------------

// Inflates raw deflate data from offset until its stream ends, within the
// budget (bytes read and bytes inflated both count); the compressed length,
// or 0 when the stream does not end in time.
uint64_t deflated_length(ZipSource& source, uint64_t offset, uint64_t& budget, uint32_t& crc, uint64_t& size) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 0;
    unsigned char in[16384];
    unsigned char out[16384];
    uint64_t consumed = 0;
    uint64_t result = 0;
    crc = 0;
    size = 0;
    while (budget > 0 && size <= static_cast<uint64_t>(kZipMemberReadLimit)) {
        if (z.avail_in == 0) {
            const int64_t got = source.read_at(offset + consumed, in, std::min<uint64_t>(sizeof in, budget));
            if (got <= 0) break;
            z.next_in = in;
            z.avail_in = static_cast<uInt>(got);
            consumed += static_cast<uint64_t>(got);
            budget -= static_cast<uint64_t>(got);
        }
        z.next_out = out;
        z.avail_out = sizeof out;
        const int r = inflate(&z, Z_NO_FLUSH);
        const uint64_t produced = sizeof out - z.avail_out;
        crc = static_cast<uint32_t>(crc32_z(crc, out, produced));
        size += produced;
        budget -= std::min(budget, produced);
        if (r == Z_STREAM_END) {
            result = consumed - z.avail_in;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    return result;
}

// Where a stored member written with a data descriptor ends: the first
// descriptor signature whose recorded compressed size is its distance.
uint64_t stored_length(ZipSource& source, uint64_t offset) {
    unsigned char buf[16384 + 16];
    for (uint64_t at = 0; at < kMaxStoredSearch; at += 16384) {
        const int64_t got = source.read_at(offset + at, buf, sizeof buf);
        if (got < 16) return 0;
        for (int64_t i = 0; i + 16 <= got && i < 16384; ++i)
            if (std::memcmp(buf + i, "PK\x07\x08", 4) == 0 && le32(buf + i + 8) == at + static_cast<uint64_t>(i))
                return at + static_cast<uint64_t>(i);
    }
    return 0;
}

// A data descriptor at offset (with or without its signature): fills the
// entry's CRC and sizes when it agrees with the compressed length found,
// and answers its length (0 when none is there).
uint64_t read_descriptor(ZipSource& source, uint64_t offset, ZipEntry& e) {
    unsigned char d[24];
    const int64_t got = source.read_at(offset, d, sizeof d);
    if (got >= 16 && std::memcmp(d, "PK\x07\x08", 4) == 0) {
        if (le32(d + 8) == e.compressed) {
            e.crc = le32(d + 4);
            e.size = le32(d + 12);
            return 16;
        }
        if (got >= 24 && le64(d + 8) == e.compressed) {
            e.crc = le32(d + 4);
            e.size = le64(d + 16);
            return 24;
        }
        return 16;
    }
    if (got >= 12 && le32(d + 4) == e.compressed) {
        e.crc = le32(d);
        e.size = le32(d + 8);
        return 12;
    }
    return 0;
}

// Walks the local headers from the start of the archive, each member's data
// leading to the next header, until something else is met.
bool recover_from_local_headers(ZipSource& source, ZipDirectory& directory) {
    const uint64_t end = static_cast<uint64_t>(source.size());
    uint64_t budget = kMaxRecoveryInflate;
    uint64_t at = 0;
    ZipDirectory found;
    NameBlock names(0);
    while (found.size() < kMaxMembers && at + kLocalHeader <= end) {
        unsigned char h[kLocalHeader];
        if (source.read_at(at, h, kLocalHeader) != static_cast<int64_t>(kLocalHeader) ||
            std::memcmp(h, "PK\x03\x04", 4) != 0)
            break;
        const uint16_t flags = le16(h + 6);
        const size_t name_length = le16(h + 26), extra_length = le16(h + 28);
        const uint64_t data = at + kLocalHeader + name_length + extra_length;
        if (name_length == 0 || data > end) break;
        const unsigned char* fields = source.bytes_at(at + kLocalHeader, name_length + extra_length);
        std::string raw;
        if (!fields) {
            raw.resize(name_length + extra_length);
            if (source.read_at(at + kLocalHeader, raw.data(), raw.size()) != static_cast<int64_t>(raw.size())) break;
            fields = reinterpret_cast<const unsigned char*>(raw.data());
        }
        const std::string_view name(reinterpret_cast<const char*>(fields), name_length);
        const unsigned char* extra = fields + name_length;

        ZipEntry e;
        e.method = le16(h + 8);
        e.crc = le32(h + 14);
        e.compressed = le32(h + 18);
        e.size = le32(h + 22);
        e.local_offset = at;
        e.data_offset = data;
        e.data_known = true;
        e.encrypted = (flags & kFlagEncrypted) != 0 || e.method == kMethodAes;
        uint64_t unused_offset = 0;
        uint32_t unused_disk = 0;
        ExtraField zip64;
        find_extra(extra, extra_length, kExtraZip64, zip64);
        if (!apply_zip64(zip64, false, e.size, e.compressed, unused_offset, unused_disk)) break;
        add_name(names, e, name, guess_encoding(name));

        uint64_t descriptor = 0;
        if ((flags & kFlagDataDescriptor) && e.compressed == 0) {
            if (e.method == kMethodDeflate) {
                e.compressed = deflated_length(source, data, budget, e.crc, e.size);
            } else if (e.method == kMethodStored) {
                e.compressed = stored_length(source, data);
                e.size = e.compressed;
            }
            if (e.compressed == 0) {
                // The end could not be found: what is there is the member,
                // and nothing after it can be trusted.
                e.compressed = end - data;
                e.size = e.method == kMethodStored ? e.compressed : e.size;
                found.entries.push_back(e);
                break;
            }
            e.crc = e.method == kMethodStored ? 0 : e.crc;
            descriptor = read_descriptor(source, data + e.compressed, e);
        } else if (flags & kFlagDataDescriptor) {
            ZipEntry probe = e;
            descriptor = read_descriptor(source, data + e.compressed, probe);
        }
        const bool cut = e.compressed > end - data;
        found.entries.push_back(e);
        if (cut) break;
        at = data + e.compressed + descriptor;
    }
    if (found.size() == 0) return false;
    names.finish(found);
    directory = std::move(found);
    return true;
}

// True unless an entry's offset leads to something other than a local
// header. The first entry is checked, and every entry whose header lies in
// the kept tail, which for most archives is all of them and costs no read.
bool local_headers_where_claimed(ZipSource& source, const std::vector<ZipEntry>& entries) {
    const uint64_t tail_start = source.tail_start(), tail_end = tail_start + source.tail_length();
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t at = entries[i].local_offset;
        const bool in_tail = at >= tail_start && at <= tail_end && tail_end - at >= 4;
        if (i > 0 && !in_tail) continue;
        unsigned char read[4];
        const unsigned char* sig = in_tail ? source.tail() + (at - tail_start) : read;
        if (!in_tail && source.read_at(at, read, 4) != 4) return false;
        if (std::memcmp(sig, "PK\x03\x04", 4) != 0) return false;
    }
    return true;
}

// --- member decoding ------------------------------------------------------------------

// Compressed data is fed to the inflater this much at a time. Where a
// corrupt stream fails, and so how many good bytes come before the failure,
// depends on it; this is the amount general readers use.
constexpr size_t kInputChunk = 8192;

}  // namespace

bool ZipSource::open(HIOFILE parent) {
    parent_ = parent;
    uint64_t memory_size = 0;
    if (memory_stream_bytes(parent, &memory_, &memory_size)) {
        size_ = static_cast<int64_t>(memory_size);
    } else {
        memory_ = nullptr;
        wide_ = parent->info(parent, IOINFO_HAS_64BIT, nullptr) == 0 && parent->seek64 && parent->tell64;
        if (wide_) {
            if (parent->seek64(parent, 2, 0) != 0 || parent->tell64(parent, &size_) != 0 || size_ < 0) return false;
        } else {
            uint32_t pos = 0;
            if (parent->seek(parent, 2, 0) != 0 || parent->tell(parent, &pos) != 0) return false;
            size_ = pos;
        }
    }
    const uint64_t span = std::min<uint64_t>(static_cast<uint64_t>(size_), kTailSpan);
    if (span == 0) return true;
    tail_start_ = static_cast<uint64_t>(size_) - span;
    if (memory_) {
        tail_ = memory_ + tail_start_;
        tail_length_ = span;
        return true;
    }
    tail_copy_.reset(new (std::nothrow) unsigned char[span]);
    if (!tail_copy_) return false;
    tail_length_ = 0;  // read_at goes to the parent until the tail is in
    if (read_at(tail_start_, tail_copy_.get(), span) != static_cast<int64_t>(span)) {
        tail_copy_.reset();
        return false;
    }
    tail_ = tail_copy_.get();
    tail_length_ = span;
    return true;
}

const unsigned char* ZipSource::bytes_at(uint64_t offset, uint64_t n) const {
    const uint64_t size = static_cast<uint64_t>(size_);
    if (offset > size || n > size - offset) return nullptr;
    if (memory_) return memory_ + offset;
    if (tail_length_ && offset >= tail_start_) return tail_ + (offset - tail_start_);
    return nullptr;
}

// The window read ahead for small reads before the tail.
constexpr uint64_t kReadAhead = 64 * 1024;

int64_t ZipSource::read_at(uint64_t offset, void* out, uint64_t n) {
    if (offset >= static_cast<uint64_t>(size_) || n == 0) return 0;
    n = std::min<uint64_t>(n, static_cast<uint64_t>(size_) - offset);
    if (const unsigned char* in_memory = bytes_at(offset, n)) {
        std::memcpy(out, in_memory, n);
        return static_cast<int64_t>(n);
    }
    if (!tail_length_ || n >= kReadAhead / 2) return read_parent(offset, out, n);
    const bool in_window = window_ && offset >= window_start_ && offset + n <= window_start_ + window_length_;
    if (!in_window) {
        if (!window_) window_.reset(new (std::nothrow) unsigned char[kReadAhead]);
        if (!window_) return read_parent(offset, out, n);
        // Up to the tail, which holds the rest.
        const uint64_t span = std::min<uint64_t>(kReadAhead, tail_start_ - offset);
        const int64_t got = read_parent(offset, window_.get(), span);
        window_start_ = offset;
        window_length_ = got > 0 ? static_cast<uint64_t>(got) : 0;
        if (got <= 0) return got;
    }
    const uint64_t take = std::min<uint64_t>(n, window_start_ + window_length_ - offset);
    std::memcpy(out, window_.get() + (offset - window_start_), take);
    if (take == n || offset + take != tail_start_) return static_cast<int64_t>(take);
    // A read across the tail's start: the rest from the tail.
    std::memcpy(static_cast<char*>(out) + take, tail_, n - take);
    return static_cast<int64_t>(n);
}

int64_t ZipSource::read_parent(uint64_t offset, void* out, uint64_t n) {
    const bool positioned = wide_ ? parent_->seek64(parent_, 0, static_cast<int64_t>(offset)) == 0
                                  : offset <= INT32_MAX && parent_->seek(parent_, 0, static_cast<int32_t>(offset)) == 0;
    if (!positioned) return -1;
    uint64_t done = 0;
    while (done < n) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - done, 1u << 30));
        uint32_t got = 0;
        if (parent_->read(parent_, static_cast<char*>(out) + done, chunk, &got) != 0) {
            if (done == 0) return -1;
            break;
        }
        if (got == 0) break;
        done += std::min(got, chunk);
    }
    return static_cast<int64_t>(done);
}

ZipOpen read_zip_directory(ZipSource& source, ZipDirectory& directory) {
    directory.clear();
    try {
        if (claimed_members(source) > kMaxMembers) return ZipOpen::kRefused;
        if (read_sound_directory(source, directory)) {
            // A directory whose offsets lead to no local header (offsets
            // shifted or overwritten) gives way to what the local headers
            // hold, when they hold as many members.
            ZipDirectory recovered;
            if (local_headers_where_claimed(source, directory.entries) ||
                !recover_from_local_headers(source, recovered) || recovered.size() < directory.size())
                return ZipOpen::kSound;
            directory = std::move(recovered);
            return ZipOpen::kRecovered;
        }
        if (recover_from_local_headers(source, directory)) return ZipOpen::kRecovered;
    } catch (const std::bad_alloc&) {
        directory.clear();
    }
    return ZipOpen::kRefused;
}

// A deflated member of up to this size is inflated in one call when it is
// first read (a package's XML parts are a few kilobytes); larger ones, and
// any member whose data does not inflate to exactly what the directory
// says, are inflated as a stream, which fails where a general reader does.
constexpr uint64_t kWholeMemberLimit = 1u << 20;
constexpr uint64_t kWholeMemberSlack = 512;

// The most a deflate stream expands: 258 bytes for every two bits.
constexpr uint64_t kMaxExpansion = 1032;

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};
thread_local Decompressor whole_member_decompressor;

struct ZipDecoder::State {
    ZipSource& source;
    const ZipEntry& entry;
    bool started = false;
    bool failed = false;        // reported at the next read
    bool input_ended = false;
    bool stream_ended = false;
    bool end_checked = false;
    uint64_t in_pos = 0, in_end = 0;
    uint64_t produced = 0;
    uint32_t crc = 0;
    z_stream z{};
    bool z_ready = false;
    std::unique_ptr<MemberCodec> codec;  // the methods other than stored and deflated
    const unsigned char* codec_next = nullptr;
    size_t codec_avail = 0;
    std::unique_ptr<unsigned char[]> in;
    std::unique_ptr<char[]> whole;  // the member inflated in one call, when it was
    uint64_t whole_pos = 0;

    State(ZipSource& s, const ZipEntry& e) : source(s), entry(e) {}

    // Inflates the whole member at once; false (nothing changed) unless its
    // data inflates to exactly its size and CRC.
    bool inflate_whole() {
        const uint64_t size = entry.size, compressed = in_end - in_pos;
        libdeflate_decompressor* d = whole_member_decompressor.d;
        if (!d || size == 0 || size > kWholeMemberLimit || compressed == 0 || compressed > kWholeMemberLimit) return false;
        const unsigned char* data = source.bytes_at(in_pos, compressed);
        std::unique_ptr<unsigned char[]> copy;
        if (!data) {
            copy.reset(new (std::nothrow) unsigned char[compressed]);
            if (!copy || source.read_at(in_pos, copy.get(), compressed) != static_cast<int64_t>(compressed)) return false;
            data = copy.get();
        }
        // Room past the claimed size keeps the inflater in its fast loop to
        // the member's end; a member that fills any of it is not its size.
        std::unique_ptr<char[]> out(new (std::nothrow) char[size + kWholeMemberSlack]);
        if (!out) return false;
        // A small member goes to the inflater sized for it; what that one
        // declines, the general one decides.
        bool inflated = size <= kSmallInflateLimit &&
                        inflate_small(data, compressed, reinterpret_cast<unsigned char*>(out.get()), size,
                                      size + kWholeMemberSlack);
        if (!inflated) {
            size_t produced = 0;
            inflated = libdeflate_deflate_decompress(d, data, compressed, out.get(), size + kWholeMemberSlack,
                                                     &produced) == LIBDEFLATE_SUCCESS &&
                       produced == size;
        }
        if (!inflated || libdeflate_crc32(0, out.get(), size) != entry.crc) return false;
        whole = std::move(out);
        return true;
    }
    ~State() {
        if (z_ready) inflateEnd(&z);
    }

    // Finds the member's data behind its local header and sets up the
    // decoder; false when the member cannot be decoded at all.
    bool start() {
        started = true;
        if (entry.encrypted) return false;
        const bool other = member_codec_known(entry.method);
        if (entry.method != kMethodStored && entry.method != kMethodDeflate && !other) return false;
        uint64_t data = entry.data_offset;
        if (!entry.data_known) {
            unsigned char h[kLocalHeader];
            if (source.read_at(entry.local_offset, h, kLocalHeader) != static_cast<int64_t>(kLocalHeader)) return false;
            data = entry.local_offset + kLocalHeader + le16(h + 26) + le16(h + 28);
        }
        in_pos = data;
        // A ZIP64 size may claim more than any archive holds: the data then
        // runs to the end of the archive, never wrapping to before its start.
        in_end = entry.compressed > UINT64_MAX - data ? UINT64_MAX : data + entry.compressed;
        if (entry.method == kMethodDeflate && inflate_whole()) return true;
        if (entry.method == kMethodDeflate) {
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
            z_ready = true;
        }
        if (other && !(codec = make_member_codec(entry.method, entry.size))) return false;
        if (entry.method != kMethodStored) {
            in.reset(new (std::nothrow) unsigned char[kInputChunk]);
            if (!in) return false;
        }
        return true;
    }

    // More compressed input; false when the archive failed to deliver it.
    bool refill(const unsigned char*& next, size_t& avail) {
        if (in_pos >= in_end) {
            input_ended = true;
            return true;
        }
        const int64_t got = source.read_at(in_pos, in.get(), std::min<uint64_t>(kInputChunk, in_end - in_pos));
        if (got <= 0) return false;
        in_pos += static_cast<uint64_t>(got);
        next = in.get();
        avail = static_cast<size_t>(got);
        return true;
    }

    int64_t stored(char* out, uint64_t n) {
        if (in_pos >= in_end) {
            stream_ended = true;
            return 0;
        }
        const int64_t got = source.read_at(in_pos, out, std::min<uint64_t>(n, in_end - in_pos));
        if (got <= 0) {
            failed = true;  // the archive ends inside the member
            return 0;
        }
        in_pos += static_cast<uint64_t>(got);
        return got;
    }

    int64_t inflated(char* out, uint64_t n) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = static_cast<uInt>(std::min<uint64_t>(n, 1u << 30));
        const uInt wanted = z.avail_out;
        while (z.avail_out > 0) {
            if (z.avail_in == 0 && !input_ended) {
                const unsigned char* next = nullptr;
                size_t avail = 0;
                if (!refill(next, avail)) {
                    failed = true;
                    break;
                }
                z.next_in = const_cast<Bytef*>(next);
                z.avail_in = static_cast<uInt>(avail);
            }
            const uInt room = z.avail_out;
            const int r = inflate(&z, Z_SYNC_FLUSH);
            if (r == Z_STREAM_END) {
                stream_ended = true;
                break;
            }
            if (r == Z_OK) continue;
            if (r == Z_BUF_ERROR && z.avail_in == 0) {
                if (input_ended) {
                    stream_ended = true;  // the data ended before the stream: the size check tells
                    break;
                }
                continue;
            }
            // Corrupt data: what this call inflated is not delivered, only
            // what earlier calls did.
            z.avail_out = room;
            failed = true;
            break;
        }
        return static_cast<int64_t>(wanted - z.avail_out);
    }

    // Deflate expands at most 1032 to 1. The other methods have no such
    // bound (a few hundred bytes of bzip2 make megabytes), so their members
    // are held to it: a member that decodes to more fails there, after the
    // bytes before, and costs no more than a deflated member of its size.
    int64_t bounded_decode(char* out, uint64_t n) {
        const uint64_t allowance = entry.compressed > UINT64_MAX / kMaxExpansion ? UINT64_MAX
                                                                                  : entry.compressed * kMaxExpansion;
        if (produced < allowance) return decoded(out, std::min(n, allowance - produced));
        char beyond;
        if (decoded(&beyond, 1) > 0) failed = true;
        return 0;
    }

    // The other methods, with the outcomes of deflated members: a failing
    // call's bytes are not delivered, and data that ends before its stream
    // does ends the member, whose size check then tells.
    int64_t decoded(char* out, uint64_t n) {
        char* next = out;
        size_t room = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
        while (room > 0) {
            if (codec_avail == 0 && !input_ended && !refill(codec_next, codec_avail)) {
                failed = true;
                break;
            }
            char* const before = next;
            const size_t avail_before = codec_avail;
            const CodecStep step = codec->decode(codec_next, codec_avail, next, room);
            if (step == CodecStep::kEnd) {
                stream_ended = true;
                break;
            }
            if (step == CodecStep::kFailed) {
                room += static_cast<size_t>(next - before);
                next = before;
                failed = true;
                break;
            }
            if (next == before && codec_avail == avail_before) {
                if (input_ended) {
                    stream_ended = true;
                    break;
                }
                if (codec_avail > 0) {  // input and room, yet no progress: the data goes nowhere
                    failed = true;
                    break;
                }
            }
        }
        return static_cast<int64_t>(next - out);
    }

    int64_t read(char* out, uint64_t n) {
        if (!started && !start()) failed = true;
        if (failed) return -1;
        if (entry.compressed == 0) return 0;  // nothing stored: an empty member, nothing to check
        if (n == 0) return 0;
        if (whole) {
            const uint64_t take = std::min<uint64_t>(n, entry.size - whole_pos);
            std::memcpy(out, whole.get() + whole_pos, take);
            whole_pos += take;
            return static_cast<int64_t>(take);
        }
        int64_t got = 0;
        if (!stream_ended) {
            got = entry.method == kMethodStored   ? stored(out, n)
                  : entry.method == kMethodDeflate ? inflated(out, n)
                                                   : bounded_decode(out, n);
        }
        if (got > 0) {
            crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(out), static_cast<size_t>(got)));
            produced += static_cast<uint64_t>(got);
            return got;
        }
        if (failed) return -1;
        // The end: the member must be what the directory says it is.
        if (produced != entry.size || crc != entry.crc) {
            failed = true;
            return -1;
        }
        return 0;
    }
};

ZipDecoder::ZipDecoder(ZipSource& source, const ZipEntry& entry)
    : state_(new (std::nothrow) State(source, entry)) {}

ZipDecoder::~ZipDecoder() = default;

int64_t ZipDecoder::read(char* out, uint64_t n) { return state_ ? state_->read(out, n) : -1; }

bool ZipDecoder::rewind(uint64_t offset) {
    if (!state_ || !state_->whole || offset > state_->whole_pos) return false;
    state_->whole_pos = offset;
    return true;
}

}  // namespace magpie::detail
