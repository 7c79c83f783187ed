// Media containers: ASF, ISO base media, MPEG program/video streams, RIFF
// forms, RealMedia and MPEG audio, plus the QuickTime atom test.
//
// The records that lead here match a few magic bytes at most (MPEG audio
// none at all), so each verifier follows a little of the container's
// structure: object sizes, box brands, start codes, frame chains. Offsets
// they compute are 32-bit and wrap; positioning uses the 32-bit rule of the
// signature interpreter (window reuse, else the stream's 32-bit seek).
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::binary::fourcc;
using magpie::detail::binary::match_bytes;
using magpie::detail::binary::read_bytes;
using magpie::detail::binary::read_fourcc;
using magpie::detail::binary::tell32;

namespace {

bool position(FIPROBE* p, uint32_t target) { return FIProbeSetPosition32(p, target); }

// --- ASF ----------------------------------------------------------------------

using Guid = std::array<uint8_t, 16>;

// GUIDs in the byte order in which they stand in the file.
constexpr Guid kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

constexpr uint32_t kAsfMinHeaderSize = 30;  // GUID, size, count and two reserved bytes
constexpr uint32_t kAsfObjectHeader = 24;   // GUID and 64-bit size
constexpr uint32_t kAsfStreamTypeEnd = 40;  // ... and the stream type GUID

// 16 bytes as read (0xFFFF for a missing one, which matches no GUID).
using GuidBytes = std::array<uint16_t, 16>;

GuidBytes read_guid(FIPROBE* p) {
    GuidBytes g;
    for (auto& b : g) b = FIProbeGetByte(p);
    return g;
}

bool same_guid(const GuidBytes& read, const Guid& guid) { return std::equal(read.begin(), read.end(), guid.begin()); }

// --- ISO base media -------------------------------------------------------------

struct Brand {
    uint32_t code;
    uint16_t type;
};

constexpr Brand kBrands[] = {
    {fourcc("mp42"), 1724}, {fourcc("mp71"), 1725}, {fourcc("mif1"), 1729}, {fourcc("msf1"), 1730},
    {fourcc("heic"), 1731}, {fourcc("heix"), 1732}, {fourcc("hevc"), 1733}, {fourcc("hevx"), 1734},
    {fourcc("avif"), 1740}, {fourcc("qt  "), 1705},
};

uint16_t brand_type(uint32_t code) {
    for (const Brand& b : kBrands)
        if (b.code == code) return b.type;
    return 0;
}

// --- RIFF ---------------------------------------------------------------------

constexpr Brand kRiffForms[] = {
    {fourcc("AVI "), 1701}, {fourcc("WAVE"), 1700}, {fourcc("WEBP"), 2272}, {fourcc("CMX1"), 1576},
};

// CorelDRAW drawings: their first chunk ("vrsn") is two bytes long.
constexpr Brand kCorelForms[] = {
    {fourcc("CDR "), 1521}, {fourcc("CDR4"), 1537}, {fourcc("CDR5"), 1541}, {fourcc("CDR6"), 1582},
    {fourcc("CDR7"), 1583}, {fourcc("CDR8"), 1596}, {fourcc("CDR9"), 1598}, {fourcc("CDRA"), 1629},
    {fourcc("CDRB"), 1630}, {fourcc("CDRC"), 1645},
};
constexpr uint32_t kCorelPrefixBits = 0x43445200;  // "CDR" and any fourth byte
constexpr uint32_t kCorelVersionChunkSize = 2;

uint16_t find_form(const Brand* begin, const Brand* end, uint32_t code) {
    for (const Brand* b = begin; b != end; ++b)
        if (b->code == code) return b->type;
    return 0;
}

// --- RealMedia -----------------------------------------------------------------

constexpr uint32_t kRealObjects[] = {fourcc("PROP"), fourcc("MDPR"), fourcc("CONT"), fourcc("DATA"),
                                     fourcc("INDX")};
constexpr int32_t kRealMaxHeaders = 4;  // the file header and the three after it

// --- MPEG audio -----------------------------------------------------------------

constexpr unsigned kSyncScanLimit = 768;
constexpr unsigned kResyncPositions = 16;
constexpr unsigned kChainedSteps = 5;  // six headers in a row
constexpr int32_t kId3v1Size = 128;

// Bit rates in kbit/s by index 1..14 (index 0 "free" and 15 are rejected):
// ISO/IEC 11172-3 for MPEG-1 by layer, ISO/IEC 13818-3 for MPEG-2 (layer I,
// and layers II and III sharing one column).
constexpr uint16_t kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II, III
};
// By the two version bits of h1 (bits 4 and 3): MPEG-2.5, reserved, MPEG-2,
// MPEG-1. MPEG-2.5 is the low-rate extension many small MP3s use; it halves
// the rates of MPEG-2 and otherwise decodes as MPEG-2.
constexpr uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
constexpr uint16_t kMpeg1 = 0x18;
constexpr uint16_t kMpegReserved = 0x08;

