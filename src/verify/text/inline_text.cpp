// In-line verifiers for formats that are text or open with a text header.
//
// They read byte by byte through the probe. Where a test works on
// characters, a character is the low 8 bits of the getter's value: the end
// of the data then reads as 0xFF, which no test accepts. Every scan has a
// bound of its own, noted where it is set.
#include "verify/text/inline_text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "verify/binary/text_coded.h"
#include "verify/text/probe_text.h"
#include "verify/text/verifiers.h"

namespace {

using magpie::detail::is_digit;
using magpie::detail::is_white;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

inline uint8_t next_char(FIPROBE* probe) { return static_cast<uint8_t>(FIProbeGetByte(probe) & 0xFF); }

// Letters compared in either case: bit 0x20 cleared on both sides.
inline bool same_letter(uint8_t c, char letter) { return (c & 0xDF) == (static_cast<uint8_t>(letter) & 0xDF); }

bool extension_begins(const char* extension, const char* prefix) {
    return extension && std::strncmp(extension, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

uint16_t FIVerifyMailMessage(FIPROBE* probe, const char* extension) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    std::unique_ptr<char, FreeDeleter> line(static_cast<char*>(std::malloc(magpie::detail::kMailLineBufferSize)));
    if (!line) return 0;
    return FIVerifyMail(probe, extension, 0, line.get(), 0);
}

uint16_t FIVerifyEscapeHeader(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    if (next_char(probe) != 0x1B || next_char(probe) != '[') return 0;
    uint8_t c = next_char(probe);
    while (c == '0') c = next_char(probe);
    if (c != '1' || next_char(probe) != '$' || next_char(probe) != 'K') return 0;
    return 1019;
}

uint16_t FIVerifyMarkerSequence(FIPROBE* probe, uint16_t candidate) {
    constexpr int kScan = 100;
    if (FIProbeSeek(probe, candidate == 1021 ? 120 : 118, 0) != 0) return 0;
    int state = 0;
    for (int i = 0; i < kScan; ++i) {
        const uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd) return 0;
        switch (state) {
            case 0: if (c == '|') state = 1; break;
            case 1: state = c == 'N' ? 2 : 0; break;
            case 2: if (c == '@') state = 3; break;
            case 3: if (c == '|') state = 4; break;
            case 4: state = c == 'O' ? 5 : 3; break;
            default: break;
        }
    }
    return state == 5 ? candidate : 0;
}

uint16_t FIVerifyAmiProEncrypted(FIPROBE* probe) {
    // The probe stands after "[encrypt]" CR LF. An encrypted document holds
    // one more text line, then its scrambled content: mostly high bytes.
    constexpr int kScan = 256;
    constexpr int kHighBytes = 100;
    int examined = 0;
    int high = 0;
    for (;;) {
        const uint16_t c = FIProbeGetByte(probe);
        if (c > 0x7F) return 0;
        if (c == '\r') break;
        if (++examined == kScan) return 0;
    }
    if (FIProbeGetByte(probe) != '\n') return 0;
    while (examined < kScan) {
        const uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd) break;
        if (c > 0x7F) ++high;
        ++examined;
    }
    return high >= kHighBytes ? 1057 : 0;
}

uint16_t FIVerifyMIF(FIPROBE* probe) {
    // The probe stands after "<MIFFile"; the version follows ("3.00" and
    // so on), a Japanese edition says "Jp" somewhere before the '>'.
    static constexpr uint16_t kByVersion[2][4] = {{1129, 1130, 1131, 1166}, {1135, 1136, 1137, 1167}};
    bool japanese = false;
    uint16_t c = FIProbeGetByte(probe);
    for (;;) {
        // No version digit and no end of the header before the data ended.
        if (c == kProbeEnd) return 1168;
        const auto ch = static_cast<uint8_t>(c);
        if (ch == '\n' || ch == '\r' || ch == '#' || ch == '>') return 1168;
        if (ch == 'J' || ch == 'j') {
            c = FIProbeGetByte(probe);
            if (same_letter(static_cast<uint8_t>(c & 0xFF), 'P')) japanese = true;
            continue;  // that character is examined in turn
        }
        if (ch >= '3' && ch <= '6') {
            FIProbeGetByte(probe);
            return kByVersion[japanese ? 1 : 0][ch - '3'];
        }
        c = FIProbeGetByte(probe);
    }
}

uint16_t FIVerifyCANDatabase(FIPROBE* probe) {
    // Only what the window already holds is searched.
    if (probe->remaining <= 0) return 0;
    const uint8_t* begin = probe->cursor;
    const uint8_t* end = begin + probe->remaining;
    if (const void* zero = std::memchr(begin, 0, static_cast<size_t>(end - begin))) end = static_cast<const uint8_t*>(zero);
    const size_t size = static_cast<size_t>(end - begin);
    int found = 0;
    for (const char* keyword : {"BS_", "BU_", "BO_"})
        if (memmem(begin, size, keyword, 3)) ++found;
    return found >= 2 ? 1240 : 0;
}

