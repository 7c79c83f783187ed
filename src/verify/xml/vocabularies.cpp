// XML vocabularies told by their first markup.
//
// The prolog sniffer reads the start of the stream as 8-bit text or UTF-16
// of either byte order, steps over whitespace, the XML declaration,
// comments and processing instructions, and looks at the first thing that
// decides: a DOCTYPE name (wml, html, svg), a root element name (xliff,
// xfdf, tmx), a playlist's "?wpl" instruction, or the "mso-application"
// instruction Word and Excel write at the top of their 2003 XML files and
// of their single-file packages. It reads in small chunks and never past
// the one that crosses byte 512. A declared XML document that none of this
// decides goes to the element scanner, which reads the first elements with
// the XML reader.
#include <cstdint>

#include "host/xml_pass.h"
#include "verify/xml/verifiers.h"

namespace {

using magpie::detail::XmlPass;

constexpr uint16_t kXml = 1150;
constexpr uint16_t kWml = 1151;
constexpr uint16_t kXfdf = 1176;
constexpr uint16_t kHtmlDoctype = 1182;
constexpr uint16_t kXliff = 1234;
constexpr uint16_t kWordXml = 1307;
constexpr uint16_t kWordPackage = 1308;
constexpr uint16_t kMessengerLog = 1343;
constexpr uint16_t kExcelXml = 1467;
constexpr uint16_t kExcelPackage = 1487;
constexpr uint16_t kPlaylist = 1825;
constexpr uint16_t kSvg = 2233;

constexpr int64_t kSniffLimit = 512;  // bytes
constexpr int kMaxUnits = 256;

// How units are read: one byte, or two in either order.
enum class Mode { kNone, k8Bit, k8BitNoDeclaration, kUtf16BE, kUtf16LE };

enum class State { kMarkup = 1, kAfterLt, kSkipTo, kDoctypeName, kMsoApplication, kDone, kAfterMso };

bool is_space(uint16_t u) { return u == 9 || u == 10 || u == 13 || u == 32; }

struct Sniffer {
    FIPROBE* probe = nullptr;
    Mode mode = Mode::kNone;
    int64_t position = 0;  // stream bytes consumed, a byte-order mark included
    int chunk = 2;         // bytes of unit buffer to fill next (two per unit)
    uint16_t units[kMaxUnits] = {};
    int count = 0;         // units in the buffer
    State state = State::kMarkup;
    const char* pattern = "";
    uint16_t name[kMaxUnits] = {};  // DOCTYPE separator, then the name in lower case
    int name_length = 0;
    bool declaration = false;
    bool wml = false, html = false, svg = false;
    uint16_t result = 0;
    bool failed = false;  // a repositioning failed: the answer is 0

    bool wide() const { return mode == Mode::kUtf16BE || mode == Mode::kUtf16LE; }
    int unit_bytes() const { return wide() ? 2 : 1; }

    // One unit; the end of data leaves the end value's low byte, which no
    // pattern holds.
    uint16_t read_unit() {
        const uint16_t b1 = FIProbeGetByte(probe);
        if (!wide()) return b1 & 0xFF;
        const uint16_t b2 = FIProbeGetByte(probe);
        if (mode == Mode::kUtf16BE) return static_cast<uint16_t>(((b1 & 0xFF) << 8) | (b2 & 0xFF));
        return static_cast<uint16_t>(((b2 & 0xFF) << 8) | (b1 & 0xFF));
    }

    void read_chunk() {
        count = chunk / 2;
        for (int i = 0; i < count; ++i) units[i] = read_unit();
        position += static_cast<int64_t>(count) * unit_bytes();
    }

    // Puts the stream back to the start of unit `index` of the current
    // chunk: only the units before it count as consumed.
    void rewind_to_unit(int index) { move_to(position - static_cast<int64_t>(count - index) * unit_bytes()); }

    void move_to(int64_t target) {
        position = target;
        if (FIProbeSeek(probe, target, 0) != 0) failed = true;
    }

    bool units_are(int at, const char* text) const {
        for (int i = 0; text[i]; ++i)
            if (at + i >= count || units[at + i] != static_cast<uint8_t>(text[i])) return false;
        return true;
    }

    void skip_to(const char* p, int next_chunk) {
        pattern = p;
        chunk = next_chunk;
        state = State::kSkipTo;
    }

