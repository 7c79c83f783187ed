// The compound-file reader and storage handles: structure, lookups, stream
// reads of both kinds, and files damaged in the ways hostile input is.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/compound_file.h"
#include "host/stream.h"
#include "support/cfb_writer.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::detail::OwnedHandle;
using magpie::test::CfbImage;
using magpie::test::CfbWriter;
using magpie::test::class_id;

namespace {

// Each test builds a compound file in memory with CfbWriter, opens it through the HIOFILE handle
// interface and compares what comes back with the bytes that went in. The helpers do the walking:
// open_path turns a slash-separated path into a chain of child opens, and read_all and length_of
// drain or measure the handle it returns. The later half is driven by a table: a row of kDamages
// edits a copy of one shared sound image, and the DamagedFile test checks that row's limits. Apart
// from that image, which is built once and never changed, the tests share no state.
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;

// Distinct bytes, so that a read from the wrong place shows.
std::string pattern(size_t n, uint8_t seed) {
    // Multiplying by 7 alone would repeat after 256 bytes, so equal offsets in two 512-byte
    // sectors would match. The i / 251 term shifts the sequence: with seed 1, byte 0 is 1, byte
    // 256 is 2 and byte 512 is 3.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

// A null buffer turns the query into a yes-or-no question: only the return code is looked at.
bool is_storage(HIOFILE h) { return h->info(h, IOINFO_IS_STORAGE, nullptr) == 0; }

// Reads to the end in chunks of the given size (a bound keeps a faulty
// reader from looping).
std::string read_all(HIOFILE h, uint32_t chunk = 1000, size_t bound = size_t{64} << 20) {
    // The handle must not be null, and reading starts at its current position. The bound is
    // checked before a read, so the result can pass it by less than one chunk.
    std::string out;
    std::string buffer(chunk, '\0');
    while (out.size() < bound) {
        uint32_t got = 0;
        // A failed read ends the loop just as the end of data does, so an error shows up as a
        // short string and not as a separate result.
        if (h->read(h, buffer.data(), chunk, &got) != 0 || got == 0) break;
        out.append(buffer, 0, got);
    }
    return out;
}

// Measures by seeking to the end and asking for the position, with -1 for a failure. The old
// position is lost: the handle is left at 0, so a read_all that follows sees the whole content.
int64_t length_of(HIOFILE h) {
    int64_t end = -1;
    if (h->seek64(h, 2, 0) != 0 || h->tell64(h, &end) != 0) return -1;
    h->seek64(h, 0, 0);
    return end;
}

// Opens one component at a time: "A/B/deep" opens A and B as storages, then deep as last_kind. The
// root is only borrowed. An empty path is a single lookup of the empty name, and a failure at any
// step gives an empty handle.
OwnedHandle open_path(HIOFILE root, const std::string& path, uint32_t last_kind = IOOPEN_CHILD_STREAM) {
    OwnedHandle current;
    HIOFILE parent = root;
    size_t begin = 0;
    while (true) {
        const size_t slash = path.find('/', begin);
        const bool last = slash == std::string::npos;
        const std::string name = path.substr(begin, last ? std::string::npos : slash - begin);
        OwnedHandle next;
        if (magpie::detail::open_child(parent, last ? last_kind : uint32_t{IOOPEN_CHILD_STORAGE}, name.c_str(), next) != 0)
            return OwnedHandle();
        // The child is already open when this assignment drops the handle of its parent, so the
        // walk itself relies on children outliving the storage they came from.
        current = std::move(next);
        if (last) return current;
        parent = current.get();
        begin = slash + 1;
    }
}

// The parameter is the sector size handed to CfbWriter, so each test below runs once per size.
class StorageBySectorSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StorageBySectorSize, PresentsTheRootAsAStorage) {
    const auto clsid = class_id("{00020906-0000-0000-C000-000000000046}");
    const std::string file = CfbWriter(GetParam()).root_class(clsid).stream("WordDocument", "abc").bytes();
    HIOFILE h = magpie::test::open_memory(file, "letter.doc");
    ASSERT_NE(h, nullptr);
    OwnedHandle storage(h);
    EXPECT_TRUE(is_storage(h));
    uint8_t got[16] = {};
    ASSERT_EQ(h->info(h, IOINFO_CLASS_ID, got), 0);
    EXPECT_EQ(0, std::memcmp(got, clsid.data(), 16));
    char name[260] = {};
    ASSERT_EQ(h->info(h, IOINFO_NAME, name), 0);
    EXPECT_STREQ(name, "letter.doc");

