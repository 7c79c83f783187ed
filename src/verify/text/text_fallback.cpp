// Text fallback: is the start of the stream text, and in which encoding?
//
// A sample of at most 4096 bytes is examined once. Bytes are counted as text,
// spaces, at signs (0x40 is the EBCDIC space, so many of them hint at EBCDIC),
// high bytes and binary bytes; well-formed UTF-8 sequences and line-end
// sequences are counted apart. A zero byte in every second place, from the
// first two bytes on, is 16-bit text. The decision weighs consistent line
// ends first: a text whose lines end all alike is trusted more readily than
// one that mixes them.
#include <cstdint>

#include "verify/text/span_scan.h"
#include "verify/text/verifiers.h"

namespace {

constexpr uint16_t kUnidentified = 1999;
constexpr uint16_t kSevenBit = 4022;
constexpr uint16_t kEightBit = 4005;
constexpr uint16_t kUtf8 = 4025;
constexpr uint16_t kUtf16 = 4003;
constexpr uint16_t kEbcdic = 1184;

constexpr int64_t kSampleLimit = 4096;

// Where the zero bytes of 16-bit text stand.
enum class Pattern : uint8_t {
    kUndecided,  // the first byte decides
    kZeroDue,    // a non-zero byte was last
    kNonZeroDue, // a zero byte was last
    kBroken,     // not 16-bit text
};

struct Counts {
    int text = 0;
    int spaces = 0;
    int at_signs = 0;
    int high = 0;
    int binary = 0;
    int utf8_valid = 0;
    bool utf8_invalid = false;
    int crlf = 0;
    int crcrlf = 0;
    int lone_cr = 0;
    int lone_lf = 0;
};

constexpr bool is_allowed_control(uint16_t c) {
    return c == 7 || c == 8 || c == 9 || c == 11 || c == 12 || c == 27;
}

Pattern next_pattern(Pattern state, bool zero) {
    switch (state) {
        case Pattern::kUndecided: return zero ? Pattern::kNonZeroDue : Pattern::kZeroDue;
        case Pattern::kZeroDue: return zero ? Pattern::kNonZeroDue : Pattern::kBroken;
        case Pattern::kNonZeroDue: return zero ? Pattern::kBroken : Pattern::kZeroDue;
        case Pattern::kBroken: break;
    }
    return Pattern::kBroken;
}

// The bytes of the stream with a short look-ahead: a CR looks at the two
// bytes after it and a UTF-8 lead byte at up to three, without consuming
// them, so a held byte is examined next exactly as if it had just been read.
class Lookahead {
public:
    explicit Lookahead(FIPROBE* probe) : probe_(probe) {}

    // The byte k places ahead of the next one to be taken (0: the next).
    uint16_t peek(int k) {
        while (count_ <= k) held_[(head_ + count_++) % kCapacity] = FIProbeGetByte(probe_);
        return held_[(head_ + k) % kCapacity];
    }
    uint16_t take() {
        const uint16_t c = peek(0);
        head_ = (head_ + 1) % kCapacity;
        --count_;
        return c;
    }

