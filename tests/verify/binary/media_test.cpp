// Media containers: ASF, ISO base media, MPEG streams, RIFF forms,
// RealMedia, MPEG audio frame chains and the QuickTime atom test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::ByteWriter;
using magpie::test::identify;
using magpie::test::verify_bytes;

namespace {

// Builds small media files in memory and checks what the verifiers answer for them, with 0 for a
// rejection; ASF also has its own answer, 1999, for a malformed header. Builders assemble the
// containers from parts, often with sizes and counts given by the caller so that they can disagree
// with the data. Each table is run against its verifier alone, then a selection goes through
// identify, where the verifiers compete and the right one has to win. In the atom table the
// expected value is a plain yes or no, not a format number.
struct Case {
    const char* what;
    std::string data;
    uint16_t expected;
};


// --- ASF ------------------------------------------------------------------------

const std::string kAsfHeader = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s;
// These literals need the s suffix: they contain zero bytes, and a plain C string would end at the
// first one.
const std::string kStreamProperties = "\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65"s;
const std::string kAudioMedia = "\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B"s;
// The audio and video types differ in their first four bytes alone, so a comparison that skipped
// those would confuse the two.
const std::string kVideoMedia = "\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B"s;
const std::string kFileProperties = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"s;

// An object: GUID, 64-bit size, payload.
std::string asf_object(const std::string& guid, const std::string& payload, uint32_t size_high = 0) {
    // The size counts the 24 bytes of GUID and size field as well as the payload. A stream
    // properties object carries 16 + 38 bytes and therefore says 78. Any size_high above zero
    // claims at least 4 GiB.
    return ByteWriter(guid).le32(static_cast<uint32_t>(24 + payload.size())).le32(size_high).raw(payload);
}

std::string stream_properties(const std::string& type) {
    return asf_object(kStreamProperties, type + std::string(38, '\x01'));
}

// Two arguments have values that mean "work it out": a header_size of 0 and a count_override of
// 0xFFFFFFFF. A header size of zero therefore cannot be tested through this builder, and the
// largest count a caller can force is 0xFFFFFFFE.
std::string asf(const std::vector<std::string>& objects, uint32_t header_size = 0, uint8_t reserved2 = 2,
                uint32_t count_override = 0xFFFFFFFF) {
    std::string body;
    for (const auto& o : objects) body += o;
    const uint32_t count = count_override != 0xFFFFFFFF ? count_override : static_cast<uint32_t>(objects.size());
    // The header object itself takes 30 bytes: GUID 16, size 8, count 4 and two reserved bytes.
    // With one stream properties object the total is 30 + 78 = 108.
    if (header_size == 0) header_size = static_cast<uint32_t>(30 + body.size());
    return ByteWriter(kAsfHeader).le32(header_size).le32(0).le32(count).u8(1).u8(reserved2).raw(body);
}

// The streams found decide the answer: 1718 for audio, 1719 for video, 1717 for both in either
// order, and 1716 for neither. A count of 5 with one object present still gives 1719, so running
// out of data keeps what was found. A header size below 30, a wrong reserved byte or a cut header
// gives 1999 instead.
const Case kAsfCases[] = {
    {"audio only", asf({stream_properties(kAudioMedia)}), 1718},
    {"video only", asf({stream_properties(kVideoMedia)}), 1719},
    {"audio then video", asf({stream_properties(kAudioMedia), stream_properties(kVideoMedia)}), 1717},
    {"video then audio", asf({asf_object(kFileProperties, std::string(80, '\0')), stream_properties(kVideoMedia),
                              stream_properties(kAudioMedia)}),
     1717},
    {"no stream properties", asf({asf_object(kFileProperties, std::string(80, '\0'))}), 1716},
    {"zero objects", asf({}, 30, 2, 0), 1716},
    {"header size 29", asf({stream_properties(kAudioMedia)}, 29), 1999},
    {"reserved byte not 2", asf({stream_properties(kAudioMedia)}, 0, 1), 1999},
    {"object size over 4 GiB", asf({asf_object(kFileProperties, std::string(8, '\0'), 1)}), 1999},
    {"count beyond the data", asf({stream_properties(kVideoMedia)}, 0, 2, 5), 1719},
    {"truncated header", kAsfHeader + "\x40\0\0"s, 1999},
};

class AsfCase : public ::testing::TestWithParam<Case> {};

TEST_P(AsfCase, Answers) {
    // Entered just after the header object GUID, as its record leaves it.
    EXPECT_EQ(verify_bytes(FIVerifyASF, GetParam().data, 16), GetParam().expected);
}

// The test names are made from the descriptions, and googletest insists on distinct names within a
// suite, so a new case needs a text of its own.
INSTANTIATE_TEST_SUITE_P(Media, AsfCase, ::testing::ValuesIn(kAsfCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(AsfWalk, EndsOnAnObjectThatWouldMoveBackwards) {
    // A stream properties object that claims 16 bytes and a count of 2^32-1:
    // walking on would reread the same bytes for ever.
    std::string tiny = ByteWriter(kStreamProperties).le32(16).le32(0).raw(kAudioMedia).str();
    // A size of 16 is less than the 24-byte object header, so the next object would begin inside
    // this one. The walk has to stop there but keep the audio stream it has already seen, hence
    // 1718.
    EXPECT_EQ(verify_bytes(FIVerifyASF, asf({tiny}, 0, 2, 0xFFFFFFFE), 16), 1718);
    // A size of 0 would lead back to the same object on every step, and the huge count would not
    // end the loop in reasonable time. No stream was seen, so the answer is 1716.
    std::string empty = ByteWriter(kFileProperties).le32(0).le32(0).str();
    EXPECT_EQ(verify_bytes(FIVerifyASF, asf({empty}, 0, 2, 0xFFFFFFFE), 16), 1716);
}

// --- ISO base media ----------------------------------------------------------------

std::string ftyp(uint32_t size, const std::string& major, const std::vector<std::string>& compatible = {}) {
    ByteWriter w;
    // The box without compatible brands is 16 bytes long, and each brand adds 4. The size is the
    // caller's, so a case can claim less or more than it holds.
    w.be32(size).raw("ftyp").raw(major).be32(0);
    for (const auto& c : compatible) w.raw(c);
    return w.str();
}

// The major brand is tried first, then the compatible ones in file order, and the first known
// brand wins: mif1 before heic gives 1729. When none is known the answer is 1723. A box size of 20
// has room for one compatible brand, so the avif after iso2 is not read, and a size below 16 is
// refused outright.
const Case kIsoCases[] = {
    {"size 16, major not in table", ftyp(16, "isom"), 1723},
    {"major mp42", ftyp(16, "mp42"), 1724},
    {"major mp71", ftyp(16, "mp71"), 1725},
    {"major heic before compatible avif", ftyp(20, "heic", {"avif"}), 1731},
    {"compatible avif after an unknown brand", ftyp(24, "isom", {"iso2", "avif"}), 1740},
    {"compatible qt", ftyp(20, "abcd", {"qt  "}), 1705},
    {"compatible brands in file order", ftyp(24, "isom", {"mif1", "heic"}), 1729},
    {"brand beyond the box size is not read", ftyp(20, "isom", {"iso2", "avif"}), 1723},
    {"brands cut short by the data", ftyp(40, "isom", {"iso2"}), 1723},
    {"box size below 16", ftyp(15, "mp42"), 0},
    {"64-bit size marker", ftyp(1, "mp42"), 0},
    {"not ftyp", ByteWriter().be32(16).raw("moov").raw("mp42").be32(0).str(), 0},
    {"major brand missing", ByteWriter().be32(16).raw("ftyp").raw("mp").str(), 0},
};

class IsoCase : public ::testing::TestWithParam<Case> {};

TEST_P(IsoCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyISOMedia, GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Media, IsoCase, ::testing::ValuesIn(kIsoCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- MPEG program and video streams ---------------------------------------------------

std::string pack1(const std::string& after) { return "\x00\x00\x01\xBA\x21"s + std::string(7, '\x01') + after; }
std::string pack2(uint8_t stuffing, const std::string& after) {
    // The low three bits of the last header byte say how many stuffing bytes follow. For 0xFA that
    // is 2, so the next start code comes two bytes later; for 0xF8 it comes at once.
    return "\x00\x00\x01\xBA\x44"s + std::string(8, '\x01') + std::string(1, static_cast<char>(stuffing)) +
           std::string(stuffing & 7, '\xFF') + after;
}
// Sequence header: size fields, then bit rate, marker, buffer size and flags.
std::string sequence(uint32_t v, const std::string& after) {
    // In v the top 18 bits are the bit rate and 0x2000 is the marker bit. The two lowest bits
    // announce quantisation matrices of 64 bytes each, which push the next start code back.
    return ByteWriter("\x00\x00\x01\xB3"s).be32(0x04003013).be32(v).raw(after).str();
}

// Bit 6 of the sequence word (0x40) separates the answers: 0xFFFFE058 has it and gives 1721,
// 0xFFFFE018 lacks it and gives 1722. After the header, and after any matrices, there must be a
// start code or the end of the data; other bytes give 0. The matrix that runs past the end has 4
// of its 64 bytes, which counts as the end of the data.
const Case kMpegStreamCases[] = {
    {"MPEG-1 pack then start code", pack1("\x00\x00\x01\xBB"s), 1721},
    {"MPEG-1 pack then end of data", pack1(""), 1721},
    {"MPEG-1 pack then other bytes", pack1("\x00\x00\x02\xBB"s), 0},
    {"MPEG-2 pack with stuffing", pack2(0xFA, "\x00\x00\x01\xBB"s), 1722},
    {"MPEG-2 pack ends before stuffing", "\x00\x00\x01\xBA\x44"s + std::string(8, '\x01'), 1722},
    {"MPEG-2 pack then other bytes", pack2(0xF8, "\x00\x01\x01\xBB"s), 0},
    {"pack of neither kind", "\x00\x00\x01\xBA\x80\x00\x00\x01"s, 0},
    {"sequence with bit 6 set", sequence(0xFFFFE058, "\x00\x00\x01\xB8"s), 1721},
    {"sequence with bit 6 clear", sequence(0xFFFFE018, "\x00\x00\x01\xB8"s), 1722},
    {"sequence with zero bit rate", sequence(0x00002058, "\x00\x00\x01\xB8"s), 0},
    {"sequence without marker bit", sequence(0xFFFFC058, "\x00\x00\x01\xB8"s), 0},
    {"sequence with intra matrix", sequence(0xFFFFE05A, std::string(64, '\x10') + "\x00\x00\x01\xB8"s), 1721},
    {"sequence with both matrices", sequence(0xFFFFE05B, std::string(128, '\x10') + "\x00\x00\x01\xB8"s), 1721},
    {"sequence with the non-intra matrix alone", sequence(0xFFFFE059, std::string(64, '\x10') + "\x00\x00\x01\xB8"s),
     1721},
    {"non-intra matrix running past the end", "\x00\x00\x01\xB3\x00\x00\x00\x00\x00\x01\x20\x01\x61\x62\x63\x64"s, 1722},
    {"sequence then other bytes", sequence(0xFFFFE058, "\x00\x10\x01\xB8"s), 0},
    {"truncated sequence header", "\x00\x00\x01\xB3\x04\x00\x30\x13\xFF\xFF"s, 0},
    {"other start code", "\x00\x00\x01\xB5\x00\x00\x01\xB8"s, 0},
};

class MpegStreamCase : public ::testing::TestWithParam<Case> {};

TEST_P(MpegStreamCase, Answers) {
    EXPECT_EQ(verify_bytes(FIVerifyMPEGStream, GetParam().data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Media, MpegStreamCase, ::testing::ValuesIn(kMpegStreamCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- RIFF -------------------------------------------------------------------------

std::string riff(uint32_t size, const std::string& form, const std::string& rest) {
    return ByteWriter("RIFF").le32(size).raw(form).raw(rest).str();
}
std::string exact_riff(const std::string& form, const std::string& rest) {
    // A RIFF size leaves out the eight bytes of "RIFF" and the size itself but includes the form
    // type. ACON with eight more bytes therefore says 12 in a file of 20.
    return riff(static_cast<uint32_t>(4 + rest.size()), form, rest);
}
// The chunk size must be 2 to match; the cases that expect a refusal use 5 or 7 in its place.
const std::string kVersionChunk = "vrsn\x02\x00\x00\x00\x2c\x01"s;

// Known forms such as WAVE are accepted whatever the size says, but an unlisted form needs the
// exact file length to get 1726. CDR forms also depend on their first chunk: a vrsn of another
// size gives 0, even for the unlisted CDRX at its exact length. If the data ends inside the chunk
// size, CDR9 is still accepted. A form type cut to "WAV" does not count as WAVE, but its size of 3
// fits the file.
const Case kRiffCases[] = {
    {"WAVE whatever its size", riff(7, "WAVE", "fmt "), 1700},
    {"AVI", riff(1000, "AVI ", "LIST"), 1701},
    {"WEBP", riff(1000, "WEBP", "VP8 "), 2272},
    {"CMX1", riff(1000, "CMX1", "cont"), 1576},
    {"CDR9 with a two-byte version chunk", riff(1000, "CDR9", kVersionChunk), 1598},
    {"CDR with a two-byte version chunk", riff(1000, "CDR ", kVersionChunk), 1521},
    {"CDRC with a two-byte version chunk", riff(1000, "CDRC", kVersionChunk), 1645},
    {"CDR9 with another first chunk", riff(1000, "CDR9", "vrsn\x05\x00\x00\x00"s), 0},
    {"CDR9 ending inside the chunk size", riff(1000, "CDR9", "vrsn\x05\x00"s), 1598},
    {"other form of exact length", exact_riff("ACON", "anih\x00\x00\x00\x00"s), 1726},
    {"other form of wrong length", riff(100, "ACON", "anih\x00\x00\x00\x00"s), 0},
    {"unknown CDR form of exact length", exact_riff("CDRX", kVersionChunk), 1726},
    {"unknown CDR form, other first chunk", exact_riff("CDRX", "vrsn\x07\x00\x00\x00"s), 0},
    {"form type cut short is another form", "RIFF\x03\x00\x00\x00WAV"s, 1726},
};

class RiffCase : public ::testing::TestWithParam<Case> {};

TEST_P(RiffCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyRIFF, GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Media, RiffCase, ::testing::ValuesIn(kRiffCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- RealMedia -------------------------------------------------------------------

std::string real_media(uint16_t headers, const std::vector<std::string>& objects) {
    ByteWriter w;
    // The file header is 4 + 4 + 2 + 4 + 4 = 18 bytes, as its size field says, so the first object
    // starts at 18. Each object is 20 bytes long and leads to the next one.
    w.raw(".RMF").be32(18).be16(0).be32(0).be32(headers);
    for (const auto& id : objects) w.raw(id).be32(20).fill(12, 0x11);
    return w.str();
}

// The header count includes the .RMF header itself: a count of 1 needs no objects and a count of 3
// needs two. A count of 9 is treated as 4, so three objects satisfy it and two do not.
const Case kRealCases[] = {
    {"one header", real_media(1, {}), 1720},
    {"zero headers", real_media(0, {"PROP"}), 0},
    {"three headers chained", real_media(3, {"PROP", "MDPR"}), 1720},
    {"count clamped to four", real_media(9, {"PROP", "MDPR", "DATA"}), 1720},
    {"count clamped, chain short", real_media(9, {"PROP", "MDPR"}), 0},
    {"unknown object", real_media(3, {"PROP", "JUNK"}), 0},
};

class RealCase : public ::testing::TestWithParam<Case> {};

TEST_P(RealCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyRealMedia, GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Media, RealCase, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- MPEG audio ---------------------------------------------------------------------

// count frames of the given header and length (sync byte to sync byte).
std::string frames(uint8_t h1, uint8_t h2, uint8_t h3, size_t length, int count, size_t junk = 0) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // The header is four bytes, and resize fills the frame up to its length. Neither the
        // filler 0x55 nor the junk 0x11 is FF, so no false sync can appear between the frames. The
        // junk follows each frame, including the last.
        std::string f = "\xFF"s + static_cast<char>(h1) + static_cast<char>(h2) + static_cast<char>(h3);
        f.resize(length, '\x55');
        out += f + std::string(junk, '\x11');
    }
    return out;
}

// The size leaves out the ten-byte tag header. A body of 300 is 2 * 128 + 44 and is written as 00
// 00 02 2C. The zero-filled body contains no sync byte.
std::string id3v2(size_t body) {
    // Syncsafe size: seven bits per byte.
    return ByteWriter("ID3\x03\x00\x00"s)
               .u8(static_cast<uint8_t>((body >> 21) & 0x7F))
               .u8(static_cast<uint8_t>((body >> 14) & 0x7F))
               .u8(static_cast<uint8_t>((body >> 7) & 0x7F))
               .u8(static_cast<uint8_t>(body & 0x7F))
               .fill(body, 0)
               .str();
}

// An ID3v1 block is 128 bytes, "TAG" and 125 more, and belongs at the very end of the file, so the
// cases append it last.
const std::string kTag = "TAG" + std::string(125, ' ');

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes a frame.
const std::string kLayer3 = frames(0xFB, 0x90, 0x00, 417, 6);

// Frame lengths follow from the header: for MPEG-1 layer III, 144 * 128000 / 44100 gives 417, and
// the padding bit (0x92 for 0x90) makes it 418. Six linked frames are needed, at most 15 junk
// bytes may lie between two of them, and the first sync may follow up to 767 other bytes. ID3v2
// takes precedence over ID3v1 and changes the answer for MPEG-1 layer III but not for layer II.
// Without a valid chain an ID3v2 tag still gives 1709. The mixed-version case has correct lengths
// throughout, so the change of version alone breaks it.
const Case kAudioCases[] = {
    {"MPEG-1 layer III", kLayer3, 1710},
    {"MPEG-1 layer III, padded frames", frames(0xFB, 0x92, 0x00, 418, 6), 1710},
    {"MPEG-1 layer III after leading bytes", std::string(300, '\x20') + kLayer3, 1710},
    {"five frames only", frames(0xFB, 0x90, 0x00, 417, 5), 0},
    {"with an ID3v1 block", kLayer3 + kTag, 1706},
    {"behind ID3v2", id3v2(300) + kLayer3, 1707},
    {"behind two ID3v2 tags", id3v2(20) + id3v2(300) + kLayer3, 1707},
    {"behind ID3v2 with an ID3v1 block", id3v2(300) + kLayer3 + kTag, 1707},
    {"MPEG-1 layer II 192k 48 kHz", frames(0xFD, 0xA4, 0x00, 576, 6), 1712},
    {"MPEG-1 layer II behind ID3v2", id3v2(100) + frames(0xFD, 0xA4, 0x00, 576, 6), 1712},
    {"MPEG-1 layer I 384k 48 kHz", frames(0xFF, 0xC4, 0x00, 384, 6), 1711},
    {"MPEG-2 layer III stereo 64k 22.05 kHz", frames(0xF3, 0x80, 0x00, 208, 6), 1715},
    {"MPEG-2 layer III mono 64k 22.05 kHz", frames(0xF3, 0x80, 0xC0, 208, 6), 1715},
    {"MPEG-2 layer II mono 64k 24 kHz", frames(0xF5, 0x84, 0xC0, 384, 6), 1714},
    {"MPEG-2 layer I 64k 24 kHz", frames(0xF7, 0x44, 0x00, 128, 6), 1713},
    {"junk of 15 bytes between frames", frames(0xFB, 0x90, 0x00, 417, 6, 15), 1710},
    {"junk of 16 bytes between frames", frames(0xFB, 0x90, 0x00, 417, 6, 16), 0},
    {"bit-rate index 15", frames(0xFB, 0xF0, 0x00, 417, 6), 0},
    {"free bit rate", frames(0xFB, 0x00, 0x00, 417, 6), 0},
    {"reserved sampling frequency", frames(0xFB, 0x9C, 0x00, 417, 6), 0},
    {"reserved layer", frames(0xF9, 0x90, 0x00, 417, 6), 0},
    {"ID3v2 alone", id3v2(100), 1709},
    {"ID3v2 before five frames", id3v2(100) + frames(0xFB, 0x90, 0x00, 417, 5), 1709},
    {"sync after 767 other bytes", std::string(767, 'a') + kLayer3, 1710},
    {"sync after 768 other bytes", std::string(768, 'a') + kLayer3, 0},
    {"sync after 768 bytes behind ID3v2", id3v2(10) + std::string(768, 'a') + kLayer3, 1709},
    {"no sync at all", std::string(100, 'a'), 0},
    // MPEG-2.5: sync bits 111, version bits 00, the MPEG-2 rates halved
    {"MPEG-2.5 layer III 32k 11.025 kHz", frames(0xE3, 0x40, 0x00, 208, 6), 1715},
    {"MPEG-2.5 layer III 32k 8 kHz", frames(0xE3, 0x48, 0x00, 288, 6), 1715},
    {"MPEG-2.5 layer II 32k 12 kHz", frames(0xE5, 0x44, 0x00, 384, 6), 1714},
    {"MPEG-2.5 behind ID3v2", id3v2(50) + frames(0xE3, 0x40, 0x00, 208, 6), 1715},
    {"reserved version", frames(0xEB, 0x40, 0x00, 208, 6), 0},
    {"MPEG-2.5 frame among MPEG-2 frames", frames(0xF3, 0x80, 0x00, 208, 1) + frames(0xE3, 0x80, 0x00, 417, 5), 0},
    // the same frames as the sample data of an ISO or QuickTime file
    {"frames inside an MP4", ftyp(24, "M4A ", {"isom", "M4A "}) + kLayer3, 0},
    {"frames inside a QuickTime mdat", ByteWriter().be32(8 + 417 * 6).raw("mdat").str() + kLayer3, 0},
};

class AudioCase : public ::testing::TestWithParam<Case> {};

// The two container cases at the end of the table hold six valid frames close to the start, so the
// verifier must notice the container before it trusts the chain.
TEST_P(AudioCase, Answers) { EXPECT_EQ(verify_bytes(FIVerifyMPEGAudio, GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Media, AudioCase, ::testing::ValuesIn(kAudioCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// --- QuickTime atoms -----------------------------------------------------------------

const Case kAtomCases[] = {
    {"moov", "moov"s, 1}, {"mdat", "mdat"s, 1}, {"free", "free"s, 1}, {"skip", "skip"s, 1},
    {"pnot", "pnot"s, 1}, {"ftyp", "ftyp"s, 0}, {"short", "moo"s, 0},
    {"wide then mdat", "wide\x00\x00\x00\x00mdat"s, 1},
    {"wide then wide", "wide\x00\x00\x00\x00wide"s, 0},
    {"wide at the end", "wide"s, 0},
};

class AtomCase : public ::testing::TestWithParam<Case> {};

TEST_P(AtomCase, Answers) {
    uint16_t b[4] = {};
    // The lambda fits the five-argument test to the single probe argument that verify_bytes
    // passes, and b takes the four type bytes. The data begins at the type, as if the atom's size
    // had already been read.
    auto test = [&b](FIPROBE* p) { return FIIsQuickTimeAtom(p, &b[0], &b[1], &b[2], &b[3]); };
    EXPECT_EQ(verify_bytes(test, GetParam().data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Media, AtomCase, ::testing::ValuesIn(kAtomCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(QuickTimeAtom, DeliversTheTypeBytesRead) {
    uint16_t b[4] = {};
    auto test = [&b](FIPROBE* p) { return FIIsQuickTimeAtom(p, &b[0], &b[1], &b[2], &b[3]); };
    // A leading wide is passed over together with the four size bytes after it, so b ends up with
    // the second type, moov, not with the first. In the table a second wide gives 0, so this
    // happens once.
    EXPECT_EQ(verify_bytes(test, "wide\x00\x00\x00\x00moov"s), 1);
    EXPECT_EQ(b[0], 'm');
    EXPECT_EQ(b[3], 'v');
    EXPECT_EQ(verify_bytes(test, "ab"s), 0);
    // A byte that could not be read is delivered as 0xFFFF, a value no real byte can have, which
    // is why the outputs are 16 bits wide. The earlier call left an 'o' in b[2], so this also
    // shows that the short read overwrote it.
    EXPECT_EQ(b[2], 0xFFFF);
}

// --- through the whole table ----------------------------------------------------------

const Case kDriverCases[] = {
    {"ASF with audio and video", ByteWriter(asf({stream_properties(kAudioMedia), stream_properties(kVideoMedia)}))
                                     .str(),
     1717},
    {"MP4 by compatible brand", ftyp(24, "isom", {"iso2", "mp42"}) + ByteWriter().be32(8).raw("free").str(), 1724},
    {"HEIF image", ftyp(24, "mif1", {"heic"}), 1729},
    {"MPEG-2 program stream", pack2(0xF8, "\x00\x00\x01\xBB"s), 1722},
    {"WAVE", riff(36, "WAVE", "fmt \x10\x00\x00\x00"s), 1700},
    {"RealMedia", real_media(3, {"PROP", "MDPR"}), 1720},
    {"MP3 behind ID3v2", id3v2(300) + kLayer3, 1707},
    {"MP3 with ID3v1", kLayer3 + kTag, 1706},
    {"MP2 frames", frames(0xFD, 0xA4, 0x00, 576, 8), 1712},
    {"MP4 holding only MPEG audio", ftyp(24, "mp42", {"isom", "mp42"}) + kLayer3, 1724},
    {"MPEG-2.5 MP3", frames(0xE3, 0x40, 0x00, 208, 8), 1715},
};

class MediaThroughDriver : public ::testing::TestWithParam<Case> {};

TEST_P(MediaThroughDriver, Identifies) {
    // Here other verifiers can claim the same bytes. The MP4 case that holds nothing but MPEG
    // audio must come out as 1724, although a complete frame chain follows its 24-byte ftyp box.
    EXPECT_EQ(identify(GetParam().data), GetParam().expected);
    // Six layer III frames take 2502 bytes, so with a 1 KiB window the chain crosses window
    // borders, and the answer must not depend on where they fall.
    EXPECT_EQ(magpie::test::identify_with_window(GetParam().data, 1), GetParam().expected) << "1 KiB window";
}

INSTANTIATE_TEST_SUITE_P(Media, MediaThroughDriver, ::testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

}  // namespace