    // The byte view is zeros over the file's whole length, never its sectors.
    EXPECT_EQ(length_of(h), static_cast<int64_t>(file.size()));
    // 700 divides neither sector size, so the chunks straddle sector boundaries.
    EXPECT_EQ(read_all(h, 700), std::string(file.size(), '\0'));
    ASSERT_EQ(h->seek(h, 0, 100), 0);
    uint32_t pos = 0;
    ASSERT_EQ(h->tell(h, &pos), 0);
    EXPECT_EQ(pos, 100u);
    // Ten bytes before the end, so exactly ten zeros remain to be read.
    ASSERT_EQ(h->seek(h, 2, -10), 0);
    EXPECT_EQ(read_all(h), std::string(10, '\0'));
}

TEST_P(StorageBySectorSize, ReadsMiniAndRegularStreams) {
    // The sizes sit around the format's 4096-byte cutoff: 4095 bytes still go into 64-byte mini
    // sectors, while 4096 bytes take regular ones. 70000 bytes need 137 sectors of 512 bytes or 18
    // of 4096, so a long chain is followed at both sizes.
    const std::map<std::string, std::string> streams = {
        {"tiny", "x"},
        {"mini", pattern(1000, 1)},
        {"justmini", pattern(4095, 2)},
        {"cutoff", pattern(4096, 3)},
        {"regular", pattern(70000, 4)},
        {"empty", ""},
    };
    CfbWriter w(GetParam());
    for (const auto& [name, data] : streams) w.stream(name, data);
    const std::string file = w.bytes();
    OwnedHandle root(magpie::test::open_memory(file));
    ASSERT_TRUE(root && is_storage(root.get()));

    for (const auto& [name, data] : streams) {
        SCOPED_TRACE(name);
        // One byte at a time; 63, which drifts across the 64-byte mini sector edges; 512, a whole
        // small sector; and 5000, which spans more than one sector at either size.
        for (uint32_t chunk : {1u, 63u, 512u, 5000u}) {
            OwnedHandle child = open_path(root.get(), name);
            ASSERT_TRUE(child);
            EXPECT_FALSE(is_storage(child.get()));
            EXPECT_EQ(length_of(child.get()), static_cast<int64_t>(data.size()));
            EXPECT_EQ(read_all(child.get(), chunk), data);
        }
    }

    // Backward seeks reread the same bytes.
    OwnedHandle child = open_path(root.get(), "regular");
    HIOFILE c = child.get();
    std::string buffer(100, '\0');
    uint32_t got = 0;
    // The order mixes directions: back from 69000 to 5, forward to 40000, then back to the start.
    // All four offsets leave at least 100 bytes, so a short read fails the comparison.
    for (int64_t at : {int64_t{69000}, int64_t{5}, int64_t{40000}, int64_t{0}}) {
        ASSERT_EQ(c->seek64(c, 0, at), 0);
        ASSERT_EQ(c->read(c, buffer.data(), 100, &got), 0);
        EXPECT_EQ(buffer.substr(0, got), streams.at("regular").substr(at, 100));
    }
}

INSTANTIATE_TEST_SUITE_P(Sectors, StorageBySectorSize, ::testing::Values(512u, 4096u));

// Only A is declared with a class identifier; B exists merely because a stream path runs through
// it.
TEST(CompoundFile, NestedStoragesCarryTheirOwnClassIdentifiers) {
    const auto inner = class_id("{00020820-0000-0000-C000-000000000046}");
    const std::string file = CfbWriter()
                                 .storage("A", inner)
                                 .stream("A/B/deep", "deep bytes")
                                 .stream("A/shallow", "shallow")
                                 .stream("top", "top")
                                 .bytes();
    OwnedHandle root(magpie::test::open_memory(file));
    OwnedHandle a = open_path(root.get(), "A", IOOPEN_CHILD_STORAGE);
    ASSERT_TRUE(a);
    EXPECT_TRUE(is_storage(a.get()));
    uint8_t got[16] = {};
    ASSERT_EQ(a.get()->info(a.get(), IOINFO_CLASS_ID, got), 0);
    EXPECT_EQ(0, std::memcmp(got, inner.data(), 16));
    // An inner storage has an empty byte view, unlike the root, whose view is zeros as long as the
    // file.
    EXPECT_EQ(read_all(a.get()), "");

    EXPECT_EQ(read_all(open_path(root.get(), "A/B/deep").get()), "deep bytes");
    EXPECT_EQ(read_all(open_path(root.get(), "A/shallow").get()), "shallow");
    // Children belong to their own storage only, and kinds must agree.
    EXPECT_FALSE(open_path(root.get(), "shallow"));
    EXPECT_FALSE(open_path(root.get(), "A/top"));
    EXPECT_FALSE(open_path(root.get(), "A", IOOPEN_CHILD_STREAM));
    EXPECT_FALSE(open_path(root.get(), "top", IOOPEN_CHILD_STORAGE));
}

TEST(CompoundFile, FindsEveryOneOfManySiblingsWithoutRegardToCase) {
    CfbWriter w;
    // The 300 names have equal length and differ only in their last digits, so finding one depends
    // on comparing names to the end. They are looked up in upper case below.
    for (int i = 0; i < 300; ++i) w.stream("__substg1.0_" + std::to_string(1000 + i), std::to_string(i));
    w.stream("Workbook", "book").stream("\x05SummaryInformation", "summary").stream("\xe9t\xe9", "summer");
    const std::string file = w.bytes();
    OwnedHandle root(magpie::test::open_memory(file));
    ASSERT_TRUE(root);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(read_all(open_path(root.get(), "__SUBSTG1.0_" + std::to_string(1000 + i)).get()), std::to_string(i));

    // The control character that starts a name is part of it, so the same name without it is not
    // found. Prefixes and extensions of a real name must fail as well.
    const struct {
        const char* name;
        const char* content;  // null: not found
    } lookups[] = {
        {"Workbook", "book"},
        {"WORKBOOK", "book"},
        {"workBOOK", "book"},
        {"\x05SummaryInformation", "summary"},
        {"\x05summaryinformation", "summary"},
        {"SummaryInformation", nullptr},
        {"\xc9T\xc9", "summer"},  // Latin-1 letters fold too
        {"Workboo", nullptr},
        {"Workbook2", nullptr},
        {"", nullptr},
        {"__substg1.0_1000__substg1.0_1000x", nullptr},  // longer than any entry name
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.name);
        OwnedHandle child = open_path(root.get(), l.name);
        EXPECT_EQ(static_cast<bool>(child), l.content != nullptr);
        if (child) EXPECT_EQ(read_all(child.get()), l.content);
    }
}

