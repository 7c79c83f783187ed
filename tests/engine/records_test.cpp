// Inputs that signature records identify outright, through the whole driver.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::identify;

namespace {

// Compares the number identify returns for short inputs built in memory with the one each row
// expects. Rows of kCases reach a single comparison through the RecordCase suite, and two helpers
// build inputs whose telling bytes sit deep in the data or in a header. The separate tests cover
// near misses and odd headers.
struct Case {
    const char* what;
    std::string data;
    // Null when the bytes alone must decide. A PDF header passed as drawing.ai expects 1611, the
    // unnamed PDF rows 1557.
    const char* name;
    uint16_t expected;
};

std::string at(size_t offset, const std::string& tail, char fill = 'x') { return std::string(offset, fill) + tail; }

// Gives 58 bytes whatever size it declares: 14 of file header, the size as four little-endian
// bytes at offset 14, then 40 zeros.
std::string bmp(uint8_t header_size) {
    std::string s = "BM"s + std::string(12, '\0');
    s += static_cast<char>(header_size);
    s += "\0\0\0"s + std::string(40, '\0');
    return s;
}

// The s suffix keeps zero bytes, where a plain literal would end the string. "\xfd" "7zXZ" is
// split because the hex escape would otherwise take the 7 as another digit.
const Case kCases[] = {
    {"GIF87a", "GIF87a\x01\x00\x01\x00"s, nullptr, 1503},
    {"GIF89a", "GIF89a\x01\x00\x01\x00"s, nullptr, 1503},
    {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, nullptr, 1574},
    {"TIFF little-endian", "II*\0\x08\0\0\0"s, nullptr, 1501},
    {"TIFF big-endian", "MM\0*\0\0\0\x08"s, nullptr, 1501},
    {"BMP 40-byte header", bmp(40), nullptr, 1500},
    {"BMP 108-byte header", bmp(108), nullptr, 1500},
    {"BMP 124-byte header", bmp(124), nullptr, 1602},
    {"BMP 12-byte header", bmp(12), nullptr, 1514},
    {"BMP 64-byte header", bmp(64), nullptr, 1639},
    {"BMP other header", bmp(56), nullptr, 5016},
    {"MyISAM index, options 00 02", "\xfe\xfe\x07\x01\x00\x02\x01\x2c"s, nullptr, 1242},
    {"MyISAM index, other options", "\xfe\xfe\x07\x01\x00\x0d\x01\x2c"s, nullptr, 1242},
    {"PDF at 0", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"s, nullptr, 1557},
    {"PDF after 128 bytes", at(128, "%PDF-1.4\n"), nullptr, 1557},
    {"PDF as .ai", "%PDF-1.5\n"s, "drawing.ai", 1611},
    {"7z", "7z\xbc\xaf\x27\x1c\0\x04"s, nullptr, 1826},
    {"RAR 4", "Rar!\x1a\x07\x00\xcf\x90"s, nullptr, 1821},
    {"RAR 5", "Rar!\x1a\x07\x01\x00\x33\x92"s, nullptr, 1833},
    {"gzip", "\x1f\x8b\x08\0\0\0\0\0\0\x03"s, nullptr, 1815},
    {"bzip2", "BZh91AY&SY"s, nullptr, 1270},
    {"xz", "\xfd" "7zXZ\0\0\x04"s, nullptr, 1261},
    {"zstd", "\x28\xb5\x2f\xfd\x24\x00"s, nullptr, 1260},
    {"lz4", "\x04\x22\x4d\x18\x64\x40"s, nullptr, 1279},
    {"SQLite", "SQLite format 3\0\x10\0"s, nullptr, 1243},
    {"MIDI", "MThd\0\0\0\x06\0\x01\0\x02\x01\xe0MTrk"s, nullptr, 1702},
    {"Photoshop", "8BPS\0\x01\0\0\0\0\0\0"s, nullptr, 1591},
    {"ISO 9660", at(32768, "\x01" "CD001\x01\0"s + std::string(64, 'y') + std::string(8, '\0') + std::string(8, 'z') +
                               std::string(32, '\0'), '\0'),
     nullptr, 1275},
    {"TGA footer", std::string(100, '\0') + "TRUEVISION-XFILE.\0"s, nullptr, 1512},
    {"TGA by extension", "\0\0\x02\0"s, "photo.tga", 1512},
    {"PICT after 512 bytes", at(522, "\x00\x11\x02\xff\x0c\x00"s, '\0'), nullptr, 1506},
    {"Ogg Opus", "OggS\0\x02"s + std::string(22, '\0') + "OpusHead"s, nullptr, 1746},
    {"Ogg", "OggS\0\x02\0\0"s, nullptr, 1745},
    {"zlib", "x\x9c\xcb\x48"s, nullptr, 1272},
    {"Debian package", "!<arch>\ndebian-binary   "s, nullptr, 1282},
    {"RTF", "{\\rtf1\\ansi"s, nullptr, 1028},
};

class RecordCase : public ::testing::TestWithParam<Case> {};

TEST_P(RecordCase, IdentifiesOutright) {
    const Case& c = GetParam();
    EXPECT_EQ(identify(c.data, c.name), c.expected) << c.what;
}

// googletest wants unique names of letters, digits and underscores, so labels with spaces and
// commas go through case_name.
INSTANTIATE_TEST_SUITE_P(Formats, RecordCase, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

// Text that starts with "BM" has letters in the whole file header, where a
// bitmap keeps its two reserved words zero; any other "BM" header of an
// unknown size is still a bitmap.
TEST(Records, TextStartingWithBMIsNotABitmap) {
    EXPECT_NE(identify("BMW owners club newsletter\nMeeting on Friday.\n"s), 5016);
    EXPECT_NE(identify("BM\tnotes, page 1 of 3\r\n"s), 5016);
    std::string binary_reserved = bmp(56);
    // Offset 7 lies in the first reserved word: nonzero, but not text, so the input stays a
    // bitmap.
    binary_reserved[7] = '\x01';
    EXPECT_EQ(identify(binary_reserved), 5016);
    // Only offsets 6 to 9 are zero here; the size field at 14 reads "zzzz", an unknown size.
    std::string text_reserved_zero = "BMxxxx" + std::string(4, '\0') + "yyyy";
    text_reserved_zero += std::string(50, 'z');
    EXPECT_EQ(identify(text_reserved_zero), 5016);
    EXPECT_EQ(identify("BM"s), 5016);
}

// The accepted GIF rows have 7 or 9 as fifth character, so matching "GIF8" alone would fail here.
TEST(Records, GifWithDigit8IsNotClaimedAsGif) { EXPECT_NE(identify("GIF88a\x01\x00"s), 1503); }

TEST(Records, PictWithOtherBytesIsNotClaimedByItsRecord) {
    // Differs from the table's PICT row only at index 525, fe for ff.
    EXPECT_NE(identify(at(522, "\x00\x11\x02\xfe\x0c\x00"s, '\0')), 1506);
}

}  // namespace
