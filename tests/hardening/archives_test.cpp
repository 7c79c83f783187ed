// Hostile archives, generated in code, through the member walk: every walk
// ends within its budgets, with the status that says which budget or which
// lie stopped it, and never writes anything under a member's name.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "members/member_fixtures.h"
#include "support/cfb_writer.h"
#include "support/generated_stream.h"
#include "support/zip_writer.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

uint32_t crc32_of_zeros(uint64_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint64_t i = 0; i < n; ++i) {
        crc ^= 0;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// --- archives built byte by byte ------------------------------------------------

// One stored member's local header and data at offset 0, then count
// central-directory entries that all point at it under their own names: the
// overlap that makes a small archive claim gigabytes.
std::string overlapping_zip(const std::string& data, uint32_t count) {
    const uint32_t crc = 0;  // members are read, not verified, up to the budgets
    std::string local = "PK\x03\x04"s + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) +
                        le32(static_cast<uint32_t>(data.size())) + le32(static_cast<uint32_t>(data.size())) + le16(1) +
                        le16(0) + "a" + data;
    std::string central;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = "m" + std::to_string(i);
        central += "PK\x01\x02"s + le16(20) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) +
                   le32(static_cast<uint32_t>(data.size())) + le32(static_cast<uint32_t>(data.size())) +
                   le16(static_cast<uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
                   le32(0) + name;
    }
    const std::string end = "PK\x05\x06"s + le16(0) + le16(0) + le16(static_cast<uint16_t>(count)) +
                            le16(static_cast<uint16_t>(count)) + le32(static_cast<uint32_t>(central.size())) +
                            le32(static_cast<uint32_t>(local.size())) + le16(0);
    return local + central + end;
}

