// Disk and file-system images: boot sectors (FAT, NTFS, exFAT, MBR and GPT
// partition tables) and ext2/3/4 superblocks.
#include <cstring>

#include "verify/system/reading.h"
#include "verify/system/verifiers.h"

namespace magpie::detail::system {
namespace {

constexpr uint16_t kFat = 3111;
constexpr uint16_t kFat32 = 3112;
constexpr uint16_t kNtfs = 3113;
constexpr uint16_t kExfat = 3114;
constexpr uint16_t kMbr = 3115;
constexpr uint16_t kGpt = 3116;

bool power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// The BIOS parameter block of a FAT boot sector: a jump, then sector and
// cluster sizes, reserved sectors, FAT copies and a media byte that only
// take a few values.
bool fat_parameters(const uint8_t* s) {
    if (s[0] != 0xEB && s[0] != 0xE9) return false;
    const unsigned sector = le16(s + 11);
    if (sector != 512 && sector != 1024 && sector != 2048 && sector != 4096) return false;
    if (!power_of_two(s[13]) || le16(s + 14) == 0 || s[16] == 0 || s[16] > 2) return false;
    return s[21] == 0xF0 || s[21] >= 0xF8;
}

// A FAT32 volume keeps its FAT size in the 32-bit field and has no fixed
// root directory.
bool fat32(const uint8_t* s) { return le16(s + 22) == 0 && le16(s + 17) == 0; }

// Four partition entries, each either empty or with an active flag of 00 or
// 80 and a size, at least one of them in use.
bool partition_table(const uint8_t* s, bool* protective) {
    bool used = false;
    *protective = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 446 + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80) return false;
        if (e[4] == 0) continue;
        if (le32(e + 12) == 0) return false;
        used = true;
        if (e[4] == 0xEE) *protective = true;
    }
    return used;
}

}  // namespace
}  // namespace magpie::detail::system

using namespace magpie::detail::system;

uint16_t FIVerifyBootSector(FIPROBE* p) {
    uint8_t s[520];
    const size_t got = read_at(p, 0, s, sizeof s);
    if (got < 512) return 0;
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return kNtfs;
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return kExfat;
    if (fat_parameters(s)) return fat32(s) ? kFat32 : kFat;
    bool protective = false;
    if (!partition_table(s, &protective)) return 0;
    return protective && got >= 520 && std::memcmp(s + 512, "EFI PART", 8) == 0 ? kGpt : kMbr;
}

namespace {

constexpr uint16_t kExt2 = 3108;
constexpr uint16_t kExt3 = 3109;
constexpr uint16_t kExt4 = 3110;

constexpr uint32_t kHasJournal = 0x4;
// Incompatible features ext3 already knew: file types in directories,
// recovery needed, journal device, meta block groups.
constexpr uint32_t kExt3Incompat = 0x2 | 0x4 | 0x8 | 0x10;
// Read-only features ext3 knew: sparse superblocks, large files, B-tree
// directories.
constexpr uint32_t kExt3RoCompat = 0x1 | 0x2 | 0x4;

}  // namespace

uint16_t FIVerifyExtSuperblock(FIPROBE* p) {
    uint8_t s[104];
    if (read_at(p, 1024, s, sizeof s) != sizeof s) return 0;
    // Block sizes run from 1 KiB to 64 KiB; revisions 0 and 1 exist; a
    // volume has inodes and blocks.
    if (le32(s + 24) > 6 || le32(s + 76) > 1 || le32(s + 0) == 0 || le32(s + 4) == 0) return 0;
    const uint32_t compat = le32(s + 92), incompat = le32(s + 96), ro_compat = le32(s + 100);
    if ((incompat & ~kExt3Incompat) != 0 || (ro_compat & ~kExt3RoCompat) != 0) return kExt4;
    return (compat & kHasJournal) ? kExt3 : kExt2;
}