uint16_t version_bits(uint16_t h1) { return h1 & 0x18; }

// The eleven sync bits (0xFF and the top three bits of h1), with a version
// that is not the reserved one.
bool is_frame_sync(uint16_t h1) { return (h1 & 0xE0) == 0xE0 && version_bits(h1) != kMpegReserved; }

struct FrameHeader {
    uint16_t type = 0;      // frame type ID, 0 when the header is not usable
    uint32_t length = 0;    // bytes from this frame's sync byte to the next one
};

// Decodes h1..h3, the bytes after the 0xFF sync byte.
//
// Frame lengths follow the sample counts of ISO/IEC 11172-3 and 13818-3: 384
// samples per layer I frame (in 4-byte slots), 1152 per layer II frame, and
// 1152 per layer III frame of MPEG-1 but 576 of MPEG-2. The channel mode does
// not change the length.
FrameHeader decode_frame(uint16_t h1, uint16_t h2, uint16_t h3) {
    FrameHeader f;
    if (h1 == kProbeEnd || h2 == kProbeEnd || h3 == kProbeEnd || !is_frame_sync(h1)) return f;
    const bool mpeg1 = version_bits(h1) == kMpeg1;
    int layer = 0;  // 1, 2 or 3
    switch (h1 & 6) {
        case 6: layer = 1; break;
        case 4: layer = 2; break;
        case 2: layer = 3; break;
        default: return f;
    }
    static constexpr uint16_t kTypes[2][3] = {{1713, 1714, 1715}, {1711, 1712, 1710}};
    const unsigned rate_index = h2 >> 4;
    const unsigned freq_index = (h2 >> 2) & 3;
    if (rate_index == 0 || rate_index == 15 || freq_index == 3) return f;
    const int column = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const uint32_t bit_rate = uint32_t{kBitRates[column][rate_index]} * 1000;
    const uint32_t frequency = kSampleRates[version_bits(h1) >> 3][freq_index];
    const uint32_t padding = (h2 & 2) ? 1 : 0;
    f.type = kTypes[mpeg1][layer - 1];
    if (layer == 1) {
        f.length = (12 * bit_rate / frequency + padding) * 4;
    } else {
        const uint32_t samples = (layer == 3 && !mpeg1) ? 576 : 1152;
        f.length = samples / 8 * bit_rate / frequency + padding;
    }
    return f;
}

bool is_id3v2_header(const uint16_t (&b)[10]) {
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3') return false;
    if (b[3] >= 0xFF || b[4] >= 0xFF) return false;
    for (int i = 6; i < 10; ++i)
        if (b[i] >= 0x80) return false;
    return true;
}

