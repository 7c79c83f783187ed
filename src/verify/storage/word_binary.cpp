// Word binary documents in structured storages.
//
// The generation shows best in the application name that the summary
// information ("\x05SummaryInformation", a property set stream) records:
// "Microsoft Word 8.0" and its kin keep the version at characters 15 to 17,
// and "Microsoft Word for Windows 95" the "95" at characters 27 and 28.
// Where that name says nothing, the "WordDocument" stream's fields decide:
// the 16-bit value at offset 4 grows with the writing application, and the
// format version at offset 2 marks the early documents (101 to 105).
// Encrypted packages that only pretend to be such a storage are recognised
// by their "EncryptedPackage" stream.
#include <algorithm>
#include <cstdint>

#include "verify/storage/children.h"
#include "verify/storage/verifiers.h"

namespace {

using magpie::detail::Child;
using magpie::detail::dword_le_at;

constexpr uint16_t kWord95 = 1082;
constexpr uint16_t kWord97 = 1126;
constexpr uint16_t kWordBinary = 1146;
constexpr uint16_t kWord2002 = 1185;
constexpr uint16_t kWord2003 = 1186;
constexpr uint16_t kEarlyWord = 1102;
constexpr uint16_t kEncryptedDocument = 1313;
constexpr uint16_t kRightsManagedDocument = 1318;

// Property set stream: byte-order mark 0xFFFE and format version 0 read as
// one value; the offset of the first section at 44; in a section, the
// property count at 4 and (identifier, offset) pairs from 8.
constexpr uint32_t kPropertySetMark = 0x0000FFFE;
constexpr uint32_t kFirstSectionAt = 44;
constexpr uint32_t kApplicationName = 18;
// The name's characters start at value offset 8 (after type and count).
constexpr uint32_t kNameVersionAt = 8 + 15;
constexpr uint16_t kFromVersionToYear = 9;  // "for" at 15..17, then "95" at 27..28
// A section with more properties than a 16-bit count can walk is cut there:
// walking on would only repeat the same pairs.
constexpr uint32_t kMaxPairs = 0x10000;

struct NamedVersion {
    char text[4];
    uint16_t type_id;
};

constexpr NamedVersion kNamedVersions[] = {
    {"6.0", kWord95}, {"8.0", kWord97}, {"9.0", kWordBinary}, {"10.", kWord2002}, {"11.", kWord2003},
};

uint16_t low_byte_or_ff(uint16_t b) { return b == kProbeEnd ? 0xFF : b; }

// The version-field check: the 16-bit value at offset 4 of "WordDocument".
uint16_t type_from_version_field(FIPROBE* storage, uint16_t current) {
    Child word(storage, IOOPEN_CHILD_STREAM, "WordDocument");
    FIPROBE* p = word.probe();
    if (!p) return current;
    magpie::detail::seek_to(p, 4);
    // A missing byte reads as 0xFF, so a short stream gives 0xFF00 or more.
    const uint16_t b0 = low_byte_or_ff(FIProbeGetByte(p));
    const uint16_t b1 = low_byte_or_ff(FIProbeGetByte(p));
    const uint32_t w = b0 | (uint32_t{b1} << 8);
    if (w >= 0x6000) return kWord2003;
    if (w >= 0x4000) return kWord2002;
    if (w >= 0x2000) return kWordBinary;
    return kWord97;
}

uint16_t type_from_application_name(FIPROBE* storage, FIPROBE* p, uint32_t at, uint16_t current) {
    magpie::detail::seek_to(p, at);
    const uint16_t c[3] = {FIProbeGetByte(p), FIProbeGetByte(p), FIProbeGetByte(p)};
    for (const NamedVersion& v : kNamedVersions)
        if (c[0] == static_cast<uint8_t>(v.text[0]) && c[1] == static_cast<uint8_t>(v.text[1]) &&
            c[2] == static_cast<uint8_t>(v.text[2]))
            return v.type_id;
    if (c[0] == 'f' && c[1] == 'o' && c[2] == 'r') {
        FIProbeSkip(kFromVersionToYear, p);
        const uint16_t d1 = FIProbeGetByte(p);
        const uint16_t d2 = FIProbeGetByte(p);
        return d1 == '9' && d2 == '5' ? kWord95 : current;
    }
    return type_from_version_field(storage, current);
}

uint16_t summary_path(FIPROBE* storage, FIPROBE* p) {
    uint32_t mark = 0;
    if (FIProbeGetDWordLE(p, &mark) != 0) return kWord97;
    if (mark != kPropertySetMark) return kWordBinary;
    uint32_t section = 0, count = 0;
    if (!dword_le_at(p, kFirstSectionAt, section) || !dword_le_at(p, section + 4, count)) return kWord97;
    if (count == 0) return kWordBinary;

    uint16_t r = kWordBinary;
    const uint32_t pairs = std::min(count, kMaxPairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        uint32_t id = 0, offset = 0;
        if (!dword_le_at(p, section + 8 + 8 * i, id) || FIProbeGetDWordLE(p, &offset) != 0) return kWord97;
        if (id == kApplicationName) r = type_from_application_name(storage, p, section + offset + kNameVersionAt, r);
    }
    return r;
}

uint16_t document_path(FIPROBE* p) {
    const int32_t magic = FIProbeGetWordLE(p);
    const int32_t version = FIProbeGetWordLE(p);
    if (magic < 0 || version < 0) return kWordBinary;
    return version >= 101 && version <= 105 ? kEarlyWord : kWordBinary;
}

}  // namespace

uint16_t FIVerifyWordBinary(FIPROBE* probe) {
    if (!magpie::detail::is_storage(probe)) return kWordBinary;
    if (Child summary(probe, IOOPEN_CHILD_STREAM, "\x05" "SummaryInformation"); summary) {
        FIPROBE* p = summary.probe();
        return p ? summary_path(probe, p) : kWordBinary;
    }
    if (Child word(probe, IOOPEN_CHILD_STREAM, "WordDocument"); word) {
        FIPROBE* p = word.probe();
        return p ? document_path(p) : kWordBinary;
    }
    if (!Child(probe, IOOPEN_CHILD_STREAM, "EncryptedPackage")) return kWordBinary;
    return FIIsRightsManagedStorage(probe) ? kRightsManagedDocument : kEncryptedDocument;
}
