// Encoded attachments: text lines that carry binary data in one of the
// classic seven-bit encodings.
//
// uuencode and xxencode lines start with a length character and hold four
// characters for every three bytes; a run of such lines, or a "begin" line
// with an octal file mode followed by them, is decisive. yEnc announces
// itself with "=ybegin" and its line length; BinHex 4.0 with its
// "(This file must be converted with BinHex 4.0)" line, or by a run of
// 64-character lines of its alphabet between a leading and a trailing ':'.
// The detector gives up at the first line with a byte that is not 7-bit text,
// after eleven lines that lead nowhere, or after 100 lines.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "verify/text/probe_text.h"
#include "verify/text/span_scan.h"
#include "verify/text/verifiers.h"

namespace {

using magpie::detail::give_back_byte;
using magpie::detail::kLineBufferSize;

constexpr uint16_t kUuencodeBegin = 4050;
constexpr uint16_t kUuencodeRun = 4051;
constexpr uint16_t kXxencodeBegin = 4052;
constexpr uint16_t kXxencodeRun = 4053;
constexpr uint16_t kYencFirst = 4054;
constexpr uint16_t kYencLater = 4055;
constexpr uint16_t kBinHexHeader = 4056;
constexpr uint16_t kBinHexRun = 4057;

constexpr uint16_t kMaxLine = 1022;
constexpr int kLineLimit = 100;
constexpr int kUnhelpfulTolerated = 11;
// A run of data lines longer than this decides.
constexpr int kRunToDecide = 5;
// Full data lines: 45 bytes in 60 characters plus the length character.
constexpr uint16_t kFullLine = 45;

// The keywords a line start is compared with fit in this many bytes (the
// longest is the 45 of the BinHex header line).
constexpr uint16_t kKeywordPrefix = 48;
static_assert(sizeof("(this file must be converted with binhex 4.0)") - 1 <= kKeywordPrefix);

constexpr uint8_t kNotInAlphabet = 0xFF;
using Alphabet = std::array<uint8_t, 256>;

constexpr Alphabet make_alphabet(const char* characters) {
    Alphabet table{};
    for (auto& v : table) v = kNotInAlphabet;
    for (uint8_t value = 0; characters[value]; ++value) table[static_cast<uint8_t>(characters[value])] = value;
    return table;
}

constexpr Alphabet make_uu_alphabet() {
    Alphabet table{};
    for (auto& v : table) v = kNotInAlphabet;
    for (int c = ' '; c <= '_'; ++c) table[c] = static_cast<uint8_t>(c - ' ');
    table['`'] = 0;  // many encoders write '`' for the value 0 instead of a space
    return table;
}

constexpr Alphabet kUuAlphabet = make_uu_alphabet();
constexpr Alphabet kXxAlphabet = make_alphabet("+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
constexpr Alphabet kBinHexAlphabet = make_alphabet("!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr");

bool in_alphabet(const Alphabet& alphabet, char c) { return alphabet[static_cast<uint8_t>(c)] != kNotInAlphabet; }

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The first byte settles most comparisons without a call.
bool begins(const char* line, const char* prefix) {
    return line[0] == prefix[0] && std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// "begin " with a mode of three or four octal digits and a space.
bool is_begin_line(const char* line) {
    if (!begins(line, "begin ")) return false;
    const char* mode = line + 6;
    int digits = 0;
    while (digits < 4 && is_octal(mode[digits])) ++digits;
    return digits >= 3 && mode[digits] == ' ';
}

// The decimal number at p; large values saturate.
uint32_t decimal_at(const char* p, const char** end) {
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value > 100000000 ? value : value * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (end) *end = p;
    return value;
}

bool ends_with_colon(const char* line, uint16_t length) { return length > 0 && line[length - 1] == ':'; }

bool is_seven_bit_text(const char* line, uint16_t length) {
    return magpie::detail::span::find_zero_or_high(reinterpret_cast<const uint8_t*>(line), length) == length;
}

void lower_line(char* line, uint16_t from, uint16_t to) {
    magpie::detail::span::lower_ascii(reinterpret_cast<uint8_t*>(line) + from, to - from);
}

class EncodedScan {
public:
    EncodedScan(FIPROBE* probe, char* line) : probe_(probe), line_(line) {}

    uint16_t run() {
        for (int lines = 0;;) {
            if (!skip_to_line()) return 0;
            length_ = FIReadLine(probe_, line_);
            if (length_ == 0) return 0;

            if (uint16_t answer = uuencode_run()) return answer;
            if (uint16_t answer = xxencode_run()) return answer;
            if (uint16_t answer = binhex_run()) return answer;

            if (!is_seven_bit_text(line_, length_)) return 0;
            // The line is matched in lower case. Only its start is compared
            // with the keywords, so only that is lowered, unless the yEnc
            // header needs the whole line.
            const uint16_t lowered = std::min(length_, kKeywordPrefix);
            lower_line(line_, 0, lowered);

            if (!begins(line_, "_=_")) {
                if (length_ > 10) {
                    if (is_begin_line(line_)) return after_begin_line();
                    if (begins(line_, "=ybegin ")) {
                        lower_line(line_, lowered, length_);
                        return yenc();
                    }
                    if (length_ >= 45 && length_ <= 64 && begins(line_, "(this file must be converted with binhex 4.0)")) {
                        if (binhex_data_follows()) return after_binhex_header();
                    }
                }
                // A line that leads nowhere.
                if (unhelpful_ == kUnhelpfulTolerated) return 0;
                ++unhelpful_;
            }
            if (++lines == kLineLimit) return 0;
        }
    }

private:
    // Skips blanks and line ends before a line; false at the end of data.
    bool skip_to_line() {
        uint16_t c;
        do c = FIProbeGetByte(probe_);
        while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
        if (c == kProbeEnd) return false;
        give_back_byte(probe_);
        return true;
    }

    bool read_next() {
        length_ = FIReadLine(probe_, line_);
        return length_ != 0;
    }

    uint16_t uuencode_run() {
        if (!uu_enabled_) return 0;
        if (FIIsUULine(line_, length_, uu_expected_)) {
            // Some encoders end each line with a sequence character that
            // counts down the alphabet.
            if (uu_expected_ == 0)
                uu_expected_ = line_[length_ - 1];
            else
                uu_expected_ = uu_expected_ == 'a' ? 'z' : static_cast<char>(uu_expected_ - 1);
            if (uu_run_ > 0) {
                if (++uu_run_ > kRunToDecide) return kUuencodeRun;
            } else if (length_ > 44) {
                uu_run_ = 1;
                unhelpful_ = 0;
            }
        } else if (uu_run_ > 0) {
            if (begins(line_, "end")) return kUuencodeRun;
            uu_run_ = 0;
            uu_enabled_ = false;
        }
        return 0;
    }

    uint16_t xxencode_run() {
        if (!xx_enabled_) return 0;
        if (FIIsXXLine(line_, length_)) {
            if (xx_run_ > 0) {
                if (++xx_run_ > kRunToDecide) return kXxencodeRun;
            } else if (length_ > 44) {
                xx_run_ = 1;
                unhelpful_ = 0;
            }
        } else if (xx_run_ > 0) {
            if (begins(line_, "end")) return kXxencodeRun;
            xx_run_ = 0;
            xx_enabled_ = false;
        }
        return 0;
    }

    // A BinHex data line: its alphabet up to the last character, except a
    // ':' that opens the data on the first line; 45 to 64 characters, or
    // shorter when the line closes the data with ':'.
    bool is_binhex_line() const {
        const int m = length_ - 1;
        // The length rules out most lines before the alphabet is looked at.
        if (m >= 65 || m < 2) return false;
        const int first = line_[0] == ':' ? 1 : 0;
        for (int i = first; i < m; ++i)
            if (!in_alphabet(kBinHexAlphabet, line_[i])) return false;
        return m >= 45 || ends_with_colon(line_, length_);
    }

    uint16_t binhex_run() {
        if (!binhex_enabled_) return 0;
        if (!is_binhex_line()) {
            binhex_run_ = 0;
            return 0;
        }
        const bool closing = ends_with_colon(line_, length_);
        if (binhex_run_ > 0) {
            ++binhex_run_;
            if (binhex_run_ > kRunToDecide || (binhex_run_ >= 3 && closing)) return kBinHexRun;
        } else if (line_[0] != ':') {
            binhex_enabled_ = false;
        } else if (!closing && length_ >= kFullLine) {
            binhex_run_ = 1;
            unhelpful_ = 0;
        }
        return 0;
    }

    // After the BinHex header line the data opens with ':' (line ends may
    // come between). A byte other than ':' is consumed all the same.
    bool binhex_data_follows() {
        uint16_t c;
        do c = FIProbeGetByte(probe_);
        while (c == '\r' || c == '\n');
        return c == ':';
    }

    uint16_t after_begin_line() {
        if (!read_next()) return 0;
        if (FIIsUULine(line_, length_, 'z')) {
            if (!read_next()) return 0;
            if (FIIsUULine(line_, length_, 'y') || begins(line_, "end")) return kUuencodeBegin;
        }
        if (FIIsXXLine(line_, length_) && read_next()) {
            if (FIIsXXLine(line_, length_) || begins(line_, "end")) return kXxencodeBegin;
        }
        return 0;
    }

    bool binhex_header_line() {
        return read_next() && length_ <= 64 && is_seven_bit_text(line_, length_);
    }

    uint16_t after_binhex_header() {
        if (!binhex_header_line()) return 0;
        if (!ends_with_colon(line_, length_) && !binhex_header_line()) return 0;
        return kBinHexHeader;
    }

    // A yEnc data line read straight from the stream: it may hold any byte
    // but the line ends, form feeds included.
    uint16_t read_raw_line() {
        uint16_t length = 0;
        while (length < kMaxLine) {
            const uint16_t c = FIProbeGetByte(probe_);
            if (c == kProbeEnd) break;
            if (c == '\n' || c == '\r') {
                const uint16_t d = FIProbeGetByte(probe_);
                if (d != kProbeEnd && d != '\n' && d != '\r') give_back_byte(probe_);
                break;
            }
            line_[length++] = static_cast<char>(c);
        }
        line_[length] = 0;
        return length;
    }

    uint16_t yenc() {
        const char* search = line_;
        uint32_t part = 0;
        if (const char* p = std::strstr(line_, "part=")) part = decimal_at(p + 5, &search);
        const char* line_key = std::strstr(search, "line=");
        if (!line_key) return 0;
        const char* after = nullptr;
        const uint32_t declared = decimal_at(line_key + 5, &after);
        const char* size_key = std::strstr(after, "size=");
        if (!size_key || !std::strstr(size_key + 5, "name=")) return 0;

        if (!read_next()) return 0;
        uint16_t data = length_;
        if (std::strstr(line_, "=ypart ")) {
            data = read_raw_line();
            if (data == 0) return 0;
        }
        if (data != declared && data != declared + 1) {
            // A short last line: the trailer must follow it.
            if (!read_next() || !begins(line_, "=yend ")) return 0;
            if (declared > length_) return 0;
            for (uint32_t i = 0; i < declared; ++i) {
                const auto c = static_cast<uint8_t>(line_[i]);
                if (c == 0 || c > 127) return 0;
            }
        }
        return part < 2 ? kYencFirst : kYencLater;
    }

    FIPROBE* probe_;
    char* line_;
    uint16_t length_ = 0;
    int unhelpful_ = 0;
    bool uu_enabled_ = true;
    bool xx_enabled_ = true;
    bool binhex_enabled_ = true;
    int uu_run_ = 0;
    int xx_run_ = 0;
    int binhex_run_ = 0;
    char uu_expected_ = 0;
};

}  // namespace

uint16_t FIReadLine(FIPROBE* probe, char* line) {
    uint16_t length = 0;
    while (length < kMaxLine) {
        // The bytes of the line already in the window are copied at once.
        if (probe->remaining > 0) {
            const uint8_t* const from = probe->cursor;
            const auto span = static_cast<size_t>(std::min<int32_t>(probe->remaining, kMaxLine - length));
            const auto copied = static_cast<uint16_t>(magpie::detail::span::find_line_end(from, span));
            std::memcpy(line + length, from, copied);
            length = static_cast<uint16_t>(length + copied);
            probe->cursor += copied;
            probe->remaining -= copied;
            if (length == kMaxLine) break;
        }
        const uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd || c == '\f') break;
        if (c == '\n' || c == '\r') {
            const uint16_t pair = c == '\n' ? '\r' : '\n';
            const uint16_t d = FIProbeGetByte(probe);
            if (d != kProbeEnd && d != pair) give_back_byte(probe);
            break;
        }
        line[length++] = static_cast<char>(c);
    }
    line[length] = 0;
    return length;
}

bool FIIsUULine(char* line, uint16_t length, char expected) {
    if (length == 0 || static_cast<uint8_t>(line[0]) >= 128) return false;
    int n = length - 1;
    if (n > 63) return false;
    bool checksum = false;
    if (n % 4 == 1) {
        if (line[0] == 'M' && (expected == 0 || expected == line[length - 1])) {
            // A sequence character after a full line; such encoders write
            // '`' for the value 0.
            for (uint16_t i = 0; i < length; ++i)
                if (line[i] == ' ') line[i] = '`';
            n = length - 2;
        } else {
            checksum = true;
        }
    } else if (n % 4 != 0) {
        return false;
    }
    const uint8_t count = kUuAlphabet[static_cast<uint8_t>(line[0])];
    if (count == kNotInAlphabet || count % 3 != 0 || count != n * 3 / 4) return false;
    for (int i = 0; i <= n; ++i)
        if (!in_alphabet(kUuAlphabet, line[i])) return false;
    if (!checksum) return true;
    if (n <= 1) return line[n] == ' ';
    unsigned sum = 0;
    for (int i = 1; i < n; ++i) sum += (static_cast<uint8_t>(line[i]) - 32) & 63;
    return static_cast<int>(sum % 64) == static_cast<uint8_t>(line[n]) - 32;
}

bool FIIsXXLine(const char* line, uint16_t length) {
    if (length == 0 || static_cast<uint8_t>(line[0]) >= 128) return false;
    const int n = length - 1;
    if (n > 63 || n % 4 != 0) return false;
    const uint8_t count = kXxAlphabet[static_cast<uint8_t>(line[0])];
    if (count == kNotInAlphabet || count % 3 != 0 || count != n * 3 / 4) return false;
    for (int i = 0; i <= n; ++i)
        if (!in_alphabet(kXxAlphabet, line[i])) return false;
    return true;
}

uint16_t FIDetectEncodedText(FIPROBE* probe) {
    if (!probe || FIProbeSeek(probe, 0, 0) != 0) return 0;
    std::unique_ptr<char, FreeDeleter> line(static_cast<char*>(std::calloc(kLineBufferSize, 1)));
    if (!line) return 0;
    EncodedScan scan(probe, line.get());
    return scan.run();
}