    void step();
    void after_lt();
    void skip_to_pattern();
    void doctype_name();
    void mso_application();
    void after_mso();
};

bool detect_mode(Sniffer& s) {
    FIPROBE* probe = s.probe;
    if (FIProbeSeek(probe, 0, 0) != 0) return false;
    uint16_t b[4];
    for (auto& x : b) x = FIProbeGetByte(probe);
    if (FIProbeSeek(probe, 0, 0) != 0) return false;

    int64_t mark = 0;
    if (b[0] == 0x00) {
        if (b[1] == 0x3C && b[2] == 0x00 && b[3] == 0x3F) s.mode = Mode::kUtf16BE;
        else return false;  // 00 00 (a 32-bit encoding) or anything else
    } else if (b[0] == 0x3C) {
        if (b[1] == 0x00) {
            if (b[2] == 0x3F && b[3] == 0x00) s.mode = Mode::kUtf16LE;
            else return false;
        } else {
            s.mode = b[1] == 0x3F && b[2] == 0x78 && b[3] == 0x6D ? Mode::k8Bit : Mode::k8BitNoDeclaration;
        }
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
        s.mode = Mode::kUtf16BE, mark = 2;
    } else if (b[0] == 0xFF && b[1] == 0xFE) {
        s.mode = Mode::kUtf16LE, mark = 2;
    } else if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        s.mode = Mode::k8Bit, mark = 3;
    } else {
        s.mode = Mode::k8BitNoDeclaration;
    }
    if (mark) {
        if (FIProbeSeek(probe, mark, 0) != 0) return false;
        s.position = mark;
    }
    return true;
}

void Sniffer::step() {
    switch (state) {
        case State::kMarkup: {
            const uint16_t u = units[0];
            if (u == '<') {
                state = State::kAfterLt;
                chunk = 32;
            } else if (!is_space(u)) {
                state = State::kDone;  // text, or a unit outside ASCII
            }
            break;
        }
        case State::kAfterLt: after_lt(); break;
        case State::kSkipTo: skip_to_pattern(); break;
        case State::kDoctypeName: doctype_name(); break;
        case State::kMsoApplication: mso_application(); break;
        case State::kAfterMso: after_mso(); break;
        case State::kDone: break;
    }
}

// The 16 units after a '<'.
void Sniffer::after_lt() {
    if (units_are(0, "?xml ver")) {
        if (mode == Mode::k8BitNoDeclaration) {
            // A declaration that is not where a document starts.
            declaration = false;
            state = State::kDone;
            return;
        }
        rewind_to_unit(8);
        declaration = true;
        skip_to(">", 20);
    } else if (units_are(0, "!DOCTYPE")) {
        rewind_to_unit(8);
        name_length = 0;
        state = State::kDoctypeName;
        chunk = 2;
    } else if (units_are(0, "!--")) {
        rewind_to_unit(3);
        skip_to("-->", 20);
    } else if (units_are(0, "?mso-application")) {
        state = State::kMsoApplication;
        chunk = 50;
    } else if (units_are(0, "xliff")) {
        result = kXliff;
    } else if (units_are(0, "xfdf")) {
        result = kXfdf;
    } else if (units_are(0, "?wpl")) {
        result = kPlaylist;
    } else if (units_are(0, "tmx") && (is_space(units[3]) || units[3] == '>')) {
        // A translation memory: XML, though its header and body elements
        // would make the markup sniffer call it HTML.
        result = kXml;
    } else if (units[0] == '?') {
        rewind_to_unit(1);
        skip_to("?>", 20);
    } else {
        state = State::kDone;
    }
    if (result) state = State::kDone;
}

// Looks for the pattern in the chunk; a candidate cut by the chunk's end is
// read again at the start of the next chunk.
void Sniffer::skip_to_pattern() {
    const uint16_t first = static_cast<uint8_t>(pattern[0]);
    int length = 0;
    while (pattern[length]) ++length;
    for (int i = 0; i < count; ++i) {
        if (units[i] != first) continue;
        if (i + length > count) {
            rewind_to_unit(i);
            return;
        }
        if (units_are(i, pattern)) {
            rewind_to_unit(i + length);
            state = State::kMarkup;
            chunk = 2;
            return;
        }
    }
}