    // Printable ASCII bytes (spaces and at signs among them) that follow in
    // the probe window, when nothing is held, are counted at once: up to
    // limit of them, as the byte loop would count them. Answers how many.
    int64_t pass_printable(int64_t limit, Pattern& pattern, Counts& n) {
        if (count_ != 0 || probe_->remaining <= 0) return 0;
        const uint8_t* const from = probe_->cursor;
        const auto span = static_cast<size_t>(limit < probe_->remaining ? limit : probe_->remaining);
        size_t spaces = 0, at_signs = 0;
        const auto passed = static_cast<int32_t>(magpie::detail::span::printable_run(from, span, spaces, at_signs));
        // Two bytes that are not zero already rule out 16-bit text.
        for (int32_t i = 0; i < passed && i < 2; ++i) pattern = next_pattern(pattern, false);
        n.text += passed;
        n.spaces += static_cast<int>(spaces);
        n.at_signs += static_cast<int>(at_signs);
        probe_->cursor += passed;
        probe_->remaining -= passed;
        return passed;
    }

private:
    static constexpr int kCapacity = 4;
    FIPROBE* probe_;
    uint16_t held_[kCapacity] = {};
    int head_ = 0;
    int count_ = 0;
};

// Continuation bytes a UTF-8 lead byte announces; 0 for a byte that cannot
// lead a sequence (0xC0, 0xC1 and 0xF5 up only encode overlong or
// out-of-range values).
int continuation_count(uint16_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// Counts the sample; answers whether it ended normally (not at a binary
// byte that rules out text).
bool examine(FIPROBE* probe, int64_t sample, Pattern& pattern, Counts& n) {
    Lookahead in(probe);
    for (int64_t index = 0; index < sample - 1; ++index) {
        if (const int64_t passed = in.pass_printable(sample - 1 - index, pattern, n); passed != 0) {
            index += passed - 1;
            continue;
        }
        const uint16_t c = in.take();
        if (c == kProbeEnd) return true;  // a failed read ends the sample early

        if (pattern == Pattern::kUndecided && c == 0) {
            ++n.binary;
            pattern = Pattern::kNonZeroDue;
            continue;
        }
        pattern = next_pattern(pattern, c == 0);

        if (c == '\r') {
            if (in.peek(0) == '\r' && in.peek(1) == '\n') {
                in.take();
                in.take();
                ++n.crcrlf;
                ++n.text;
                pattern = Pattern::kBroken;
                index += 2;
            } else if (in.peek(0) == '\n') {
                in.take();
                ++n.crlf;
                ++n.text;
                pattern = Pattern::kBroken;
                index += 1;
            } else {
                ++n.lone_cr;
                ++n.text;
            }
        } else if (c == '\n') {
            ++n.lone_lf;
            ++n.text;
        } else if (c < 0x20) {
            if (is_allowed_control(c)) {
                ++n.text;
            } else {
                ++n.binary;
                // The zero byte that 16-bit text expects here is counted but
                // does not end the sample.
                if (!(c == 0 && pattern == Pattern::kNonZeroDue)) return false;
            }
        } else if (c == ' ') {
            ++n.spaces;
            ++n.text;
        } else if (c == '@') {
            ++n.at_signs;
            ++n.text;
        } else if (c < 0x80) {
            ++n.text;
        } else {
            ++n.high;
            if (n.utf8_invalid) continue;
            const int follow = continuation_count(c);
            if (follow == 0) {
                n.utf8_invalid = true;
                continue;
            }
            bool well_formed = true;
            for (int k = 0; k < follow; ++k) {
                const uint16_t b = in.peek(k);
                if (b < 0x80 || b > 0xBF) well_formed = false;
            }
            if (!well_formed) {
                // The bytes after the lead are examined one by one.
                n.utf8_invalid = true;
                continue;
            }
            for (int k = 0; k < follow; ++k) in.take();
            ++n.utf8_valid;
            index += follow;
        }
    }
    return true;
}

uint16_t decide(int64_t sample, const Counts& n, uint16_t mark) {
    const int threshold = static_cast<int>(sample / 302 < 10 ? sample / 302 : 10);
    const int quarter = threshold / 4;
    const int pairs = n.crlf > n.crcrlf ? n.crlf : n.crcrlf;
    const int lf = n.lone_lf;
    const int cr = n.lone_cr;

    if (!n.utf8_invalid && n.utf8_valid > 2) return kUtf8;

    const bool consistent = (pairs >= threshold && lf <= quarter && cr <= quarter) ||
                            (pairs <= quarter && ((lf >= threshold && cr <= quarter) ||
                                                  (lf <= quarter && cr >= threshold)));
    if (consistent) {
        const uint16_t plain = n.high ? kEightBit : kSevenBit;
        if (n.at_signs <= n.spaces) {
            if (n.binary == 0 && n.high * 4 <= n.text) return plain;
        } else {
            const bool doubtful = ((n.text - n.at_signs) * 2 <= n.high && n.at_signs > 2) || n.binary != 0 ||
                                  n.text < n.high * 6;
            if (!doubtful) return plain;
        }
    }

    if (n.at_signs >= sample / 10 && n.at_signs > 10 && n.high >= (n.text - n.at_signs) * 2) return kEbcdic;
    if (mark) return mark;
    if (n.binary || n.high) {
        if (n.high && (n.binary == 0 || (n.binary == 1 && n.text > 0))) return kEightBit;
        return kUnidentified;
    }
    return kSevenBit;
}

uint16_t classify(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 2) != 0) return kUnidentified;
    const int64_t size = FIProbeTell(probe);
    if (size <= 0) return kUnidentified;
    const int64_t sample = size < kSampleLimit ? size : kSampleLimit;

    if (FIProbeSeek(probe, 0, 0) != 0) return kUnidentified;
    const uint16_t b0 = FIProbeGetByte(probe);
    const uint16_t b1 = FIProbeGetByte(probe);
    uint16_t mark = 0;
    if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) mark = kUtf16;
    if (b0 == 0xEF && b1 == 0xBB) mark = kUtf8;
    Pattern pattern = ((b0 == 0) != (b1 == 0)) ? Pattern::kUndecided : Pattern::kBroken;

    if (FIProbeSeek(probe, 0, 0) != 0) return kUnidentified;
    Counts counts;
    // A whole sample that alternated zero and non-zero bytes is UTF-16.
    if (examine(probe, sample, pattern, counts) && pattern != Pattern::kBroken) mark = kUtf16;
    return decide(sample, counts, mark);
}

}  // namespace

uint16_t FIClassifyText(FIPROBE* probe, uint16_t* result) {
    const uint16_t answer = classify(probe);
    if (result) *result = answer;
    return answer;
}
