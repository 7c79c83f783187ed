// Fonts in the sfnt layout (TrueType and OpenType, and their collections).
//
// A four-byte version says little, so the table directory must name the
// tables without which no font renders: "head", "hhea" and "name". A
// directory sorted by tag, as the format asks for, lists them in that order;
// other tables may stand around and between them.
#include <string_view>

#include "verify/binary/probe_reading.h"
#include "verify/binary/verifiers.h"

using magpie::detail::binary::tell32;

namespace {

constexpr std::string_view kWantedTags[] = {"head", "hhea", "name"};
constexpr uint32_t kTableCountOffset = 4;
constexpr uint32_t kFirstRecordOffset = 12;  // after search range, entry selector, range shift
constexpr uint32_t kRecordSize = 16;         // tag, checksum, offset, length

}  // namespace

int32_t FICheckSfntTables(FIPROBE* p, uint32_t base) {
    if (!FIProbeSetPosition32(p, base + kTableCountOffset)) return 0;
    const int32_t word = FIProbeGetWordBE(p);
    const uint32_t count = word < 0 ? 0xFFFF : static_cast<uint32_t>(word);
    if (!FIProbeSetPosition32(p, base + kFirstRecordOffset)) return 0;
    if (count == 0) return 0;

    size_t wanted = 0;
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t record = tell32(p);
        const std::string_view tag = kWantedTags[wanted];
        size_t matched = 0;
        uint16_t b = 0;
        while (matched < tag.size()) {
            b = FIProbeGetByte(p);
            if (b != static_cast<uint8_t>(tag[matched])) break;
            ++matched;
        }
        if (matched == tag.size() && ++wanted == std::size(kWantedTags)) return 1;
        // Records lie at increasing offsets: once one starts past the end of
        // the data, none of the later ones can match either.
        if (matched == 0 && b == kProbeEnd) return 0;
        if (!FIProbeSetPosition32(p, record + kRecordSize)) return 0;
    }
    return 0;
}
