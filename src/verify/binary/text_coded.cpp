// Text-coded formats: plain text with a fixed opening.
//
// Their signature records have no byte test, so each verifier runs for
// every input that reaches its record and must decide from the first few
// lines, or the first 4096 bytes, cheaply.
#include "verify/binary/text_coded.h"

#include <algorithm>
#include <cstring>

#include "engine/byte_scan.h"
#include "host/stream.h"
#include "verify/text/probe_text.h"

namespace {

using magpie::detail::ascii_lower;
using magpie::detail::ascii_upper;
using magpie::detail::give_back_byte;
using magpie::detail::is_blank;
using magpie::detail::is_digit;
using magpie::detail::is_white;
using magpie::detail::scan::find_any;

constexpr uint16_t kDxf = 1544;
constexpr uint16_t kXbm = 1571;
constexpr uint16_t kXpm = 1572;
constexpr uint16_t kShellCommands = 2400;
constexpr uint16_t kVCard = 1141;
constexpr uint16_t kVCalendar = 1196;

constexpr uint32_t kDxfLine = 128;
constexpr uint32_t kShellLine = 80;  // 79 characters and the terminator
constexpr uint32_t kSourceBytes = 4096;
constexpr size_t kTokenLength = 48;

const char* skip_blanks(const char* p) {
    while (is_blank(static_cast<uint8_t>(*p))) ++p;
    return p;
}

bool equal_ignoring_case(const char* text, const char* word, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (ascii_lower(static_cast<uint8_t>(text[i])) != ascii_lower(static_cast<uint8_t>(word[i]))) return false;
    return true;
}

// --- C-source images -----------------------------------------------------------

// The first bytes of the stream, read straight through the handle.
struct SourceBytes {
    uint8_t data[kSourceBytes];
    uint32_t count = 0;
};

bool read_source(FIPROBE* probe, SourceBytes& source) {
    HIOFILE h = probe->handle;
    if (h->seek(h, 0, 0) != 0) return false;
    source.count = 0;
    if (magpie::detail::read_full(h, source.data, kSourceBytes, &source.count) != 0 || source.count > kSourceBytes) {
        // Only the count matters; a failed read may still report some bytes.
        if (source.count > kSourceBytes) source.count = 0;
        return false;
    }
    return true;
}

struct Token {
    const uint8_t* text = nullptr;
    size_t size = 0;
    bool begins(const char* prefix) const {
        const size_t n = std::strlen(prefix);
        return size >= n && std::memcmp(text, prefix, n) == 0;
    }
};

// Runs of characters other than white space, cut into pieces of 48.
class Tokenizer {
public:
    Tokenizer(const uint8_t* data, size_t size, size_t start) : data_(data), size_(size), at_(start) {}