// Skips ID3v2 tags; false when a tag cannot be skipped (the answer is then
// the tag alone). Leaves the probe at the first byte after the tags.
bool skip_id3v2_tags(FIPROBE* p, bool& seen) {
    while (true) {
        uint16_t b[10];
        for (auto& byte : b) byte = FIProbeGetByte(p);
        if (!is_id3v2_header(b)) {
            position(p, tell32(p) - 10);
            return true;
        }
        seen = true;
        const uint32_t size = (uint32_t{b[6]} << 21) | (uint32_t{b[7]} << 14) | (uint32_t{b[8]} << 7) | b[9];
        if (!position(p, tell32(p) + size)) return false;
    }
}

// Follows the chain from the frame whose sync byte is at start; the frame
// type when six headers chain, else 0.
uint16_t follow_frames(FIPROBE* p, uint32_t start, uint16_t h1, uint16_t h2, uint16_t h3) {
    uint16_t result = 0;
    for (unsigned step = 0; step < kChainedSteps; ++step) {
        const FrameHeader frame = decode_frame(h1, h2, h3);
        if (frame.type == 0) return 0;
        if (!position(p, start + frame.length)) return 0;
        bool found = false;
        uint16_t d = 0;
        for (unsigned failures = 0; failures < kResyncPositions && !found;) {
            const uint16_t b = FIProbeGetByte(p);
            if (b == kProbeEnd) return 0;
            if (b != 0xFF) {
                ++failures;
                continue;
            }
            d = FIProbeGetByte(p);
            if (d == kProbeEnd) return 0;
            if (is_frame_sync(d) && (d & 6) == (h1 & 6) && version_bits(d) == version_bits(h1)) {
                found = true;
            } else {
                position(p, tell32(p) - 1);  // d may itself be a sync byte
                ++failures;
            }
        }
        if (!found) return 0;
        const uint32_t next_start = tell32(p) - 2;
        const uint16_t n2 = FIProbeGetByte(p);
        const uint16_t n3 = FIProbeGetByte(p);
        if (n2 == kProbeEnd || n3 == kProbeEnd) return 0;
        if (step == 0) result = frame.type;
        else if (frame.type != result) return 0;
        start = next_start;
        h1 = d, h2 = n2, h3 = n3;
    }
    return result;
}

// An ID3v1 block fills the last 128 bytes of the stream.
bool ends_in_id3v1(FIPROBE* p) {
    HIOFILE h = p->handle;
    uint32_t at = 0;
    if (h->seek(h, 2, -kId3v1Size) != 0 || h->tell(h, &at) != 0) return false;
    if (!position(p, at)) return false;
    return match_bytes(p, "TAG");
}

}  // namespace

uint16_t FIVerifyASF(FIPROBE* p) {
    uint32_t size_low = 0, size_high = 0, count = 0;
    FIProbeGetDWordLE(p, &size_low);
    FIProbeGetDWordLE(p, &size_high);
    if (size_high != 0 || size_low < kAsfMinHeaderSize) return 1999;
    FIProbeGetDWordLE(p, &count);
    FIProbeGetByte(p);                         // reserved byte at 28
    if (FIProbeGetByte(p) != 2) return 1999;   // reserved byte at 29 is always 2
    if (count == 0) return 1716;

    bool audio = false, video = false;
    uint32_t low = 0, high = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const bool stream_properties = same_guid(read_guid(p), kStreamProperties);
        FIProbeGetDWordLE(p, &low);
        if (FIProbeGetDWordLE(p, &high) != 0) break;
        if (high != 0) return 1999;
        uint32_t consumed = kAsfObjectHeader;
        if (stream_properties) {
            const GuidBytes stream_type = read_guid(p);
            if (same_guid(stream_type, kAudioMedia)) audio = true;
            else if (same_guid(stream_type, kVideoMedia)) video = true;
            consumed = kAsfStreamTypeEnd;
        }
        // An object smaller than what was just read of it would send the walk
        // backwards over the same bytes, as often as the count allows.
        const uint32_t start = tell32(p) - consumed;
        if (low < consumed || start + low < start) break;
        position(p, start + low);
    }
    if (video && audio) return 1717;
    if (video) return 1719;
    if (audio) return 1718;
    return 1716;
}

