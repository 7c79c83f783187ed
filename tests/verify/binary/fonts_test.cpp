// sfnt table directories: the three tags that every usable font carries,
// in directory order, for single fonts and collections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/binary/inline_binary.h"
#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::verify_bytes;

namespace {

// A table directory with these tags; count overrides the table count.
std::string sfnt(const std::string& version, const std::vector<std::string>& tags, int count = -1) {
    // The directory opens with 12 bytes: the version, the table count and three 16-bit fields. A
    // 16-byte record follows for each tag, so nine tags give 12 + 9 * 16 = 156 bytes.
    ByteWriter w(version);
    // Any negative count means the real number of tags, which leaves 0 free as an override.
    w.be16(static_cast<uint16_t>(count < 0 ? tags.size() : count)).be16(0x80).be16(3).be16(0x20);
    // Every record gets the same three values after its tag. The offset 0x100 lies beyond the end
    // of a nine-table directory that is still accepted, so these cases rest on tags alone, not on
    // table contents.
    for (const auto& t : tags) w.raw(t).be32(0x12345678).be32(0x100).be32(0x36);
    return w.str();
}

// The s suffix keeps the zero bytes; built from a plain literal, the string would end at the first
// one and be empty.
const std::string kVersion1 = "\x00\x01\x00\x00"s;
// Sorted by byte value, so the capitals of OS/2 come first. The required head, hhea and name stand
// at indexes 2, 3 and 7, with other tags between them.
const std::vector<std::string> kSortedNine = {"OS/2", "cmap", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"};

struct Case {
    const char* what;
    std::string data;
    int32_t expected;
};

// Must stay below kVersion1 and kSortedNine, which are initialised in order of definition and read
// here. In the case with count 5, two records end at 12 + 2 * 16 = 44, exactly where the appended
// name and its 12 zeros form a third.
const Case kCases[] = {
    {"nine sorted tables", sfnt(kVersion1, kSortedNine), 1},
    {"just the three", sfnt(kVersion1, {"head", "hhea", "name"}), 1},
    {"no hhea", sfnt(kVersion1, {"cmap", "head", "name", "post"}), 0},
    {"name before head", sfnt(kVersion1, {"name", "head", "hhea"}), 0},
    {"hhea before head", sfnt(kVersion1, {"hhea", "head", "name"}), 0},
    {"table count 0", sfnt(kVersion1, {"head", "hhea", "name"}, 0), 0},
    {"count short of name", sfnt(kVersion1, {"head", "hhea", "name"}, 2), 0},
    // The scan runs on through the bytes after the directory, 16 at a time.
    {"count beyond the directory", sfnt(kVersion1, {"head", "hhea"}, 5) + "name" + std::string(12, '\0'), 1},
    {"count beyond the data", sfnt(kVersion1, {"head", "hhea"}, 0xFFFF), 0},
    {"tag that differs in its last byte", sfnt(kVersion1, {"heaD", "hhea", "name"}), 0},
    {"cut inside the count", "\x00\x01\x00\x00\x00"s, 0},
};

class SfntCase : public ::testing::TestWithParam<Case> {};

TEST_P(SfntCase, Directory) {
    auto check = [](FIPROBE* p) { return FICheckSfntTables(p, 0); };
    EXPECT_EQ(verify_bytes(check, GetParam().data), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Fonts, SfntCase, ::testing::ValuesIn(kCases));

TEST(SfntTables, DirectoryAtAnOffset) {
    const std::string font = std::string(100, 'x') + sfnt(kVersion1, kSortedNine);
    // base is captured by value because the inner lambda outlives the call that made it.
    auto at = [](uint32_t base) { return [base](FIPROBE* p) { return FICheckSfntTables(p, base); }; };
    EXPECT_EQ(verify_bytes(at(100), font), 1);
    // From base 0 the x bytes supply a large count, but records would start at 12 + 16k, such as
    // 108 and 124, while the real tags start at 112 and 128, so none line up.
    EXPECT_EQ(verify_bytes(at(0), font), 0);
}

// A collection: "ttcf", version, font count, then the fonts' offsets.
std::string collection(const std::vector<std::string>& fonts, uint32_t first_offset = 0) {
    ByteWriter w("ttcf");
    w.be32(0x00010000).be32(static_cast<uint32_t>(fonts.size()));
    // Offsets count from the start of the collection. With two fonts the first lies at 12 + 2 * 4
    // = 20 and, if that one has nine tables, the second at 20 + 156 = 176.
    uint32_t at = 12 + 4 * static_cast<uint32_t>(fonts.size());
    std::string body;
    for (size_t i = 0; i < fonts.size(); ++i) {
        // The offset has to be taken before the font is appended, while body still ends where this
        // font begins. A first_offset of 0 keeps the computed value.
        w.be32(i == 0 && first_offset ? first_offset : at + static_cast<uint32_t>(body.size()));
        body += fonts[i];
    }
    return w.raw(body).str();
}

TEST(SfntCollection, OnlyTheFirstFontIsExamined) {
    const std::string good = sfnt(kVersion1, kSortedNine);
    const std::string bad = sfnt(kVersion1, {"cmap", "name"});
    EXPECT_EQ(verify_bytes(FIVerifySfntCollection, collection({good, bad})), 2405);
    EXPECT_EQ(verify_bytes(FIVerifySfntCollection, collection({bad, good})), 0);
}

TEST(SfntCollection, RejectsWhatTheFirstOffsetCannotReach) {
    const std::string good = sfnt(kVersion1, kSortedNine);
    // The whole collection is 16 + 156 = 172 bytes, so this offset points far past its end.
    EXPECT_EQ(verify_bytes(FIVerifySfntCollection, collection({good}, 100000)), 0);
    EXPECT_EQ(verify_bytes(FIVerifySfntCollection, collection({sfnt("OTTO", kSortedNine)})), 0);
    // These 14 bytes stop halfway through the first font's offset.
    EXPECT_EQ(verify_bytes(FIVerifySfntCollection, "ttcf\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00"s), 0);
}

TEST(SfntFont, AnswersItsCandidate) {
    const std::string good = sfnt("true", kSortedNine);
    // The second argument is the format number returned on success; a failed table check gives 0
    // instead.
    EXPECT_EQ(verify_bytes([](FIPROBE* p) { return FIVerifySfntFont(p, 2406); }, good), 2406);
    EXPECT_EQ(verify_bytes([](FIPROBE* p) { return FIVerifySfntFont(p, 2404); }, sfnt(kVersion1, {"head"})), 0);
}

struct DriverCase {
    const char* what;
    std::string data;
    uint16_t expected;
};

class FontsThroughDriver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(FontsThroughDriver, Identifies) { EXPECT_EQ(identify(GetParam().data), GetParam().expected) << GetParam().what; }

// The first two inputs differ only in their four version bytes, which must be enough to tell 2404
// from 2406.
INSTANTIATE_TEST_SUITE_P(Fonts, FontsThroughDriver,
                         ::testing::Values(DriverCase{"TrueType", sfnt(kVersion1, kSortedNine), 2404},
                                           DriverCase{"Apple TrueType", sfnt("true", kSortedNine), 2406},
                                           DriverCase{"collection", collection({sfnt(kVersion1, kSortedNine)}),
                                                      2405}));

TEST(FontsThroughDriver, DebianFonts) {
    bool any = false;
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
                             "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"}) {
        const auto data = magpie::test::read_file(path);
        if (!data) continue;
        any = true;
        EXPECT_EQ(identify(*data), 2404) << path;
    }
    // One installed font is enough for the test to count; it is skipped only when none of the
    // paths can be read.
    if (!any) GTEST_SKIP() << "no TrueType fonts installed";
}

}  // namespace