TEST(CompoundFile, ChildrenOutliveTheirStorageHandles) {
    // 5000 bytes is above the mini cutoff, so the read after both storages are closed still has to
    // follow the FAT and fetch regular sectors.
    const std::string file = CfbWriter().stream("S/inner", pattern(5000, 9)).bytes();
    OwnedHandle root(magpie::test::open_memory(file));
    OwnedHandle sub = open_path(root.get(), "S", IOOPEN_CHILD_STORAGE);
    OwnedHandle inner = open_path(sub.get(), "inner");
    ASSERT_TRUE(inner);
    root.reset();
    sub.reset();
    EXPECT_EQ(read_all(inner.get()), pattern(5000, 9));
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses, so with
// three files open it gives 6. Only the difference between two calls means anything.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(CompoundFile, AFileStorageClosesItsFileWithTheLastHandle) {
    magpie::test::TempFile file(CfbWriter().stream("A", "a").bytes(), "t.doc");
    // Taken after the temporary file is set up, so that whatever it keeps open is counted on both
    // sides.
    const size_t before = open_descriptors();
    HIOFILE h = nullptr;
    ASSERT_EQ(IOOpen(&h, IOTYPE_PATH, file.path().c_str(), 1), 0);
    ASSERT_TRUE(is_storage(h));
    OwnedHandle child = open_path(h, "A");
    // Closed by hand, so h is deliberately not put in an OwnedHandle. From here the child alone
    // keeps the file open, which the descriptor counts check before and after its reset.
    h->close(h);
    EXPECT_EQ(read_all(child.get()), "a");
    EXPECT_GT(open_descriptors(), before);
    child.reset();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(CompoundFile, ReadsStreamsWhoseFatNeedsExtraDifatSectors) {
    // More than 109 FAT sectors: the FAT entries of the late sectors (the
    // directory's among them) are found only through the DIFAT chain.
    const std::string big = pattern(size_t{8} << 20, 5);
    const CfbImage image = CfbWriter().stream("big", big).stream("small", "after").build();
    // Guards the premise of the test. 8 MiB is 16384 sectors of 512 bytes, and a FAT sector maps
    // 128 of them, so the big stream alone needs 128 FAT sectors, beyond the 109 the header can
    // list.
    ASSERT_GT(image.fat_sectors.size(), 109u);
    OwnedHandle root(magpie::test::open_memory(image.bytes));
    ASSERT_TRUE(root && is_storage(root.get()));
    EXPECT_EQ(read_all(open_path(root.get(), "small").get()), "after");
    OwnedHandle child = open_path(root.get(), "big");
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child.get(), 1 << 16), big);
}