// One unit of the DOCTYPE name; its first letters decide.
void Sniffer::doctype_name() {
    const uint16_t u = units[0];
    if (name_length == 0) {
        if (!is_space(u)) {
            declaration = false;
            state = State::kDone;
            return;
        }
        name[name_length++] = u;
        return;
    }
    if (u == 9 || u == 10 || u == 13 || u == 32 || u == '>' || u == '[') {
        auto begins = [&](const char* text) {
            for (int i = 0; text[i]; ++i)
                if (1 + i >= name_length || name[1 + i] != static_cast<uint8_t>(text[i])) return false;
            return true;
        };
        wml = begins("wml");
        html = begins("html");
        svg = begins("svg");
        state = State::kDone;
        return;
    }
    if (name_length == kMaxUnits) {
        state = State::kDone;
        return;
    }
    const uint16_t low = u & 0xFF;
    name[name_length++] = low >= 'A' && low <= 'Z' ? static_cast<uint16_t>(u + ('a' - 'A')) : u;
}

// The 25 units after "?mso-application": progid="Word.Document" or
// progid="Excel.Sheet".
void Sniffer::mso_application() {
    int i = 0;
    while (i < count) {
        const uint16_t u = units[i];
        if (is_space(u)) {
            ++i;
            continue;
        }
        if (u == '>') break;
        if (i + 8 <= count && units_are(i, "progid=\"")) {
            const int rest = count - (i + 8);
            if (rest >= 13 && units_are(i + 8, "Word.Document")) result = kWordXml;
            else if (rest >= 11 && units_are(i + 8, "Excel.Sheet")) result = kExcelXml;
            break;
        }
        while (i < count && !is_space(units[i])) ++i;
    }
    if (result) {
        state = State::kAfterMso;  // the next 25 units may open a package
        return;
    }
    rewind_to_unit(0);
    skip_to(">", 50);
}

// After a Word or Excel instruction: a prefixed "package" element makes the
// file a single-file package (<pkg:package ...>).
void Sniffer::after_mso() {
    for (int i = 0; i < count; ++i) {
        if (units[i] == '>') break;
        if (units[i] != ':') continue;
        if (i + 9 <= count && units_are(i + 1, "package ")) result = result == kWordXml ? kWordPackage : kExcelPackage;
        break;
    }
    state = State::kDone;
}

}  // namespace

uint16_t FIScanXMLElements(FIPROBE* probe) {
    enum : uint32_t { kLog = 101, kMessage = 102, kSvgRoot = 104, kWordDocument = 200 };
    static constexpr UTXMLTAGMAP kLogTags[] = {{kLog, "Log"}, {kMessage, "Message"}};
    static constexpr UTXMLTAGMAP kSvgTags[] = {{kSvgRoot, "svg"}};
    static constexpr UTXMLTAGMAP kWordTags[] = {{kWordDocument, "wordDocument"}};
    constexpr int kMaxPlainTags = 10;

    XmlPass pass(probe->handle);
    if (!pass) return kXml;
    pass.set_option(0x2001, 1);
    if (!pass.add_map("", 100, kLogTags) || !pass.add_map("http://www.w3.org/2000/svg", 103, kSvgTags) ||
        !pass.add_map("http://schemas.microsoft.com/office/word/2003/wordml", 201, kWordTags))
        return kXml;

    uint16_t result = kXml;
    UTXMLTAGINFO tag{};
    for (int plain = 0; result == kXml && plain < kMaxPlainTags;) {
        const int16_t r = pass.next(&tag);
        if (r < 0) {
            if (r != UTXML_END) result = 0;  // not well-formed: not XML after all
            break;
        }
        // Messenger history: <Log FirstSessionID=...> holding <Message Date=...>.
        if (tag.tagId == kLog && pass.has_attribute("FirstSessionID")) result = kMessengerLog;
        else if (tag.tagId == kMessage && pass.has_attribute("Date")) result = kMessengerLog;
        else if (tag.tagId == kSvgRoot) result = kSvg;
        else if (tag.tagId == kWordDocument) result = kWordXml;
        if (tag.flags == 0) ++plain;
    }
    return result;
}

uint16_t FISniffXMLProlog(FIPROBE* probe) {
    Sniffer s;
    s.probe = probe;
    if (!detect_mode(s)) return 0;
    while (s.state != State::kDone) {
        s.read_chunk();
        s.step();
        if (s.failed) return 0;
        if (s.position >= kSniffLimit) break;
    }
    if (s.wml) return kWml;
    if (s.html) return kHtmlDoctype;
    if (s.svg) return kSvg;
    if (s.result) return s.result;
    if (!s.declaration) return 0;
    return FIScanXMLElements(probe);
}