    // Answers false when the bytes ran out before the token started;
    // *complete tells whether white space (or the length limit) ended it
    // within the bytes.
    bool next(Token& token, bool* complete) {
        while (at_ < size_ && is_white(data_[at_])) ++at_;
        token = Token{data_ + at_, 0};
        if (at_ >= size_) return false;
        while (at_ < size_ && !is_white(data_[at_]) && token.size < kTokenLength) {
            ++at_;
            ++token.size;
        }
        *complete = at_ < size_ || token.size == kTokenLength;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_;
};

}  // namespace

int FIReadTextLine(char* buffer, uint32_t capacity, FIPROBE* probe) {
    if (capacity == 0) return 1;
    uint32_t length = 0;
    int result = 1;
    // The line is copied a window span at a time, up to its terminator (a
    // line end, a NUL or the end of the data) or the buffer's capacity.
    while (length + 1 < capacity) {
        uint32_t count = 0;
        const uint8_t* at = FIProbePeek(probe, &count);
        if (count == 0) {
            result = 0;
            break;
        }
        const uint32_t span = std::min(count, capacity - 1 - length);
        const auto k = static_cast<uint32_t>(find_any<0, '\n', '\r'>(at, span));
        std::memcpy(buffer + length, at, k);
        length += k;
        if (k == span) {
            FIProbeConsume(probe, span);
            continue;
        }
        const uint8_t c = at[k];
        FIProbeConsume(probe, k + 1);
        if (c == 0) {
            result = 0;
            break;
        }
        const uint16_t pair = c == '\n' ? '\r' : '\n';
        if (FIProbeGetByte(probe) != pair) give_back_byte(probe);
        break;
    }
    buffer[length] = 0;
    return result;
}

// A drawing exchange file is a sequence of groups, each a line with a
// numeric group code and a line with its value. Files start with code 0 and
// the value SECTION, after any comment groups (code 999).
uint16_t FIVerifyDXF(FIPROBE* probe) {
    constexpr uint32_t kComment = 999;
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    uint16_t c;
    do c = FIProbeGetByte(probe);
    while (is_white(c));
    if (c == kProbeEnd) return 0;
    give_back_byte(probe);

    char line[kDxfLine];
    if (!FIReadTextLine(line, kDxfLine, probe)) return 0;
    for (;;) {
        const char* p = skip_blanks(line);
        if (*p == 0) break;  // a blank group-code line counts as code 0
        uint32_t code = 0;
        for (; *p && !is_blank(static_cast<uint8_t>(*p)); ++p) {
            if (!is_digit(static_cast<uint8_t>(*p))) return 0;
            if (code < 100000) code = code * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (code == 0) break;
        if (code != kComment) return 0;
        if (!FIReadTextLine(line, kDxfLine, probe) || !FIReadTextLine(line, kDxfLine, probe)) return 0;
    }

    FIReadTextLine(line, kDxfLine, probe);
    char* value = const_cast<char*>(skip_blanks(line));
    char* end = value;
    while (*end && !is_blank(static_cast<uint8_t>(*end))) {
        *end = static_cast<char>(ascii_upper(static_cast<uint8_t>(*end)));
        ++end;
    }
    if (*skip_blanks(end) != 0) return 0;
    *end = 0;
    return std::strcmp(value, "SECTION") == 0 ? kDxf : 0;
}

// X bitmaps: "#define name_width 16", "#define name_height 16", optionally
// the hot spot's two defines, then "static unsigned char name_bits[] = {".
uint16_t FIVerifyXBM(FIPROBE* probe) {
    constexpr uint32_t kSmallest = 42;
    constexpr int kTokens = 14;
    SourceBytes source;
    read_source(probe, source);
    if (source.count < kSmallest) return 0;

    size_t start = 0;
    if (source.data[0] == '/') {
        // A leading comment, skipped crudely: the next '/' closes it, and
        // the defines start at the next '#'.
        const auto* slash = static_cast<const uint8_t*>(std::memchr(source.data + 1, '/', source.count - 1));
        if (!slash) return 0;
        const size_t from = static_cast<size_t>(slash - source.data);
        const auto* hash = static_cast<const uint8_t*>(std::memchr(slash, '#', source.count - from));
        if (!hash) return 0;
        start = static_cast<size_t>(hash - source.data);
    }

    Tokenizer tokens(source.data, source.count, start);
    Token token[kTokens];
    auto six = [&](int i, const char* word) { return token[i].size >= 6 && std::memcmp(token[i].text, word, 6) == 0; };
    for (int i = 0; i < kTokens; ++i) {
        bool complete = false;
        if (!tokens.next(token[i], &complete) || !complete) return 0;
        // Both forms need "#defin" as the first and fourth token and
        // "static" or "#defin" as the seventh: without them the answer is
        // 0 whatever follows.
        if ((i == 0 || i == 3) && !six(i, "#defin")) return 0;
        if (i == 6 && !six(6, "static") && !six(6, "#defin")) return 0;
    }
    const bool two_defines = six(0, "#defin") && six(3, "#defin");
    if (two_defines && six(6, "static")) return kXbm;
    if (two_defines && six(6, "#defin") && six(9, "#defin") && six(12, "static")) return kXbm;
    return 0;
}

// X pixmaps open with the comment "/* XPM */".
uint16_t FIVerifyXPM(FIPROBE* probe) {
    SourceBytes source;
    if (!read_source(probe, source) || source.count == 0) return 0;
    Tokenizer tokens(source.data, source.count, 0);
    Token token[3];
    for (auto& t : token) {
        bool complete = false;
        tokens.next(t, &complete);
        if (!token[0].begins("/*")) return 0;  // nothing after it can help
    }
    return token[0].begins("/*") && token[1].begins("XPM") && token[2].begins("*/") ? kXpm : 0;
}

// Shell command files are small INI-like files: [Shell] with Command= and
// IconFile= lines, or [Taskbar].
uint16_t FIVerifyShellCommands(FIPROBE* probe) {
    constexpr int kLines = 10;
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    char line[kShellLine];
    for (int lines = 0; lines < kLines; ++lines) {
        if (!FIReadTextLine(line, kShellLine, probe)) return 0;
        const char* p = skip_blanks(line);
        if (*p != '[') continue;
        p = skip_blanks(p + 1);
        if (*p == 0) continue;
        size_t size = 0;
        if (equal_ignoring_case(p, "SHELL", 5))
            size = 5;
        else if (equal_ignoring_case(p, "TASKBAR", 7))
            size = 7;
        else
            continue;
        p = skip_blanks(p + size);
        if (*p == ']') return kShellCommands;
    }
    return 0;
}

// vCard and vCalendar objects open with "BEGIN:VCARD" or "BEGIN:VCALENDAR";
// blanks around the colon and any letter case are tolerated.
uint16_t FIVerifyVCard(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    for (const char* p = "begin"; *p; ++p)
        if (ascii_lower(static_cast<uint8_t>(FIProbeGetByte(probe) & 0xFF)) != static_cast<uint8_t>(*p)) return 0;
    uint16_t c;
    do c = FIProbeGetByte(probe);
    while (is_blank(c));
    if (c != ':') return 0;
    do c = FIProbeGetByte(probe);
    while (is_blank(c));
    if (c != 'V' && c != 'v') return 0;
    char type[9] = {};
    for (int i = 0; i < 8; ++i) type[i] = static_cast<char>(FIProbeGetByte(probe) & 0xFF);
    if (equal_ignoring_case(type, "calendar", 8)) return kVCalendar;
    if (equal_ignoring_case(type, "card", 4)) return kVCard;
    return 0;
}
