// XML root capture: the default namespace declared near the start of an XML
// document, or "aid" when an aid processing instruction comes first. The
// scan reads bytes, so UTF-16 documents capture nothing.
#include <cstring>
#include <initializer_list>

#include "engine/interpreter.h"
#include "engine/probe.h"

namespace {

constexpr int kByteBudget = 1024;  // counting the five bytes of "<?xml"
constexpr int kMaxToken = 255;
constexpr uint16_t kNothing = 0xFFFE;

bool is_name_char(uint16_t c) {
    return c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

// Reads the quoted value after "xmlns=" into the buffer.
void capture_value(FIPROBE* probe, uint16_t* root) {
    const uint16_t quote = FIProbeGetByte(probe);
    if (quote != '"' && quote != '\'') return;
    uint16_t value[256];
    int n = 0;
    while (true) {
        const uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd) return;
        if (c == quote) break;
        if (n == 255) return;  // longer than 255 bytes: no capture
        value[n++] = c;
    }
    std::memcpy(root, value, n * sizeof(uint16_t));
    root[n] = 0;
}

}  // namespace

void FICaptureRootName(FIPROBE* probe, uint16_t* root) {
    root[0] = kNothing;
    if (!FIProbeSetPosition32(probe, 0)) return;
    const uint16_t b0 = FIProbeGetByte(probe), b1 = FIProbeGetByte(probe), b2 = FIProbeGetByte(probe);
    if (b0 == kProbeEnd || b1 == kProbeEnd || b2 == kProbeEnd) return;
    if (!(b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) && !FIProbeSetPosition32(probe, 0)) return;
    for (const char expected : {'<', '?', 'x', 'm', 'l'})
        if (FIProbeGetByte(probe) != static_cast<uint8_t>(expected)) return;

    char token[kMaxToken];
    int length = 0;
    for (int spent = 5; spent < kByteBudget; ++spent) {
        const uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd) return;
        if (is_name_char(c)) {
            if (length == kMaxToken) length = 0;
            token[length++] = static_cast<char>(c);
        } else if (c == '=' && length > 0) {
            if (length == 5 && std::memcmp(token, "xmlns", 5) == 0) {
                capture_value(probe, root);
                return;
            }
            length = 0;
        } else if (c == '?' && length == 0) {
            // A processing instruction; its first three bytes are not counted.
            const uint16_t a = FIProbeGetByte(probe), i = FIProbeGetByte(probe), d = FIProbeGetByte(probe);
            if (a == 'a' && i == 'i' && d == 'd') {
                root[0] = 'a', root[1] = 'i', root[2] = 'd', root[3] = 0;
                return;
            }
            length = 0;
        } else {
            length = 0;
        }
    }
}
