// Hostile archives, generated in code, through the member walk: every walk
// ends within its budgets, with the status that says which budget or which
// lie stopped it, and never writes anything under a member's name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
        {"a.xar", "bsdtar", "bsdtar -cf a.xar --format xar -C in ."},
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
