// PDF headers that do not stand at offset 0.
//
// Files at offset 0 or after a 128-byte prefix are taken by signature
// records; this verifier looks for "%PDF-1." and a version digit within the
// first 2127 bytes, as producers that put a mail header, a print-job header
// or a byte-order mark before the document write them. Ten more bytes must
// follow the header, so a file that is nothing but a header is not taken.
#include <algorithm>
#include <cstring>

#include "verify/text/verifiers.h"

namespace {

constexpr uint16_t kPdf = 1557;
constexpr int64_t kSearchLength = 2127;
constexpr char kHeaderTail[] = "PDF-1.";  // after the '%'
constexpr int kBytesAfterVersion = 10;

}  // namespace

uint16_t FIVerifyPDF(FIPROBE* probe) {
    if (!probe) return 0;
    // The first positioning reuses the window when it can; the second makes
    // sure the stream itself is there.
    FIProbeSetPosition32(probe, 0);
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;

    const uint16_t b0 = FIProbeGetByte(probe);
    const uint16_t b1 = FIProbeGetByte(probe);
    const uint16_t b2 = FIProbeGetByte(probe);
    if (b0 == kProbeEnd || b1 == kProbeEnd || b2 == kProbeEnd) return 0;
    int64_t counter = 3;
    if (!(b0 == 0xEF && b1 == 0xBB && b2 == 0xBF)) {
        if (!FIProbeSetPosition32(probe, 0)) return 0;
        counter = 0;
    }

    while (counter < kSearchLength) {
        // Up to the next '%' in the window, within the search.
        uint32_t available = 0;
        const uint8_t* const from = FIProbePeek(probe, &available);
        if (available == 0) return 0;
        const auto span = static_cast<uint32_t>(std::min<int64_t>(available, kSearchLength - counter));
        const auto* const percent = static_cast<const uint8_t*>(std::memchr(from, '%', span));
        const uint32_t taken = percent ? static_cast<uint32_t>(percent - from) + 1 : span;
        FIProbeConsume(probe, taken);
        counter += taken;
        if (!percent) continue;
        uint16_t c;
        bool match = true;
        for (size_t i = 0; i < std::strlen(kHeaderTail); ++i) {
            c = FIProbeGetByte(probe);
            if (c == kProbeEnd) return 0;
            if (c != static_cast<uint8_t>(kHeaderTail[i])) {
                match = false;
                break;
            }
        }
        if (!match) {
            // Go on right after the '%': it may have been "%%PDF-1.".
            if (FIProbeSeek(probe, counter, 0) != 0) return 0;
            continue;
        }
        c = FIProbeGetByte(probe);
        if (c < '0' || c > '9') return 0;
        if (FIProbeSkip(kBytesAfterVersion, probe) != 0) return 0;
        return kPdf;
    }
    return 0;
}
