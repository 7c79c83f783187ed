// PDF headers that do not stand at offset 0.
//
// Files at offset 0 or after a 128-byte prefix are taken by signature
// records; this verifier looks for "%PDF-1." and a version digit within the
// first 2127 bytes, as producers that put a mail header, a print-job header
// or a byte-order mark before the document write them. Ten more bytes must
// follow the header, so a file that is nothing but a header is not taken.
//
// The table's record without tests also takes a PDF whose header line is
// damaged (a dash or the version missing, a character replaced) when its
// end still holds the cross-reference pointer and the end-of-file marker:
// such a file is a damaged PDF, not text.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "verify/text/verifiers.h"

namespace {

constexpr uint16_t kPdf = 1557;
constexpr int64_t kSearchLength = 2127;
constexpr char kHeaderTail[] = "PDF-1.";  // after the '%'
constexpr int kBytesAfterVersion = 10;

constexpr std::string_view kHeader = "%PDF-";
// A damaged header keeps at least this many of the five header bytes in
// place, or a '%' and "PDF" among its first bytes.
constexpr int kHeaderBytesKept = 4;
constexpr size_t kHeaderSpan = 8;
// Writers and truncating tools leave a little after "%%EOF" (line ends,
// padding, a second update's tail); the trailer is looked for in the last
// kilobyte.
constexpr int64_t kTrailerSpan = 1024;

bool resembles_header(std::string_view head) {
    int kept = 0;
    for (size_t i = 0; i < kHeader.size() && i < head.size(); ++i) kept += head[i] == kHeader[i];
    if (kept >= kHeaderBytesKept) return true;
    return !head.empty() && head[0] == '%' && head.substr(0, kHeaderSpan).find("PDF") != std::string_view::npos;
}

// "startxref", a byte offset on the next line, then "%%EOF".
bool has_trailer(std::string_view tail) {
    const size_t at = tail.rfind("startxref");
    if (at == std::string_view::npos) return false;
    size_t i = at + 9;
    while (i < tail.size() && (tail[i] == '\r' || tail[i] == '\n' || tail[i] == ' ')) ++i;
    const size_t digits = i;
    while (i < tail.size() && tail[i] >= '0' && tail[i] <= '9') ++i;
    if (i == digits) return false;
    return tail.find("%%EOF", i) != std::string_view::npos;
}

// Up to n bytes from offset on, as the probe delivers them.
size_t read_span(FIPROBE* probe, int64_t offset, char* out, size_t n) {
    if (FIProbeSeek(probe, offset, 0) != 0) return 0;
    size_t got = 0;
    for (uint16_t c; got < n && (c = FIProbeGetByte(probe)) != kProbeEnd; ++got) out[got] = static_cast<char>(c);
    return got;
}

uint16_t damaged_pdf(FIPROBE* probe) {
    char head[kHeaderSpan];
    if (!resembles_header({head, read_span(probe, 0, head, sizeof head)})) return 0;
    if (FIProbeSeek(probe, 0, 2) != 0) return 0;
    const int64_t size = FIProbeTell(probe);
    const int64_t from = std::max<int64_t>(0, size - kTrailerSpan);
    char tail[kTrailerSpan];
    if (!has_trailer({tail, read_span(probe, from, tail, sizeof tail)})) return 0;
    probe->damaged = true;
    return kPdf;
}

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

uint16_t FIVerifyPDFCandidate(FIPROBE* probe) {
    if (!probe) return 0;
    if (const uint16_t t = FIVerifyPDF(probe)) return t;
    return damaged_pdf(probe);
}