uint16_t FIVerifyISOMedia(FIPROBE* p) {
    if (!position(p, 0)) return 0;
    uint32_t size = 0, type = 0, brand = 0;
    if (!read_fourcc(p, &size) || size < 16) return 0;
    if (!read_fourcc(p, &type) || type != fourcc("ftyp")) return 0;
    if (!read_fourcc(p, &brand)) return 0;
    if (const uint16_t t = brand_type(brand)) return t;
    FIProbeSkip(4, p);  // minor version
    const auto brands_end = static_cast<int32_t>(size - 16);
    for (int32_t i = 0; i < brands_end; i += 4) {
        if (!read_fourcc(p, &brand)) return 1723;
        if (const uint16_t t = brand_type(brand)) return t;
    }
    return 1723;
}

uint16_t FIVerifyMPEGStream(FIPROBE* p) {
    position(p, 0);
    uint32_t code = 0;
    if (!read_fourcc(p, &code)) return 0;
    uint16_t candidate = 0;
    if (code == 0x000001BA) {  // pack header
        const uint16_t b = FIProbeGetByte(p);
        if (b == kProbeEnd) return 0;
        if ((b & 0xF1) == 0x21) {  // MPEG-1: '0010' and marker bits
            candidate = 1721;
            FIProbeSkip(7, p);
        } else if ((b & 0xC4) == 0x44) {  // MPEG-2: '01' and a marker bit
            candidate = 1722;
            FIProbeSkip(8, p);
            const uint16_t stuffing = FIProbeGetByte(p);
            if (stuffing == kProbeEnd) return 1722;
            FIProbeSkip(stuffing & 7, p);
        } else {
            return 0;
        }
    } else if (code == 0x000001B3) {  // video sequence header
        FIProbeSkip(4, p);
        uint32_t v = 0;
        if (!read_fourcc(p, &v)) return 0;
        // A non-zero bit rate and the marker bit after it.
        if ((v & 0xFFFFC000) == 0 || (v & 0x2000) == 0) return 0;
        candidate = (v & 0x40) ? 1721 : 1722;
        // The two load flags are tested apart: a stream may carry the
        // non-intra matrix without the intra one.
        if (v & 2) FIProbeSkip(64, p);  // intra quantiser matrix
        if (v & 1) FIProbeSkip(64, p);  // non-intra quantiser matrix
    } else {
        return 0;
    }
    // What follows must be the next start code, unless the data ends.
    uint16_t next[4];
    if (!read_bytes(p, next, 4)) return candidate;
    return (next[0] == 0 && next[1] == 0 && next[2] == 1) ? candidate : 0;
}

uint16_t FIVerifyRIFF(FIPROBE* p) {
    if (!position(p, 4)) return 0;
    uint32_t riff_size = 0;
    if (FIProbeGetDWordLE(p, &riff_size) != 0) return 0;
    // A missing byte counts as -1, so a truncated form type matches no code.
    uint32_t form = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint16_t b = FIProbeGetByte(p);
        const uint32_t value = b == kProbeEnd ? 0xFFFFFFFFu : b;
        form += value << shift;
    }
    if (const uint16_t t = find_form(std::begin(kRiffForms), std::end(kRiffForms), form)) return t;
    uint16_t candidate = find_form(std::begin(kCorelForms), std::end(kCorelForms), form);
    if (candidate == 0) {
        // Any other form: the RIFF size must account for the whole stream.
        FIProbeSeek(p, 0, 2);
        const uint32_t length = tell32(p);
        candidate = length == riff_size + 8 ? 1726 : 0;
        if ((form & kCorelPrefixBits) != kCorelPrefixBits) return candidate;
    }
    if (!position(p, 16)) return 0;
    uint32_t first_chunk = 0;
    if (FIProbeGetDWordLE(p, &first_chunk) != 0 || first_chunk == kCorelVersionChunkSize) return candidate;
    return 0;
}