// <?xpacket begin="EF BB BF" id="W5M0MpCehiHzreSzNTczkc9d"?>: the id stands at
// offset 26 when the begin attribute holds its UTF-8 mark, as the packet
// format asks, but writers also leave the attribute empty (begin=''),
// which moves the id to offset 23.
uint16_t FIVerifyXMPPacket(FIPROBE* probe) {
    static constexpr std::string_view kId = "W5M0MpCehiHzreSzNTczkc9d";
    static constexpr std::string_view kOpen = "<?xpacket begin=";
    constexpr size_t kHead = 26 + kId.size();
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    char head[kHead];
    size_t n = 0;
    for (uint16_t c; n < kHead && (c = FIProbeGetByte(probe)) != kProbeEnd; ++n) head[n] = static_cast<char>(c);
    const std::string_view text(head, n);
    if (text.size() == kHead && text.substr(26) == kId) return 1320;
    if (text.substr(0, kOpen.size()) != kOpen) return 0;
    // The empty attribute in either quote, then the id attribute.
    std::string_view rest = text.substr(kOpen.size());
    if (rest.size() < 2 || (rest[0] != '\'' && rest[0] != '"') || rest[1] != rest[0]) return 0;
    rest.remove_prefix(2);
    if (rest.substr(0, 4) != " id=" || rest.size() < 5 || (rest[4] != '\'' && rest[4] != '"')) return 0;
    return rest.substr(5, kId.size()) == kId ? 1320 : 0;
}

uint16_t FIVerifySessionLog(FIPROBE* probe) {
    constexpr int kScan = 256;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    if (!FIProbeSetPosition32(probe, 16)) return 0;
    // "Session Start (account:buddy): Mon Jan 01 10:00:00 2007"
    int read = 0;
    uint16_t c;
    for (;;) {
        if (read == kScan) return 0;
        c = FIProbeGetByte(probe);
        ++read;
        if (c == kProbeEnd || c == '\n' || c == '\r') return 0;
        if (c == ')') break;
    }
    if (FIProbeGetByte(probe) != ':') return 0;
    ++read;
    do {
        c = FIProbeGetByte(probe);
        ++read;
    } while (c == ' ' && read < kScan);
    const uint16_t d = FIProbeGetByte(probe);
    const uint16_t e = FIProbeGetByte(probe);
    for (const char* day : kDays)
        if (c == static_cast<uint8_t>(day[0]) && d == static_cast<uint8_t>(day[1]) && e == static_cast<uint8_t>(day[2]))
            return 1341;
    return 0;
}

uint16_t FIVerifyDIF(FIPROBE* probe) {
    constexpr int kLines = 20;
    constexpr int kLineLength = 79;
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    bool table = false, vectors = false, tuples = false, data = false;
    char line[kLineLength + 1];
    for (int lines = 0; lines < kLines; ++lines) {
        // A line that ends at a NUL or at the end of the data is not looked at.
        if (!FIReadTextLine(line, kLineLength + 1, probe)) break;
        if (std::strncmp(line, "TABLE", 5) == 0) table = true;
        if (std::strncmp(line, "VECTORS", 7) == 0) vectors = true;
        if (std::strncmp(line, "TUPLES", 6) == 0) tuples = true;
        if (std::strncmp(line, "DATA", 4) == 0) data = true;
    }
    return table && vectors && tuples && data ? 1472 : 0;
}

uint16_t FIVerifyIGES(FIPROBE* probe) {
    // Column 73 holds the section letter, columns 74 to 80 the card's
    // sequence number within its section.
    constexpr int kSectionColumn = 72;
    std::unique_ptr<uint8_t, FreeDeleter> card(static_cast<uint8_t*>(std::malloc(80)));
    if (!card) return 0;
    HIOFILE h = probe->handle;
    if (h->seek(h, 0, 0) != 0) return 0;
    uint32_t sequence = 0;
    if (!FIProbeReadCard(probe, card.get(), &sequence)) return 0;
    if (card.get()[kSectionColumn] == 'S') {
        // The start section numbers its cards 1, 2, 3, ...
        uint32_t previous = 0;
        while (sequence == previous + 1) {
            previous = sequence;
            if (!FIProbeReadCard(probe, card.get(), &sequence)) return 1569;  // the file ends in it
            if (card.get()[kSectionColumn] != 'S') break;
        }
    }
    return card.get()[kSectionColumn] == 'G' && sequence == 1 ? 1569 : 0;
}