// A ustar header for an entry of the given type ('0' file, '1' hard link,
// '2' symbolic link, '3' character device, '6' FIFO) and its data.
std::string tar_entry(const std::string& name, char type, const std::string& data = {},
                      const std::string& link = {}) {
    std::string h(512, '\0');
    auto put = [&](size_t at, const std::string& s) { h.replace(at, s.size(), s); };
    auto octal = [](uint64_t v, size_t width) {
        std::string s(width - 1, '0');
        for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
        return s;
    };
    put(0, name.substr(0, 100));
    put(100, octal(0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(data.size(), 12));
    put(136, octal(0, 12));
    put(148, "        ");
    h[156] = type;
    put(157, link.substr(0, 100));
    put(257, "ustar"s + '\0' + "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7) + '\0');
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

std::string tar_end() { return std::string(1024, '\0'); }

// A gzip stream around raw deflate data, claiming isize (mod 2^32).
std::string gzip_of(const std::string& deflated, uint64_t isize) {
    return "\x1F\x8B\x08\x00"s + le32(0) + "\x00\x03"s + deflated + le32(0) + le32(static_cast<uint32_t>(isize));
}

// A zip of ten copies of the level below, down to a text file.
std::string recursive_bomb(int levels) {
    std::string level = std::string(200, 'x');
    std::string name = "leaf.txt";
    for (int l = 0; l < levels; ++l) {
        ZipWriter z;
        for (int i = 0; i < 10; ++i) z.add(std::to_string(i) + "-" + name, level, ZipWriter::kStored);
        level = z.bytes();
        name = "level" + std::to_string(l + 1) + ".zip";
    }
    return level;
}

// A zip holding a zip holding a zip ..., levels deep.
std::string nested_zips(int levels) {
    std::string level = "innermost text\n";
    for (int l = 0; l < levels; ++l) level = ZipWriter().add(l == 0 ? "leaf.txt" : "z.zip", level, ZipWriter::kStored).bytes();
    return level;
}

// --- a ZIP file that contains itself ----------------------------------------------
//
// A deflate stream can reproduce itself: stored blocks print bytes, and a
// block of copies repeats the last bytes printed. With every instruction
// five bytes long (a stored block's header, or a block of copies padded to
// exactly forty bits), the program below prints P, then itself, then S:
// with P the member's local header and S the central directory and end
// record, the member's content is the whole archive. Its CRC-32 appears in
// both headers; CRC-32 is affine over GF(2), so the value that is its own
// checksum is found by solving 32 linear equations.

class DeflateBits {
public:
    void put(uint32_t value, int count) {  // extra bits and headers: least significant first
        for (int i = 0; i < count; ++i) push((value >> i) & 1);
    }
    void code(uint32_t value, int count) {  // Huffman codes: most significant first
        for (int i = count - 1; i >= 0; --i) push((value >> i) & 1);
    }
    std::string bytes() const { return bytes_; }
    int bits() const { return bits_; }

private:
    void push(uint32_t bit) {
        if (bits_ % 8 == 0) bytes_ += '\0';
        bytes_.back() = static_cast<char>(bytes_.back() | (bit << (bits_ % 8)));
        ++bits_;
    }
    std::string bytes_;
    int bits_ = 0;
};

// A copy of length at distance through the fixed Huffman codes.
void deflate_copy(DeflateBits& b, uint32_t length, uint32_t distance) {
    static constexpr uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr uint16_t kDistanceBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                 33,  49,  65,  97,  129, 193,  257,  385,  513,  769};
    static constexpr uint8_t kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8};
    const size_t l = length == 258 ? 28 : std::upper_bound(kLengthBase, kLengthBase + 28, length) - kLengthBase - 1;
    const uint32_t symbol = 257 + static_cast<uint32_t>(l);
    if (symbol <= 279) b.code(symbol - 256, 7);
    else b.code(0xC0 + symbol - 280, 8);
    b.put(length - kLengthBase[l], kLengthExtra[l]);
    const size_t d = std::upper_bound(kDistanceBase, kDistanceBase + 20, distance) - kDistanceBase - 1;
    b.code(static_cast<uint32_t>(d), 5);
    b.put(distance - kDistanceBase[d], kDistanceExtra[d]);
}

// Prints the n bytes that follow: a stored block's five-byte header.
std::string print_op(uint16_t n) { return std::string(1, '\0') + le16(n) + le16(static_cast<uint16_t>(~n)); }

// Repeats the last n bytes in exactly forty bits: 20 as two copies of 10,
// 65 and 258 as one copy followed by an empty block (the last block of the
// stream when final).
std::string repeat_op(uint16_t n, bool final = false) {
    DeflateBits b;
    if (n == 20) {
        b.put(final ? 3 : 2, 3);  // BFINAL, then fixed codes (01)
        deflate_copy(b, 10, 20);
        deflate_copy(b, 10, 20);
        b.code(0, 7);  // end of block
    } else {
        b.put(2, 3);
        deflate_copy(b, n, n);
        b.code(0, 7);
        b.put(final ? 3 : 2, 3);
        b.code(0, 7);
    }
    return b.bits() == 40 ? b.bytes() : std::string();
}

// The deflate data that inflates to prefix, itself, suffix.
std::string self_printing(const std::string& prefix, const std::string& suffix) {
    const auto p = static_cast<uint16_t>(prefix.size() + 5), s = static_cast<uint16_t>(suffix.size() + 5);
    const std::string lp = print_op(p), rp = repeat_op(p), l1 = print_op(5), l4 = print_op(20), r4 = repeat_op(20),
                      l0 = print_op(0), ls = print_op(s), rs = repeat_op(s, true);
    return lp + prefix + lp + rp + l1 + rp + l1 + l1 + l4 + rp + l1 + l1 + l4 + r4 + l4 + r4 + l4 + r4 + l4 + r4 + l4 +
           r4 + l0 + l0 + ls + r4 + l0 + l0 + ls + rs + suffix + rs;
}

// The archive with crc in both headers. Its one member, "quine.zip", is
// deflated; the header lengths are padded (an extra field, a comment) to
// the sizes the repeats encode in forty bits: 60 and 253.
std::string quine_with_crc(uint32_t crc) {
    const std::string name = "quine.zip";
    const std::string extra = le16(0x7071) + le16(17) + std::string(17, '\0');
    constexpr uint32_t kPrefix = 60, kSuffix = 253, kData = 150 + kPrefix + kSuffix, kWhole = kPrefix + kData + kSuffix;
    const std::string sizes = le32(crc) + le32(kData) + le32(kWhole);
    const std::string local = "PK\x03\x04"s + le16(20) + le16(0) + le16(8) + le16(0) + le16(0x21) + sizes +
                              le16(static_cast<uint16_t>(name.size())) + le16(static_cast<uint16_t>(extra.size())) +
                              name + extra;
    const std::string central = "PK\x01\x02"s + le16(20) + le16(20) + le16(0) + le16(8) + le16(0) + le16(0x21) + sizes +
                                le16(static_cast<uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) +
                                le32(0) + le32(0) + name;
    const uint16_t comment = static_cast<uint16_t>(kSuffix - central.size() - 22);
    const std::string end = "PK\x05\x06"s + le16(0) + le16(0) + le16(1) + le16(1) +
                            le32(static_cast<uint32_t>(central.size())) + le32(kPrefix + kData) + le16(comment) +
                            std::string(comment, 'q');
    if (local.size() != kPrefix || central.size() + end.size() != kSuffix) return {};
    const std::string data = self_printing(local, central + end);
    return data.size() == kData ? local + data + central + end : std::string();
}

uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Solves crc(x) == x, where crc(x) = crc(0) ^ M x over GF(2); 0 when the
// system has no solution (never for this layout, but checked).
std::optional<uint32_t> own_checksum() {
    const uint32_t base = crc_of(quine_with_crc(0));
    std::array<uint64_t, 32> rows{};  // bits 0..31: (M + I) row; bit 32: right-hand side
    for (int c = 0; c < 32; ++c) {
        const uint32_t column = crc_of(quine_with_crc(uint32_t{1} << c)) ^ base;
        for (int r = 0; r < 32; ++r) rows[r] |= uint64_t{((column >> r) & 1) ^ (r == c ? 1u : 0u)} << c;
    }
    for (int r = 0; r < 32; ++r) rows[r] |= uint64_t{(base >> r) & 1} << 32;
    int rank = 0;
    std::array<int, 32> pivot_row;
    pivot_row.fill(-1);
    for (int c = 0; c < 32; ++c) {
        int sel = rank;
        while (sel < 32 && !((rows[sel] >> c) & 1)) ++sel;
        if (sel == 32) continue;
        std::swap(rows[rank], rows[sel]);
        for (int r = 0; r < 32; ++r)
            if (r != rank && ((rows[r] >> c) & 1)) rows[r] ^= rows[rank];
        pivot_row[c] = rank++;
    }
    for (int r = rank; r < 32; ++r)
        if ((rows[r] >> 32) & 1) return std::nullopt;
    uint32_t x = 0;
    for (int c = 0; c < 32; ++c)
        if (pivot_row[c] >= 0 && ((rows[pivot_row[c]] >> 32) & 1)) x |= uint32_t{1} << c;
    return x;
}

std::string zip_quine() {
    const std::optional<uint32_t> crc = own_checksum();
    return crc ? quine_with_crc(*crc) : std::string();
}

// The raw deflate data at [at, at + size) of bytes, inflated.
std::string inflate_raw(const std::string& bytes, size_t at, size_t size) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return {};
    std::string out(4 * size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return status == Z_STREAM_END ? out : std::string();
}

const std::set<MemberStatus> kAllStatuses = {
    MemberStatus::kOk,         MemberStatus::kEncrypted,     MemberStatus::kLink,       MemberStatus::kSpecial,
    MemberStatus::kTruncated,  MemberStatus::kSizeMismatch,  MemberStatus::kDepthLimit, MemberStatus::kRatioLimit,
    MemberStatus::kByteLimit,  MemberStatus::kMemberLimit,   MemberStatus::kTempFileLimit, MemberStatus::kUnreadable,
};

void expect_sound(const Walked& w, const MemberOptions& o) {
    uint64_t counted = 0;
    for (const Member& m : w.members) {
        EXPECT_TRUE(kAllStatuses.count(m.record.status)) << m.record.name;
        EXPECT_LE(m.record.depth, o.max_depth);
        EXPECT_EQ(m.record.parents.size(), m.record.depth);
        counted += !m.record.rest;
    }
    EXPECT_LE(counted, o.max_members);
    EXPECT_LE(w.summary.bytes, o.max_bytes + (64u << 10));
}

TEST(HostileArchives, RecursiveBombStopsAtTheMemberAndByteBudgets) {
    const std::string bomb = recursive_bomb(4);  // 11,110 members in 1.3 MB
    MemberOptions o;
    o.max_members = 2000;
    const Walked by_count = walk_bytes(bomb, "bomb.zip", o);
    expect_sound(by_count, o);
    ASSERT_FALSE(by_count.members.empty());
    EXPECT_TRUE(by_count.members.back().record.rest);
    EXPECT_EQ(by_count.members.back().record.status, MemberStatus::kMemberLimit);
    EXPECT_TRUE(by_count.summary.stopped);

    MemberOptions b;
    b.max_bytes = 300 * 1024;
    const Walked by_bytes = walk_bytes(bomb, "bomb.zip", b);
    expect_sound(by_bytes, b);
    EXPECT_EQ(by_bytes.members.back().record.status, MemberStatus::kByteLimit);
    // Unbounded but for the defaults, the whole tree is walked.
    const Walked all = walk_bytes(bomb, "bomb.zip");
    EXPECT_EQ(all.members.size(), 11110u);
    EXPECT_FALSE(all.summary.stopped);
}

TEST(HostileArchives, DepthOneThousandEndsAtTheDepthLimit) {
    const std::string deep = nested_zips(1000);
    const Walked w = walk_bytes(deep, "deep.zip");
    ASSERT_EQ(w.members.size(), 8u);
    EXPECT_EQ(w.members.back().record.depth, 8u);
    EXPECT_EQ(w.members.back().record.status, MemberStatus::kDepthLimit);
    EXPECT_EQ(w.count(MemberStatus::kDepthLimit), 1u);
    // Asked to, the walk goes all the way down without running out of stack.
    MemberOptions o;
    o.max_depth = 1000;
    const Walked all = walk_bytes(deep, "deep.zip", o);
    ASSERT_EQ(all.members.size(), 1000u);
    EXPECT_EQ(all.members.back().record.name, "leaf.txt");
    EXPECT_EQ(all.members.back().record.status, MemberStatus::kOk);
}

TEST(HostileArchives, ZipThatContainsItselfStopsAtTheDepthAndByteBudgets) {
    const std::string quine = zip_quine();
    ASSERT_EQ(quine.size(), 776u);
    // A true quine: its one member inflates to the archive, checksum and all.
    EXPECT_EQ(inflate_raw(quine, 60, 150 + 60 + 253), quine);
    EXPECT_EQ(quine.substr(14, 4), le32(crc_of(quine)));

    struct Case {
        const char* name;
        MemberOptions options;
        unsigned deepest;    // the depth of the last record
        MemberStatus ends;   // the status that ends the walk
        bool rest;           // ended by a record for the rest of the input
    };
    const Case cases[] = {
        {"depth limit", {.max_depth = 8}, 8, MemberStatus::kDepthLimit, false},
        {"depth limit at the most the command allows", {.max_depth = 1000}, 1000, MemberStatus::kDepthLimit, false},
        {"byte budget", {.max_depth = 1000, .max_bytes = 20 * 776 + 300}, 21, MemberStatus::kByteLimit, true},
        // The thirtieth member is listed, then the rest of its content.
        {"member budget", {.max_depth = 1000, .max_members = 30}, 31, MemberStatus::kMemberLimit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemberOptions& o = c.options;
        const Walked w = walk_bytes(quine, "quine.zip", o);
        expect_sound(w, o);
        ASSERT_FALSE(w.members.empty());
        const Member& last = w.members.back();
        EXPECT_EQ(last.record.status, c.ends);
        EXPECT_EQ(last.record.rest, c.rest);
        EXPECT_EQ(last.record.depth, c.deepest);
        EXPECT_TRUE(w.summary.stopped || c.ends == MemberStatus::kDepthLimit);
        for (const Member& m : w.members) {
            if (m.record.rest) continue;
            EXPECT_EQ(m.record.name, "quine.zip");
            EXPECT_EQ(m.id.type().family, "zip") << m.record.depth;
        }
    }
}

TEST(HostileArchives, OverlappingMembersAreBoundedByTheBudgets) {
    const std::string zeros(1 << 20, '\0');
    const std::string overlap = overlapping_zip(zeros, 5000);  // 5,000 names over one MiB: 5 GB claimed
    MemberOptions o;
    o.max_bytes = 8u << 20;
    const Walked w = walk_bytes(overlap, "overlap.zip", o);
    expect_sound(w, o);
    EXPECT_EQ(w.members.back().record.status, MemberStatus::kByteLimit);
    EXPECT_LE(w.members.size(), 10u);
    MemberOptions few;
    few.max_members = 100;
    const Walked counted = walk_bytes(overlapping_zip("tiny", 5000), "overlap.zip", few);
    EXPECT_EQ(counted.members.size(), 101u);
    EXPECT_EQ(counted.members.back().record.status, MemberStatus::kMemberLimit);
}

TEST(HostileArchives, TenGibibytesOfZerosStopAtTheRatioBudget) {
    constexpr uint64_t kTen = uint64_t{10} << 30;
    const std::string deflated = deflate_zeros(kTen / 258);
    const auto started = std::chrono::steady_clock::now();
    // As a ZIP member (too large for the view, so through libarchive).
    const std::string zip = ZipWriter().add_deflated("zeros.bin", deflated, 1 + 258 * (kTen / 258)).bytes();
    const Walked z = walk_bytes(zip, "zeros.zip");
    ASSERT_EQ(z.members.size(), 1u);
    EXPECT_EQ(z.members[0].record.status, MemberStatus::kRatioLimit);
    EXPECT_LT(z.summary.bytes, uint64_t{1} << 30);
    // As a gzip stream.
    const Walked g = walk_bytes(gzip_of(deflated, kTen), "zeros.gz");
    ASSERT_EQ(g.members.size(), 1u);
    EXPECT_EQ(g.members[0].record.status, MemberStatus::kRatioLimit);
    // With the ratio allowed, the byte budget ends it, and what was read of
    // the member past the memory cap was never all held.
    MemberOptions o;
    o.max_ratio = 100000;
    o.max_bytes = 96u << 20;
    o.memory_cap = 8u << 20;
    const Walked b = walk_bytes(gzip_of(deflated, kTen), "zeros.gz", o);
    ASSERT_GE(b.members.size(), 1u);
    EXPECT_EQ(b.members[0].record.status, MemberStatus::kByteLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(HostileArchives, AMillionTinyMembersStopAtTheMemberBudget) {
    // cpio "newc" entries of an empty file named "a", a million of them,
    // generated as the walk reads them.
    std::string entry = "070701";
    for (int field = 0; field < 13; ++field) entry += field == 11 ? "00000002" : "00000000";  // name size 2
    entry += "a";
    entry += '\0';  // 110 + 2 bytes: already a multiple of four
    GeneratedStream many("", entry, uint64_t{1000000} * entry.size(), std::string(512, '\0'));
    MemberOptions o;
    o.max_members = 20000;
    Walked w;
    w.summary = walk_members_handle(&many, identify_handle(&many), "many.cpio",
                                    [&](const Member& m) {
                                        w.members.push_back(m);
                                        return true;
                                    },
                                    o);
    ASSERT_EQ(w.members.size(), 20001u);
    EXPECT_EQ(w.members.back().record.status, MemberStatus::kMemberLimit);
    EXPECT_LT(many.delivered, many.size / 10);  // the rest was never read
}

TEST(HostileArchives, NamesLinksAndDevicesAreReportedNotFollowed) {
    const std::string tar = tar_entry("../../etc/passwd", '0', "root:x:0:0::/root:/bin/sh\n") +
                            tar_entry("/etc/shadow", '0', "x\n") + tar_entry("evil", '2', {}, "/etc/passwd") +
                            tar_entry("hard", '1', {}, "../../etc/passwd") + tar_entry("tty", '3') +
                            tar_entry("pipe", '6') + tar_entry("inner.zip", '0', ZipWriter().add("x.txt", "x").bytes()) +
                            tar_end();
    Scratch temp("no-writes");
    MemberOptions o;
    o.temp_dir = temp.path("");
    o.memory_cap = 4;  // every member spills: the temporary files are never seen by name
    bool temp_dir_empty = true;
    Walked w;
    w.summary = walk_members_buffer(tar.data(), tar.size(), "evil.tar",
                                    [&](const Member& m) {
                                        temp_dir_empty &= std::filesystem::is_empty(temp.path(""));
                                        w.members.push_back(m);
                                        return true;
                                    },
                                    o);
    ASSERT_EQ(w.members.size(), 8u);  // the inner ZIP's member too
    EXPECT_EQ(w.members[0].record.name, "../../etc/passwd");
    EXPECT_EQ(w.members[0].record.status, MemberStatus::kOk);
    EXPECT_EQ(w.members[1].record.name, "/etc/shadow");
    EXPECT_EQ(w.members[2].record.status, MemberStatus::kLink);
    EXPECT_EQ(w.members[3].record.status, MemberStatus::kLink);
    EXPECT_EQ(w.members[4].record.status, MemberStatus::kSpecial);
    EXPECT_EQ(w.members[5].record.status, MemberStatus::kSpecial);
    EXPECT_TRUE(temp_dir_empty);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path("")));
    // No temporary file allowed: text is judged from its first bytes, a ZIP
    // (read from its end) cannot be and says so.
    o.max_temp_files = 0;
    const Walked none = walk_bytes(tar, "evil.tar", o);
    ASSERT_EQ(none.members.size(), 7u);
    EXPECT_EQ(none.members[0].record.status, MemberStatus::kOk);
    EXPECT_EQ(none.members[0].record.size, 26u);
    EXPECT_EQ(none.members[6].record.status, MemberStatus::kTempFileLimit);
}

TEST(HostileArchives, MembersThatLieAboutTheirSizes) {
    const std::string deflated = deflate_zeros(100);  // 25,801 zero bytes
    const uint64_t real = 1 + 258 * 100;
    struct Case {
        uint64_t claimed;
        MemberStatus expected;
    };
    const Case cases[] = {
        {100, MemberStatus::kSizeMismatch},            // claims less than it holds
        {real, MemberStatus::kOk},
        {1000000, MemberStatus::kTruncated},           // claims more
        {uint64_t{64} << 20, MemberStatus::kTruncated}, // more than the view reads, through libarchive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claimed);
        const Walked w =
            walk_bytes(ZipWriter().add_deflated("z.bin", deflated, c.claimed, crc32_of_zeros(real)).bytes(), "lies.zip");
        ASSERT_EQ(w.members.size(), 1u);
        EXPECT_EQ(w.members[0].record.status, c.expected);
        EXPECT_LE(w.members[0].record.size, std::max(real, c.claimed));
    }
}

// Multiparts nested tens of thousands deep cost a MIME parser time with
// every level: such a message is reported unread, quickly, and a mailbox
// holding one still lists its other messages.
TEST(HostileArchives, MailNestedTooDeepIsNotParsed) {
    std::string deep = "From: a@b\nSubject: deep\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b0\n\n";
    constexpr int kLevels = 20000;
    for (int i = 0; i < kLevels; ++i)
        deep += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
    deep += "--b" + std::to_string(kLevels) + "\nContent-Type: image/gif\n\nGIF89a\n";
    for (int i = kLevels; i >= 0; --i) deep += "--b" + std::to_string(i) + "--\n";
    const auto started = std::chrono::steady_clock::now();
    const Walked w = walk_bytes(deep, "deep.eml");
    ASSERT_EQ(w.members.size(), 1u);
    EXPECT_TRUE(w.members[0].record.rest);
    EXPECT_EQ(w.members[0].record.status, MemberStatus::kUnreadable);
    const std::string mbox = "From a@b Thu Dec 24 10:00:00 2026\n" + deep +
                             "From b@c Thu Dec 24 11:00:00 2026\nFrom: b@c\nSubject: fine\nMIME-Version: 1.0\n"
                             "Content-Type: image/gif\nContent-Disposition: attachment; filename=dot.gif\n\nGIF89a\n";
    const Walked box = walk_bytes(mbox, "box.mbox");
    ASSERT_NE(box.find("message-2.eml"), nullptr);
    ASSERT_NE(box.find("dot.gif"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Real archives of every kind, cut short at several places.
TEST(HostileArchives, TruncatedArchivesOfEveryKind) {
    Scratch s("truncated");
    ASSERT_TRUE(s.run("mkdir in && head -c 70000 /dev/urandom > in/noise.bin && printf 'words\\n' > in/a.txt && "
                      "cp in/a.txt in/b.txt"));
    struct Kind {
        const char* file;
        const char* tool;
        const char* command;
    };
    const Kind kinds[] = {
        {"a.zip", "zip", "cd in && zip -qr ../a.zip ."},
        {"a.tar", "tar", "tar cf a.tar -C in ."},
        {"a.tar.gz", "gzip", "tar czf a.tar.gz -C in ."},
        {"a.tar.xz", "xz", "tar cJf a.tar.xz -C in ."},
        {"a.7z", "7z", "7z a -bd -y a.7z ./in/*"},
        {"a.cab", "gcab", "cd in && gcab -z -c ../a.cab noise.bin a.txt b.txt"},
        {"a.iso", "genisoimage", "genisoimage -quiet -R -o a.iso in"},
        {"a.cpio", "cpio", "cd in && find . | cpio -o -H newc > ../a.cpio"},
        {"a.txt.bz2", "bzip2", "bzip2 -c in/noise.bin > a.txt.bz2"},
        {"a.zst", "zstd", "zstd -q -c in/noise.bin > a.zst"},
    };
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const Kind& k : kinds)
        if (have_tool(k.tool) && s.run(k.command)) inputs.emplace_back(k.file, s.read(k.file));
    // Kinds built in code: a mailbox, a compound file with an object.
    inputs.emplace_back("a.mbox", "From a@b Thu Dec 24 10:00:00 2026\nSubject: x\nMIME-Version: 1.0\n"
                                  "Content-Type: multipart/mixed; boundary=Q\n\n--Q\nContent-Type: image/gif\n"
                                  "Content-Transfer-Encoding: base64\n\nR0lGODlhAQABAAAAADs=\n--Q--\n");
    CfbWriter doc;
    doc.root_class(class_id("{00020906-0000-0000-C000-000000000046}"))
        .stream("WordDocument", std::string(3000, 'w'))
        .storage("ObjectPool/_1", class_id("{00020820-0000-0000-C000-000000000046}"))
        .stream("ObjectPool/_1/Workbook", std::string(5000, 'b'));
    inputs.emplace_back("a.doc", doc.bytes());
    ASSERT_GE(inputs.size(), 4u);
    const MemberOptions o;
    for (const auto& [name, bytes] : inputs) {
        const Walked whole = walk_bytes(bytes, name);
        EXPECT_FALSE(whole.members.empty()) << name;
        for (size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 7}) {
            SCOPED_TRACE(name + " cut at " + std::to_string(cut));
            const Walked w = walk_bytes(bytes.substr(0, cut), name, o);
            expect_sound(w, o);
            EXPECT_LE(w.members.size(), whole.members.size() + 1);
        }
    }
}

}  // namespace
}  // namespace magpie::test