// --- damaged and hostile files ------------------------------------------------

struct Damage {
    const char* what;
    // Edits the test's own copy of the sound image in place.
    std::function<void(CfbImage&)> apply;
    bool storage;          // still opens as a storage
    // Null when no stream's length is checked; the test then requires that looking up an absent
    // name comes back empty.
    const char* child;     // then this stream ...
    // A value equal to kRegular asks for more than a limit: the content must then match exactly.
    size_t most;           // ... reads at most this many bytes (and finishes)
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description in place of
// the raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

// Above the mini cutoff, so the stream is chained through the FAT. Its 20 sectors hold 10240
// bytes, which is why rows that only inflate the size allow 20 * 512.
constexpr size_t kRegular = 10000;  // 20 sectors of 512 bytes

// Built on first use and then shared, so callers must copy it before changing anything.
const CfbImage& sound_image() {
    static const CfbImage image = CfbWriter()
                                      .root_class(class_id("{00020906-0000-0000-C000-000000000046}"))
                                      .stream("regular", pattern(kRegular, 1))
                                      .stream("mini", pattern(300, 2))
                                      .stream("S/x", "x")
                                      .build();
    return image;
}

// Stores the low byte first, as the format does: 0xFEFF becomes FF FE.
void put16(CfbImage& i, size_t at, uint16_t v) {
    i.bytes[at] = static_cast<char>(v & 0xFF);
    i.bytes[at + 1] = static_cast<char>(v >> 8);
}

// Offsets below 512 are header fields; within a directory entry, 64 is the name length, 66 the
// type, 68 and 72 the siblings, 76 the child, 116 the first sector and 120 the size. Rows that
// still open as a storage come first, then those that must fall back to a plain stream.
const Damage kDamages[] = {
    {"sound", [](CfbImage&) {}, true, "regular", kRegular},
    // Cycles with a declared size far beyond the chain: the walk ends soon
    // after the chain first repeats.
    {"FAT cycle back to the chain's start",
     [](CfbImage& i) {
         // The sixth sector leads back to the first, a loop of 6 sectors. The limit allows three
         // rounds, 9216 bytes.
         i.put32(i.fat_entry_offset(i.entry_start("regular") + 5), i.entry_start("regular"));
         // Without the 1 GiB size, the declared 10000 bytes would end the read before the loop
         // mattered much.
         i.put32(i.entry_offset("regular") + 120, 1u << 30);
     },
     true, "regular", 3 * 6 * 512},
    {"FAT sector pointing to itself",
     [](CfbImage& i) {
         // The third sector of the chain, so three distinct sectors are read before the repeat;
         // the limit is three times that, 4608 bytes.
         const uint32_t s = i.entry_start("regular") + 2;
         i.put32(i.fat_entry_offset(s), s);
         i.put32(i.entry_offset("regular") + 120, 1u << 30);
     },
     true, "regular", 3 * 3 * 512},
    {"FAT pointing outside the file",
     [](CfbImage& i) { i.put32(i.fat_entry_offset(i.entry_start("regular") + 1), 0x7FFFFFF0); }, true, "regular",
     2 * 512},
    {"stream size larger than its chain", [](CfbImage& i) { i.put32(i.entry_offset("regular") + 120, 1u << 30); },
     true, "regular", 20 * 512},
    {"declared size of 4 GiB", [](CfbImage& i) { i.put32(i.entry_offset("regular") + 120, 0xFFFFFFFF); }, true,
     "regular", 20 * 512},
    {"stream starting outside the file", [](CfbImage& i) { i.put32(i.entry_offset("regular") + 116, 0x00FFFFFF); },
     true, "regular", 0},
    {"mini FAT cycle",
     [](CfbImage& i) {
         // The mini FAT is the sector after the directory; mini sector 1 → 0.
         const size_t minifat = i.sector_offset(i.directory_sectors.back() + 1);
         // Entries are 4 bytes wide. The second mini sector now leads back to the first, and the
         // limit of 256 bytes is below the declared 300, so going round until the size is met
         // would fail.
         i.put32(minifat + 4 * (i.entry_start("mini") + 1), i.entry_start("mini"));
     },
     true, "mini", 4 * 64},
    {"mini stream start beyond the mini stream", [](CfbImage& i) { i.put32(i.entry_offset("mini") + 116, 100000); },
     true, "mini", 0},
    {"sibling loop back to the first child",
     [](CfbImage& i) {
         // Both sibling links of each entry lead to the other one, so a search for a name that is
         // neither has no way out of the pair unless the reader notices the repeat.
         i.put32(i.entry_offset("mini") + 68, i.entries.at("regular"));
         i.put32(i.entry_offset("mini") + 72, i.entries.at("regular"));
         i.put32(i.entry_offset("regular") + 68, i.entries.at("mini"));
         i.put32(i.entry_offset("regular") + 72, i.entries.at("mini"));
     },
     true, nullptr, 0},
    {"child index outside the directory", [](CfbImage& i) { i.put32(i.entry_offset("") + 76, 0x00100000); }, true,
     nullptr, 0},
    {"name length over the field", [](CfbImage& i) { put16(i, i.entry_offset("regular") + 64, 200); }, true,
     nullptr, 0},
    {"directory chain looping on itself",
     [](CfbImage& i) { i.put32(i.fat_entry_offset(i.directory_sectors[0]), i.directory_sectors[0]); }, true,
     "regular", kRegular},
    {"DIFAT chain looping with a huge FAT count",
     [](CfbImage& i) {
         // The FAT and DIFAT counts are both made huge, and the DIFAT chain is pointed at a FAT
         // sector. The header's own list of FAT sectors is untouched, so the regular stream must
         // still read whole.
         i.put32(44, 0x7FFFFFFF);
         i.put32(68, i.fat_sectors[0]);
         i.put32(72, 0x7FFFFFFF);
     },
     true, "regular", kRegular},
    {"byte-order mark wrong", [](CfbImage& i) { put16(i, 28, 0xFEFF); }, false, nullptr, 0},
    {"sector shift 10", [](CfbImage& i) { put16(i, 30, 10); }, false, nullptr, 0},
    {"mini sector shift 7", [](CfbImage& i) { put16(i, 32, 7); }, false, nullptr, 0},
    {"major version 5", [](CfbImage& i) { put16(i, 26, 5); }, false, nullptr, 0},
    {"no FAT sectors", [](CfbImage& i) { i.put32(44, 0); }, false, nullptr, 0},
    {"first FAT sector outside the file", [](CfbImage& i) { i.put32(76, 0x00FFFFFF); }, false, nullptr, 0},
    {"directory outside the file", [](CfbImage& i) { i.put32(48, 0x00FFFFFF); }, false, nullptr, 0},
    {"directory at end of chain", [](CfbImage& i) { i.put32(48, kEndOfChain); }, false, nullptr, 0},
    {"root entry not a root", [](CfbImage& i) { i.bytes[i.entry_offset("") + 66] = 1; }, false, nullptr, 0},
    {"only the header", [](CfbImage& i) { i.bytes.resize(512); }, false, nullptr, 0},
    {"cut inside the header", [](CfbImage& i) { i.bytes.resize(300); }, false, nullptr, 0},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, FailsToOpenOrReadsShort) {
    const Damage& d = GetParam();
    // A copy, because the sound image is shared by all rows.
    CfbImage image = sound_image();
    d.apply(image);
    OwnedHandle root(magpie::test::open_memory(image.bytes));
    // Even a badly damaged file must give a handle; what changes is only whether it is a storage.
    ASSERT_TRUE(root);
    ASSERT_EQ(is_storage(root.get()), d.storage);
    if (!d.storage) {
        // A file that only starts like a compound file stays a plain stream.
        EXPECT_EQ(read_all(root.get()), image.bytes);
        return;
    }
    // Every name is tried whatever the row damages, so reads of the other streams must finish too.
    // "S" is a storage asked for as a stream, and "missing" and "nothing" were never written.
    for (const char* name : {"regular", "mini", "missing", "S", "nothing"}) {
        OwnedHandle child = open_path(root.get(), name);
        // A stream that no longer opens is accepted; the limits apply only to one that does.
        if (!child) continue;
        const std::string got = read_all(child.get());
        if (d.child && std::string(name) == d.child) {
            // A reader that went round forever would be stopped by the bound in read_all at about
            // 64 MiB, far over any limit in the table.
            EXPECT_LE(got.size(), d.most);
            if (d.most == kRegular) EXPECT_EQ(got, pattern(kRegular, 1));
        }
    }
    if (!d.child) EXPECT_FALSE(open_path(root.get(), "missing"));
}

// Test names cannot hold spaces or punctuation, so the description goes through case_name first.
INSTANTIATE_TEST_SUITE_P(Hostile, DamagedFile, ::testing::ValuesIn(kDamages), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

}  // namespace
