// Self-extracting archives (candidate 1803): DOS and Windows executables
// that carry a ZIP, RAR or 7z archive.
//
// Self-extractors put the archive in a few known places: in a section named
// "_winzip_", right after the last section of a PE image (the overlay), or
// right after the DOS image of an older executable. As a last resort the
// archive view is asked whether the whole file reads as a ZIP archive, which
// finds archives whose directory lies at the end of the file wherever their
// entries start.
#include <cstring>

#include "host/stream.h"
#include "verify/package/verifiers.h"

namespace {

constexpr uint16_t kNoExecutable = 0;
constexpr uint16_t kExecutable = 1800;
constexpr uint16_t kZipExecutable = 1803;
constexpr uint16_t kRarExecutable = 1822;
constexpr uint16_t kSevenZipExecutable = 1827;

// DOS header.
constexpr int64_t kLastPageBytesOffset = 2;
constexpr int64_t kPeOffsetField = 0x3C;
constexpr int64_t kPageSize = 512;
// PE header, from its signature: the section count at 6, the optional
// header's size at 20, the section table after the optional header at 24.
constexpr uint32_t kSectionEntrySize = 40;

constexpr char kWinZipSection[8] = {'_', 'w', 'i', 'n', 'z', 'i', 'p', '_'};
constexpr uint8_t kZipLocalHeader[4] = {'P', 'K', 3, 4};
constexpr uint8_t kRar[5] = {'R', 'a', 'r', '!', 0x1A};
constexpr uint8_t kSevenZip[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// The "_winzip_" section starts with a stub: its archive follows the fifth
// zero byte within the section's first kilobyte.
constexpr int kWinZipZeros = 5;
constexpr int kWinZipStubLimit = 1024;
// Some self-extractors write a few short strings between the image and the
// archive.
constexpr int kOverlayStrings = 5;
constexpr int kOverlayStringLimit = 128;

// Reads n bytes; false when the data ends first.
bool read_bytes(FIPROBE* p, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint16_t b = FIProbeGetByte(p);
        if (b == kProbeEnd) return false;
        out[i] = static_cast<uint8_t>(b);
    }
    return true;
}

bool seek(FIPROBE* p, int64_t offset, uint16_t whence) { return FIProbeSeek(p, offset, whence) == 0; }

bool read_word(FIPROBE* p, int16_t* value) {
    const int32_t w = FIProbeGetWordLE(p);
    if (w < 0) return false;
    *value = static_cast<int16_t>(static_cast<uint16_t>(w));
    return true;
}

template <size_t N>
bool same(const uint8_t* bytes, const uint8_t (&marker)[N]) {
    return std::memcmp(bytes, marker, N) == 0;
}

// Answers whether the host reads the input as a ZIP archive.
bool opens_as_zip(FIPROBE* p) {
    magpie::detail::OwnedHandle view;
    return magpie::detail::open_view(p->handle, IOOPEN_ZIP_VIEW, view) == 0;
}

// Not decided by the places looked at: the archive view decides between
// 1803 and 1800.
constexpr uint16_t kAskArchiveView = 0xFFFF;

// A "_winzip_" section (the probe just after its name): 1 when its archive
// follows the stub, 0 to leave the section walk, -1 to answer "no executable".
int winzip_section(FIPROBE* p) {
    uint32_t raw_offset = 0;
    if (!seek(p, 12, 1) || FIProbeGetDWordLE(p, &raw_offset) != 0 || raw_offset == 0) return 0;
    if (!seek(p, raw_offset, 0)) return -1;
    int zeros = 0;
    for (int read = 0; zeros < kWinZipZeros && read < kWinZipStubLimit; ++read) {
        const uint16_t b = FIProbeGetByte(p);
        if (b == kProbeEnd) return 0;
        if (b == 0) ++zeros;
    }
    if (zeros < kWinZipZeros) return 0;
    uint8_t marker[4];
    if (!read_bytes(p, marker, 4)) return -1;
    return same(marker, kZipLocalHeader) ? 1 : 0;
}

// Skips one NUL-terminated string of fewer than kOverlayStringLimit bytes.
bool skip_short_string(FIPROBE* p) {
    for (int n = 0; n < kOverlayStringLimit; ++n) {
        const uint16_t b = FIProbeGetByte(p);
        if (b == kProbeEnd) return false;
        if (b == 0) return true;
    }
    return false;
}

// The overlay: what follows the last section of the image.
uint16_t overlay(FIPROBE* p, uint32_t overlay_start) {
    if (!seek(p, overlay_start, 0)) return kExecutable;
    uint8_t head[6];
    const bool have6 = read_bytes(p, head, 6);
    if (have6 && same(head, kRar)) return kRarExecutable;
    if (have6 && same(head, kSevenZip)) return kSevenZipExecutable;
    uint8_t marker[4];
    // Short of four bytes, the archive view still gets its turn: an archive
    // can lie inside the image with its directory at the end of the file.
    if (!seek(p, overlay_start, 0) || !read_bytes(p, marker, 4)) return kAskArchiveView;
    if (same(marker, kZipLocalHeader)) return kZipExecutable;
    if (!seek(p, -4, 1)) return kAskArchiveView;
    for (int i = 0; i < kOverlayStrings; ++i)
        if (!skip_short_string(p)) return kAskArchiveView;
    if (!read_bytes(p, marker, 4)) return kAskArchiveView;
    return same(marker, kZipLocalHeader) ? kZipExecutable : kAskArchiveView;
}

// A PE image, the probe just after its signature: the section table lies
// after the optional header.
uint16_t pe_image(FIPROBE* p) {
    int16_t sections = 0, optional_size = 0;
    if (!seek(p, 2, 1) || !read_word(p, &sections) || sections < 1) return kNoExecutable;
    if (!seek(p, 12, 1) || !read_word(p, &optional_size) || optional_size < 0) return kNoExecutable;
    if (!seek(p, optional_size + 2, 1)) return kNoExecutable;

    uint32_t overlay_start = 0;
    for (int i = 0; i < sections; ++i) {
        uint8_t name[8] = {};
        const bool whole = read_bytes(p, name, 8);
        if (whole && std::memcmp(name, kWinZipSection, 8) == 0) {
            const int found = winzip_section(p);
            if (found < 0) return kNoExecutable;
            if (found > 0) return kZipExecutable;
            break;
        }
        uint32_t raw_size = 0, raw_offset = 0;
        if (!seek(p, 8, 1) || FIProbeGetDWordLE(p, &raw_size) != 0 || FIProbeGetDWordLE(p, &raw_offset) != 0)
            return kNoExecutable;
        overlay_start = raw_offset + raw_size;  // 32-bit, as the loader computes it
        if (!seek(p, kSectionEntrySize - 24, 1)) break;
    }
    return overlay(p, overlay_start);
}

bool zip_or_rar(const uint8_t* marker, uint16_t* id) {
    if (same(marker, kZipLocalHeader)) *id = kZipExecutable;
    else if (std::memcmp(marker, kRar, 4) == 0) *id = kRarExecutable;  // "Rar!" without its 1A here
    else return false;
    return true;
}

// An older executable: the archive follows the DOS image, whose size the
// header gives in 512-byte pages and the bytes used of the last one.
uint16_t dos_image(FIPROBE* p) {
    int16_t last_page = 0, pages = -1;
    if (!seek(p, kLastPageBytesOffset, 0) || !read_word(p, &last_page)) return kNoExecutable;
    if (!read_word(p, &pages)) pages = -1;
    if (last_page < 0 || pages < 1) return kNoExecutable;
    int64_t image = int64_t{pages} * kPageSize;
    if (last_page > 0) image = image - kPageSize + last_page;
    if (image < 0 || !seek(p, image, 0)) return kNoExecutable;

    uint8_t marker[4];
    uint16_t id = 0;
    if (read_bytes(p, marker, 4)) {
        if (zip_or_rar(marker, &id)) return id;
        // Some linkers pad the image to an even size.
        if (!seek(p, (image + 1) & ~int64_t{1}, 0) || !read_bytes(p, marker, 4)) return kNoExecutable;
        return zip_or_rar(marker, &id) ? id : kAskArchiveView;
    }
    // The file ends within the image's last bytes.
    if (!seek(p, image - 4, 0) || !read_bytes(p, marker, 4)) return kNoExecutable;
    return kAskArchiveView;
}

}  // namespace

uint16_t FIVerifySelfExtracting(FIPROBE* p) {
    uint8_t mz[2];
    if (!seek(p, 0, 0) || !read_bytes(p, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return kNoExecutable;
    uint32_t pe_offset = 0;
    if (!seek(p, kPeOffsetField, 0) || FIProbeGetDWordLE(p, &pe_offset) != 0) return kNoExecutable;

    uint8_t signature[4];
    const bool pe = seek(p, pe_offset, 0) && read_bytes(p, signature, 4) && signature[0] == 'P' &&
                    signature[1] == 'E' && signature[2] == 0 && signature[3] == 0;
    const uint16_t found = pe ? pe_image(p) : dos_image(p);
    if (found != kAskArchiveView) return found;
    return opens_as_zip(p) ? kZipExecutable : kExecutable;
}