uint16_t FIVerifyRealMedia(FIPROBE* p) {
    position(p, 4);
    uint32_t size = 0;
    if (!read_fourcc(p, &size)) size = 0;
    if (!position(p, 16)) return 0;
    int32_t headers = FIProbeGetWordBE(p);
    if (headers > kRealMaxHeaders) headers = kRealMaxHeaders;
    if (!position(p, size)) return 0;
    if (headers < 2) return headers == 1 ? 1720 : 0;
    int32_t seen = 1;
    do {
        uint32_t id = 0;
        if (!read_fourcc(p, &id) || std::find(std::begin(kRealObjects), std::end(kRealObjects), id) ==
                                        std::end(kRealObjects))
            break;
        ++seen;
        read_fourcc(p, &size);  // a missing size keeps the last one read
        if (!position(p, tell32(p) - 8 + size)) break;
    } while (seen < headers);
    return seen == headers ? 1720 : 0;
}

// An ISO base media or QuickTime file: its first box or atom type stands
// at offset 4. Such a file's sample data can hold MPEG audio frames that
// the sync scan would find; the container's own records come later.
bool is_media_container(FIPROBE* p) {
    if (!position(p, 4)) return false;
    uint16_t b[4];
    if (!read_bytes(p, b, 4)) return false;
    for (const char* type : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
        if (std::equal(b, b + 4, type)) return true;
    return false;
}

uint16_t FIVerifyMPEGAudio(FIPROBE* p) {
    if (is_media_container(p)) return 0;
    if (!position(p, 0)) return 0;
    bool id3v2 = false;
    uint16_t result = 0;
    if (!skip_id3v2_tags(p, id3v2)) return 1709;

    // The first 0xFF among the next kSyncScanLimit bytes, a window span at
    // a time; the probe ends up after it (or after the bytes searched).
    bool synced = false;
    for (uint32_t left = kSyncScanLimit; left > 0 && !synced;) {
        uint32_t count = 0;
        const uint8_t* at = FIProbePeek(p, &count);
        if (count == 0) break;
        const uint32_t span = std::min(count, left);
        const void* sync = std::memchr(at, 0xFF, span);
        const uint32_t taken = sync ? static_cast<uint32_t>(static_cast<const uint8_t*>(sync) - at) + 1 : span;
        FIProbeConsume(p, taken);
        left -= taken;
        synced = sync != nullptr;
    }
    if (synced) {
        const uint32_t start = tell32(p) - 1;
        const uint16_t h1 = FIProbeGetByte(p);
        const uint16_t h2 = FIProbeGetByte(p);
        const uint16_t h3 = FIProbeGetByte(p);
        if (h1 != kProbeEnd && is_frame_sync(h1)) {
            result = follow_frames(p, start, h1, h2, h3);
            if (result == 1710 && ends_in_id3v1(p)) result = 1706;
        }
    }
    if (!id3v2) return result;
    if (result == 1706 || result == 1710) return 1707;
    return result != 0 ? result : 1709;
}

int32_t FIIsQuickTimeAtom(FIPROBE* p, uint16_t* b0, uint16_t* b1, uint16_t* b2, uint16_t* b3) {
    auto read4 = [&] {
        *b0 = FIProbeGetByte(p);
        *b1 = FIProbeGetByte(p);
        *b2 = FIProbeGetByte(p);
        *b3 = FIProbeGetByte(p);
        return *b0 != kProbeEnd && *b1 != kProbeEnd && *b2 != kProbeEnd && *b3 != kProbeEnd;
    };
    auto is = [&](const char* t) { return *b0 == t[0] && *b1 == t[1] && *b2 == t[2] && *b3 == t[3]; };
    if (!read4()) return 0;
    if (is("wide")) {
        // A "wide" atom reserves room for a 64-bit size of the atom after it.
        if (FIProbeSeek32(p, 4, 1) != 0) return 0;
        if (!read4()) return 0;
    }
    for (const char* t : {"free", "skip", "mdat", "moov", "pnot"})
        if (is(t)) return 1;
    return 0;
}