uint16_t FIVerifyPostScript(FIPROBE* probe, const char* extension) {
    constexpr int kLines = 10;
    constexpr int kLineLimit = 256;
    constexpr int kMaxBlanks = 4;
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    uint8_t c = next_char(probe);
    if (c == 0) {
        // A 128-byte binary header stands before the text.
        if (FIProbeSeek(probe, 128, 0) != 0) return 0;
        c = next_char(probe);
    }
    for (int lines = 0; lines < kLines; ++lines) {
        int k = 0;
        auto next = [&] {
            ++k;
            return next_char(probe);
        };
        for (int blanks = 0; blanks < kMaxBlanks && (c == ' ' || c == '\t'); ++blanks) c = next();
        uint8_t last = c;
        if (c == 0x1B) {
            // A print-job language escape: ESC %-12345X.
            if (next() != '%' || next() != '-') return 0;
            last = '-';
        } else if (c == '%') {
            const uint8_t d = next();
            last = d;
            if (d == '!') {
                const uint8_t e = next();
                const uint8_t f = next();
                if (same_letter(e, 'P') && same_letter(f, 'S')) return 1580;
                if (extension_begins(extension, "PS")) return 1580;
                last = f;
            } else if (d == 'P' || d == 'p') {
                const uint8_t e = next();
                if (same_letter(e, 'S')) return 1580;
                last = e;
            }
        } else if (c == '@') {
            if (!same_letter(next(), 'P') || !same_letter(next(), 'J') || !same_letter(next(), 'L')) return 0;
            last = 'L';
        } else if (c == 0xC5) {
            // The binary header of EPS files: C5 D0 D3 C6.
            const uint8_t b1 = next();
            const uint8_t b2 = next();
            const uint8_t b3 = next();
            if (b1 == 0xD0 && b2 == 0xD3 && b3 == 0xC6) return 1580;
            last = b3;
        } else {
            return 0;
        }
        if (last != '\r' && last != '\n') {
            while (k < kLineLimit)
                if (next() == '\n') break;
        }
        if (k >= kLineLimit - 1) return 0;
        c = next_char(probe);
        if (c == '\n' || c == '\r') c = next_char(probe);
    }
    return 0;
}

uint16_t FIVerifyPortableMap(FIPROBE* probe) {
    constexpr int kCommentLimit = 250;
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    if (next_char(probe) != 'P') return 0;
    const uint8_t kind = next_char(probe);
    if (kind < '1' || kind > '7') return 0;
    uint8_t c = next_char(probe);
    if (!is_white(c)) return 0;
    while (is_white(c)) c = next_char(probe);
    while (c == '#') {
        int read = 0;
        while (next_char(probe) != '\n')
            if (++read >= kCommentLimit) return 0;
        c = next_char(probe);
    }
    while (is_digit(c)) c = next_char(probe);
    if (is_white(c)) {
        while (is_white(c)) c = next_char(probe);
    } else {
        // An arbitrary map names its fields: "WIDTH 227".
        if (c != 'W' && kind != '7') return 0;
        while (c == 'W' || c == 'I' || c == 'D' || c == 'T' || c == 'H') c = next_char(probe);
    }
    while (is_digit(c)) c = next_char(probe);
    if (!is_white(c)) return 0;
    switch (kind) {
        case '1': case '4': return 1588;
        case '2': case '5': return 1589;
        case '3': case '6': return 1590;
        default: return 1657;
    }
}

uint16_t FIVerifyDWF(FIPROBE* probe) {
    // "(DWF V06.00)": major versions from 6 on are a later generation.
    if (FIProbeSeek(probe, 6, 0) != 0) return 0;
    uint16_t version = 0;
    for (int i = 0; i < 5; ++i) {
        const uint8_t c = next_char(probe);
        if (c == '.') break;
        version = static_cast<uint16_t>(version * 10 + (c - '0'));
    }
    return version < 6 ? 1644 : 2234;
}

uint16_t FIVerifySVGText(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    uint8_t b[12];
    for (auto& byte : b) byte = next_char(probe);
    int start = 0, step = 1;
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        start = 3;
    } else if (b[0] == 0xFF && b[1] == 0xFE) {
        start = 2, step = 2;  // UTF-16 little-endian: the low byte comes first
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
        start = 3, step = 2;  // big-endian: the low byte is the second
    }
    for (int i = 0; i < 4; ++i)
        if (b[start + i * step] != static_cast<uint8_t>("<svg"[i])) return 0;
    return 2233;
}

uint16_t FIVerifySGMLMarker(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    uint16_t c;
    do {
        c = FIProbeGetByte(probe);
        if (c == kProbeEnd) return 0;
    } while (c != 'S');
    for (const char* p = "TART UKJENT"; *p; ++p)
        if (FIProbeGetByte(probe) != static_cast<uint8_t>(*p)) return 0;
    return 2279;
}
