// Self-extracting archives: PE images with an archive in a "_winzip_"
// section or in their overlay, DOS images followed by an archive, and the
// archive-view test for archives whose directory the host finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/probe.h"
#include "host/stream.h"
#include "support/streams.h"
#include "support/zip_writer.h"
#include "verify/package/verifiers.h"

using magpie::test::ZipWriter;

namespace {

// Builds executable images in memory, puts archives into a section, into the overlay or behind a
// DOS image, and checks the id that comes back. The PE builder lays sections out from a fixed
// offset, so the tests know where an archive will start and move its directory offsets by that
// amount before putting it in. Most rows call FIVerifySelfExtracting directly, and the last test
// sends a few through the whole driver. The rows expect 1803 for ZIP, 1827 for 7z, 1822 for RAR,
// 1800 for an executable without an archive, and 0 for data that is refused.
std::string le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
    return out;
}

// Goes from the highest byte down. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended into the bits above them. The caller has to make sure that four bytes are there.
uint32_t le32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Four bytes replace four, so the string keeps its length and offsets found earlier stay valid.
void put32(std::string& s, size_t at, uint32_t v) { s.replace(at, 4, le(v, 4)); }

// The archive as it reads when delta bytes come before it: the directory's
// offsets moved by delta, as self-extractor builders fix them.
std::string shifted(std::string zip, uint32_t delta) {
    // The end record is the last structure of the archive, hence the search from the back.
    const size_t eocd = zip.rfind("PK\x05\x06");
    const uint32_t cd = le32_at(zip, eocd + 16);
    const uint16_t entries = static_cast<uint8_t>(zip[eocd + 10]) | static_cast<uint8_t>(zip[eocd + 11]) << 8;
    size_t at = cd;
    // Each directory entry holds the offset of its local header at byte 42. An entry is 46 bytes
    // plus name, extra field and comment, whose lengths stand at 28, 30 and 32: "setup.inf" with
    // neither extra field nor comment puts the next entry 55 bytes on.
    for (uint16_t i = 0; i < entries; ++i) {
        put32(zip, at + 42, le32_at(zip, at + 42) + delta);
        const auto u16 = [&](size_t o) { return static_cast<uint8_t>(zip[o]) | static_cast<uint8_t>(zip[o + 1]) << 8; };
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    // The walk above used the old offset, since in this string the directory itself has not moved.
    put32(zip, eocd + 16, cd + delta);
    return zip;
}

const std::string kZip = ZipWriter().add("setup.inf", "[Setup]").add("payload.bin", std::string(300, 'p')).bytes();

struct Section {
    std::string name;
    std::string data;
};

constexpr uint32_t kPeHeader = 0x80;
constexpr uint16_t kOptionalHeader = 0xE0;
// The headers have to fit below this offset. They take 0x80 + 24 + 0xE0 = 376 bytes, which leaves
// 648 and so room for 16 section headers of 40 bytes; more would be cut off by the resize in pe().
constexpr uint32_t kFirstRawData = 0x400;

// A PE image: DOS header and stub, the PE header, the section table, the
// sections' raw data one after another from 0x400, then the overlay.
std::string pe(const std::vector<Section>& sections, const std::string& overlay = "", int sections_field = -1) {
    // Six bytes and 0x3C - 6 zeros bring the next field to 0x3C, where a DOS header keeps the
    // offset of the PE header.
    std::string image = "MZ" + le(0x90, 2) + le(3, 2) + std::string(0x3C - 6, '\0') + le(kPeHeader, 4);
    image.resize(kPeHeader, '\0');
    const uint16_t count = sections_field < 0 ? static_cast<uint16_t>(sections.size()) : static_cast<uint16_t>(sections_field);
    image += std::string("PE\0\0", 4) + le(0x14C, 2) + le(count, 2) + le(0, 12) + le(kOptionalHeader, 2) + le(0x102, 2);
    image += le(0x10B, 2) + std::string(kOptionalHeader - 2, '\0');
    uint32_t raw = kFirstRawData;
    for (const Section& s : sections) {
        std::string name = s.name;
        // Names fill exactly eight bytes. "_winzip_" uses all of them and so has no closing zero.
        name.resize(8, '\0');
        image += name + le(s.data.size(), 4) + le(0x1000, 4) + le(s.data.size(), 4) + le(raw, 4) + std::string(16, '\0');
        // The sections follow each other without alignment, so each one's offset is 0x400 plus the
        // sizes of those before it.
        raw += static_cast<uint32_t>(s.data.size());
    }
    image.resize(kFirstRawData, '\0');
    for (const Section& s : sections) image += s.data;
    return image + overlay;
}

const std::vector<Section> kSections = {{".text", std::string(0x200, '\xCC')}, {".rdata", std::string(0x100, 'r')}};
// Sum of the two sizes above, giving 0x700; it has to change with them. A third section appended
// to kSections starts at this offset as well.
const size_t kOverlay = kFirstRawData + 0x300;

// An older executable: pages of 512 bytes, the last one holding last_page
// bytes; e_lfanew 0, so no PE header is found.
std::string dos(int16_t last_page, int16_t pages, size_t image, const std::string& after) {
    // A negative count is written as its 16-bit pattern, -1 as FF FF. The image size is a separate
    // argument and is not derived from these fields, so a row can make the two disagree.
    std::string exe = "MZ" + le(static_cast<uint16_t>(last_page), 2) + le(static_cast<uint16_t>(pages), 2);
    exe.resize(image, '\x90');
    return exe + after;
}

// 0xDEAD stands for a stream or probe that could not be made and keeps this apart from the answer
// 0. The probe is declared after the stream, so it is destroyed first.
uint16_t verify(const std::string& data) {
    magpie::detail::OwnedHandle stream(magpie::test::open_memory(data));
    if (!stream) return 0xDEAD;
    magpie::detail::ProbeGuard probe(stream.get());
    return probe ? FIVerifySelfExtracting(probe.get()) : 0xDEAD;
}

struct Row {
    const char* what;
    std::string data;
    uint16_t expected;
};

TEST(SelfExtracting, PortableExecutables) {
    std::vector<Section> with_winzip = kSections;
    // The explicit length 13 keeps the zero bytes in the literal. The stub holds five of them and
    // the archive follows the fifth, so its offsets move by the section's start plus 13. The next
    // section's stub of 11 bytes has only four, and its row expects 1800.
    with_winzip.push_back({"_winzip_", std::string("stub\0\x01\0\x02\0\x03\0\x04\0", 13) + shifted(kZip, kOverlay + 13)});
    std::vector<Section> winzip_four_zeros = kSections;
    winzip_four_zeros.push_back({"_winzip_", std::string("stub\0\x01\0\x02\0\x03\0", 11) + "PK\x03\x04"});
    // The archive inside the last section: nothing follows the image, but
    // the directory at the end of the file names where the entries are.
    std::vector<Section> zip_inside = kSections;
    // The last section starts at 0x600 and holds 0x100 bytes, so the appended archive begins at
    // 0x700, which is kOverlay.
    zip_inside.back().data += shifted(kZip, kOverlay);

    // An empty string counts among the five: "a", "bb", "ccc", "" and "e" take 12 bytes, and the
    // ZIP signature comes next. The row with 130 letters also has five zeros before its signature,
    // so only the length of its first string makes the difference. The cut section table keeps one
    // header of 40 bytes and 10 bytes of the second.
    const Row rows[] = {
        {"ZIP in the overlay", pe(kSections, shifted(kZip, kOverlay)), 1803},
        {"7z in the overlay", pe(kSections, std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + std::string(32, 'z')), 1827},
        {"RAR in the overlay", pe(kSections, std::string("Rar!\x1A\x07\x00", 7) + std::string(32, 'r')), 1822},
        {"ZIP after five strings", pe(kSections, std::string("a\0bb\0ccc\0\0e\0PK\x03\x04", 16) + "rest"), 1803},
        {"a string too long", pe(kSections, std::string(130, 's') + std::string("\0\0\0\0\0PK\x03\x04", 9)), 1800},
        {"other data in the overlay", pe(kSections, std::string(64, 'o')), 1800},
        {"nothing after the last section", pe(kSections), 1800},
        {"ZIP inside the last section", pe(zip_inside), 1803},
        {"_winzip_ section", pe(with_winzip), 1803},
        {"_winzip_ stub with four zero bytes", pe(winzip_four_zeros), 1800},
        {"no sections", pe({}, shifted(kZip, kFirstRawData), 0), 0},
        {"section table cut short", pe(kSections).substr(0, kPeHeader + 24 + kOptionalHeader + 50), 0},
        {"PE header cut short", pe(kSections).substr(0, kPeHeader + 10), 0},
        {"MZ of ten bytes", std::string("MZ\x90\0\x03\0\0\0\x04\0", 10), 0},
        {"not an executable", "ZM" + pe(kSections).substr(2), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(verify(row.data), row.expected);
    }
}

TEST(SelfExtracting, DosExecutables) {
    // The image ends at (pages - 1) * 512 plus the bytes of the last page: 3 pages with 100 give
    // 1124. A last page of 0 counts as full, so 2 pages give 1024. With 101 the image ends at the
    // odd offset 1125, and the RAR signature is found one byte later. A file of exactly 1124 bytes
    // is still an executable, one of 600 is refused.
    const Row rows[] = {
        {"ZIP after 3 pages with 100 bytes in the last", dos(100, 3, 1124, "PK\x03\x04" + std::string(40, 'z')), 1803},
        {"RAR after an odd image and a filler byte", dos(101, 3, 1125, std::string("\0Rar!\x1A\x07\0", 8)), 1822},
        {"RAR right after the image", dos(0, 2, 1024, "Rar!"), 1822},
        {"ZIP after a full last page", dos(0, 2, 1024, "PK\x03\x04"), 1803},
        {"other data after the image", dos(100, 3, 1124, std::string(16, 'd')), 1800},
        {"file ends at the image", dos(100, 3, 1124, ""), 1800},
        {"no pages", dos(100, 0, 1124, "PK\x03\x04"), 0},
        {"negative last page", dos(-1, 3, 1124, "PK\x03\x04"), 0},
        {"file shorter than its image", dos(100, 3, 600, ""), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(verify(row.data), row.expected);
    }
}

TEST(SelfExtracting, ThroughTheDriver) {
    // These images repeat rows from the tests above, so a different answer here points to the way
    // the driver reaches the verifier and not to the verifier itself.
    const Row rows[] = {
        {"PE with ZIP overlay", pe(kSections, shifted(kZip, kOverlay)), 1803},
        {"PE with 7z overlay", pe(kSections, std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + std::string(32, 'z')), 1827},
        {"PE without archive", pe(kSections), 1800},
        {"DOS image with ZIP", dos(100, 3, 1124, "PK\x03\x04" + std::string(40, 'z')), 1803},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(magpie::test::identify(row.data), row.expected);
    }
}

}  // namespace
