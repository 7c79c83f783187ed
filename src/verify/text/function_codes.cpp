// Word-processor documents of text bytes interleaved with function codes.
//
// A byte from 0xBC to 0xFF opens a function; most functions repeat their
// code byte at their end, after a length fixed per code. The two generations
// of the format disagree about some of these lengths (and the later one
// frames some functions with a 32-bit length before and after the body), so
// the walk over the first 3072 bytes checks every function against the
// length of each generation and notes which one it closed at. Six points of
// function score decide that this is such a document at all; the lengths
// seen decide the generation.
#include <algorithm>
#include <cstdint>

#include "verify/text/probe_text.h"
#include "verify/text/span_scan.h"
#include "verify/text/verifiers.h"

namespace {

using magpie::detail::give_back_byte;

// These values are the verifier's answers, and run() returns 0 when neither generation is
// established. With enough points and no evidence for the alternative generation, the primary one
// is the answer.
constexpr uint16_t kPrimaryGeneration = 1023;
constexpr uint16_t kAlternativeGeneration = 1035;

constexpr int kWalkLength = 3072;
constexpr int kScoreToDecide = 6;
// Some codes open a function without accounting for any byte of it; a
// stream of them must not keep the walk going through the whole file.
constexpr int64_t kReadLimit = 64 * 1024;
constexpr int kHistory = 6;

// Open-pair bits.
constexpr unsigned kPairD2 = 1;
constexpr unsigned kPairE2 = 2;
constexpr unsigned kPendingD1 = 4;
constexpr unsigned kPairF2 = 8;

// One walk over one probe. run() reads the codes and function() checks each one, adding points to
// functions_ and setting primary_ or alternative_ as evidence appears. A false from function()
// rejects the document whatever the score. A handler that only wants the walk to stop sets
// position_ to kWalkLength and answers true. The flags, open pairs and history carry over from one
// function to the next, so an object serves for a single run.
class FunctionWalk {
public:
    explicit FunctionWalk(FIPROBE* probe) : probe_(probe) {}

    uint16_t run() {
        if (FIProbeSeek(probe_, 0, 0) != 0) return 0;
        while (position_ < kWalkLength) {
            if (FIProbeTell(probe_) >= kReadLimit) break;
            // pass_text() answers 0 when the window is empty or the next byte is zero or above
            // 0xBB. The single-byte read below then takes over.
            if (pass_text() != 0) continue;
            const uint16_t b = FIProbeGetByte(probe_);
            // The score here is still below six, because reaching six ends the loop. A zero byte
            // or the end of the data before that point therefore makes the answer 0.
            if (b == kProbeEnd || b == 0) break;
            uint16_t token = b;
            if (b <= 0xBB) {
                position_ += 1;
            } else if (!function(static_cast<uint8_t>(b), token)) {
                return 0;
            }
            // Moving position_ to the end stops the loop as soon as the score suffices. Functions
            // worth 10 points thus settle the matter at once, and later bytes can no longer
            // contradict the flags.
            if (functions_ >= kScoreToDecide) position_ = kWalkLength;
            // history_[0] is the newest token. The shift comes after function() has run, so a
            // handler sees only the tokens before its own.
            for (int i = kHistory - 1; i > 0; --i) history_[i] = history_[i - 1];
            history_[0] = token;
        }
        if (functions_ < kScoreToDecide) return 0;
        if (!alternative_) return kPrimaryGeneration;
        // Evidence for both generations is a contradiction and rejects the document.
        if (primary_) return 0;
        return kAlternativeGeneration;
    }

private:
    // Text bytes (1 to 0xBB) that follow in the probe window only advance the
    // walk and the history: they are passed over at once, as far as the walk
    // and the read limit reach. Answers how many.
    int pass_text() {
        if (probe_->remaining <= 0) return 0;
        // The loop conditions in run() keep both distances above zero, which the cast to size_t
        // below relies on.
        int64_t limit = std::min<int64_t>(probe_->remaining, kWalkLength - position_);
        limit = std::min(limit, kReadLimit - FIProbeTell(probe_));
        const uint8_t* const from = probe_->cursor;
        const int passed = static_cast<int>(magpie::detail::span::find_zero_or_above<0xBB>(from, static_cast<size_t>(limit)));
        // Going from the oldest slot down reads each old entry before it is overwritten. With "ab"
        // passed, slots 5 to 2 take the old slots 3 to 0, slot 1 gets 'a' and slot 0 gets 'b'. Six
        // or more passed bytes replace the whole history.
        for (int i = kHistory - 1; i >= 0 && passed != 0; --i) history_[i] = i < passed ? from[passed - 1 - i] : history_[i - passed];
        position_ += passed;
        probe_->cursor += passed;
        probe_->remaining -= passed;
        return passed;
    }

    // Byte readers; each answers false at the end of the data, which fails
    // the function (and the verifier) where the table says "end fails".
    bool read(uint16_t& value) {
        value = FIProbeGetByte(probe_);
        return value != kProbeEnd;
    }
    bool read_bytes(int count) {
        uint16_t ignored;
        for (int i = 0; i < count; ++i)
            if (!read(ignored)) return false;
        return true;
    }
    bool skip(uint16_t count) { return FIProbeSkip(count, probe_) == 0; }
    // The byte is consumed even when it does not match, so a caller that tries a second length
    // continues one byte further on.
    bool expect(uint16_t code) { return FIProbeGetByte(probe_) == code; }

    // Fixed length: skip, then the closing code.
    bool closed_after(uint16_t code, uint16_t body, int score, int start, int advance) {
        if (!skip(body) || !expect(code)) return false;
        functions_ += score;
        position_ = start + advance;
        return true;
    }

    // The body runs to the next occurrence of code; each byte after the
    // first is accounted. Answers false at the end of the data, or when the
    // code follows at once and first_may_close is false; *length counts the
    // body bytes read, *cut tells that the walk's length ran out first.
    bool body_to_code(uint16_t code, int* length, bool* cut, bool first_may_close) {
        uint16_t c;
        *length = 0;
        *cut = false;
        if (!read(c)) return false;
        if (c == code) return first_may_close;
        *length = 1;
        for (;;) {
            if (!read(c)) return false;
            // position_ moves for the closing code too, but not for the opening code or the first
            // body byte. A body of three bytes gives a length of 3 and advances the walk by 3,
            // though five bytes belong to the function.
            ++position_;
            if (c == code) return true;
            ++*length;
            // The walk ends here with at most 3 points, since no function starts with a score
            // above 5, so a cut body leads run() to answer 0.
            if (position_ > kWalkLength) {
                functions_ -= 2;
                *cut = true;
                return true;
            }
        }
    }

    // The code byte has been read but not yet counted in position_, so fixed-length cases set
    // start plus the whole function's length. Where both lengths are possible, position_ advances
    // by the same amount for either. token enters as the code itself, and a handler may replace it
    // with the byte the history should remember.
    bool function(uint8_t code, uint16_t& token) {
        const int start = position_;
        uint16_t x = 0, y = 0;
        switch (code) {
            case 0xBC: case 0xBD:
                if (!read(x)) {
                    position_ = kWalkLength;
                } else if (read(y) && y == code) {
                    functions_ += 1;
                }
                return true;
            case 0xBE: case 0xBF:
                return true;
            case 0xC0: case 0xC5:
                if (!skip(4)) return false;
                // The failed primary test has already taken one body byte, so three more make an
                // alternative body of 4 + 1 + 3 = 8 bytes against 4 in the primary form.
                if (!closes_at_primary(code) && !(skip(3) && expect_alternative(code))) return false;
                functions_ += 2;
                position_ = start + 6;
                return true;
            case 0xC1: case 0xC6: case 0xD3: case 0xD4: case 0xD5: case 0xD9: case 0xDB: case 0xE0:
                if (!read_bytes(2) || !expect(code)) return false;
                position_ = start + 4;
                return true;
            case 0xC2: case 0xCA:
                if (!read_bytes(1)) return false;
                if (!closes_at_primary(code) && !expect_alternative(code)) return false;
                // 0xCA earns its point every time, 0xC2 only the first time, so repeated 0xC2
                // functions cannot build up the score.
                if (code == 0xCA || !first_c2_) functions_ += 1;
                if (code == 0xC2) first_c2_ = true;
                position_ = start + 3;
                return true;
            case 0xC3: case 0xC4:
                return font_function(code, start);
            case 0xC7: case 0xCB: case 0xD0: case 0xD6: case 0xF0:
                return closed_after(code, 4, 1, start, 6);
            case 0xC8:
                return closed_after(code, 6, 1, start, 8);
            case 0xC9:
                if (FIIsFramedFunction(probe_)) {
                    alternative_ = true;
                    functions_ += 10;
                    return true;
                }
                if (!closed_after(code, 40, 5, start, 42)) return false;
                primary_ = true;
                return true;
            case 0xCC: case 0xCE: case 0xDE:
                if (!read_bytes(2)) return false;
                // The body is 2 bytes in the primary form and 2 + 1 + 1 = 4 in the alternative
                // one.
                if (!closes_at_primary(code) && !(read_bytes(1) && expect_alternative(code))) return false;
                functions_ += 2;
                position_ = start + 4;
                return true;
            case 0xCD: case 0xCF:
                if (!read(x) || !expect(code)) return false;
                position_ = start + 3;
                // A body byte equal to the code itself is accepted but earns no point, so a run of
                // one repeated byte gains nothing here.
                if (x != code) functions_ += 1;
                return true;
            case 0xD1:
                return d1_function(token);
            case 0xD2:
                // This function counts as primary evidence, so it is refused at once after
                // alternative evidence.
                if (alternative_) return false;
                // The first 0xD2 opens the pair and must be followed by two bytes, 0xFF and two
                // more. What comes next is walked as ordinary content until a second 0xD2 closes
                // the pair and earns the points.
                if (!(open_ & kPairD2)) {
                    open_ |= kPairD2;
                    return read_bytes(2) && expect(0xFF) && read_bytes(2);
                }
                open_ &= ~kPairD2;
                primary_ = true;
                functions_ += 10;
                return true;
            case 0xD7: case 0xDC:
                return delimited_text(code, token);
            case 0xD8:
                if (alternative_) return false;
                if (!read_bytes(2) || !expect(code)) return false;
                primary_ = true;
                functions_ += 1;
                position_ = start + 4;
                return true;
            case 0xDA:
                if (!read(x) || x > 3 || !read(y) || y > 3 || !expect(code)) return false;
                functions_ += 1;
                position_ = start + 4;
                return true;
            case 0xDD:
                return closed_after(code, 22, 1, start, 24);
            case 0xDF:
                // The framed form must be tried first. When it fails, the probe is back just
                // behind the code, and the body can be read up to the next 0xDF as for 0xED.
                if (FIIsFramedFunction(probe_)) {
                    alternative_ = true;
                    functions_ += 10;
                    return true;
                }
                [[fallthrough]];
            case 0xED: {
                if (alternative_) return false;
                int length;
                bool cut;
                if (!body_to_code(code, &length, &cut, true)) return false;
                primary_ = true;
                return true;
            }
            case 0xE1:
                if (!read_bytes(1) || !expect(code)) return false;
                functions_ += 1;
                position_ = start + 3;
                return true;
            case 0xE2:
                return e2_function(token);
            case 0xE3:
                return closed_after(code, 148, 1, start, 150);
            case 0xE4:
                if (!skip(4)) return false;
                // The alternative body is 6 bytes: the four skipped, the one the primary test
                // consumed and one more.
                if (!closes_at_primary(code) && !expect_alternative_after_byte(code)) return false;
                position_ = start + 6;
                return true;
            case 0xE5:
                return closed_after(code, 21, 1, start, 23);
            case 0xE6:
                return closed_after(code, 9, 1, start, 11);
            case 0xE7: case 0xE8:
                // The masks leave only 0x00 to 0x04 and 0x20 to 0x24: 0x24 passes, while 0x05
                // fails the first test and 0x10 the second.
                if (!read(x) || (x & 0x0F) > 4 || (x & 0xD0) != 0 || !expect(code)) return false;
                functions_ += 1;
                position_ = start + 3;
                return true;
            case 0xE9:
                if (!skip(6) || !expect(code)) return false;
                position_ = start + 8;
                return true;
            case 0xEA:
                return ea_function();
            case 0xEB:
                return closed_after(code, 30, 1, start, 32);
            case 0xEC:
                if (!read(x) || x > 1 || !read_bytes(1)) return false;
                functions_ += 1;
                if (closes_at_primary(code)) {
                    position_ = start + 4;
                    return true;
                }
                if (!expect(code)) return false;
                alternative_ = true;
                position_ = start + 5;
                return true;
            case 0xEE:
                return closed_after(code, 42, 1, start, 44);
            case 0xEF:
                return closed_after(code, 16, 1, start, 18);
            case 0xF1:
                return closed_after(code, 104, 1, start, 106);
            case 0xF2:
                if (alternative_) return false;
                if (!(open_ & kPairF2)) {
                    open_ |= kPairF2;
                    return read_bytes(3) && read(x) && x == 0;
                }
                open_ &= ~kPairF2;
                primary_ = true;
                functions_ += 10;
                return true;
            case 0xF3:
                if (!skip(98)) return false;
                // The body is 98 bytes in the primary form and 98 + 1 + 95 = 194 in the
                // alternative one.
                if (!closes_at_primary(code) && !(skip(95) && expect_alternative(code))) return false;
                functions_ += 1;
                position_ = start + 100;
                return true;
            case 0xF4: case 0xF7: case 0xF8: case 0xFB:
                // The mirror of the primary-only cases: this function is alternative evidence and
                // is refused after primary evidence.
                if (primary_) return false;
                if (!read_bytes(2) || !expect(code)) return false;
                alternative_ = true;
                functions_ += 1;
                position_ = start + 4;
                return true;
            case 0xF5: case 0xFA: case 0xFE:
                if (!FIIsFramedFunction(probe_)) return false;
                alternative_ = true;
                functions_ += 10;
                return true;
            case 0xF6: case 0xFC: case 0xFD:
                return false;  // never in a document of either generation
            case 0xF9:
                if (!closed_after(code, 6, 1, start, 8)) return false;
                alternative_ = true;
                return true;
            case 0xFF:
                // With a 0xD1 function pending, 0xFF begins its ending: 0xFF, two bytes, 0xD1.
                // Without one, 0xFF stops the walk.
                if (open_ & kPendingD1) {
                    open_ &= ~kPendingD1;
                    if (!read_bytes(2) || !expect(0xD1)) return false;
                    primary_ = true;
                    functions_ += 10;
                    return true;
                }
                position_ = kWalkLength;
                return true;
            default:
                return false;
        }
    }

    // Reads one byte: the closing code at the primary length sets primary.
    bool closes_at_primary(uint8_t code) {
        if (FIProbeGetByte(probe_) != code) return false;
        primary_ = true;
        return true;
    }
    // The closing code one byte later: the alternative length.
    bool expect_alternative(uint8_t code) {
        if (!expect(code)) return false;
        alternative_ = true;
        return true;
    }
    bool expect_alternative_after_byte(uint8_t code) {
        uint16_t ignored;
        read(ignored);
        return expect_alternative(code);
    }

    bool font_function(uint8_t code, int start) {
        int repeats = 0;
        for (uint16_t h : history_) repeats += h == code;
        // A font code is refused when three of the last six tokens were the same code. The zeros
        // the history starts with match no code.
        if (repeats >= 3) return false;
        uint16_t x;
        if (code == 0xC3) {
            if (!read(x)) return false;
            if (x < 4) functions_ += 2;
            if (!read_bytes(2)) return false;
        } else {
            x = FIProbeGetByte(probe_);
            // Such a first byte takes three more bytes with it, without a closing check, points or
            // any advance of position_.
            if (x >= 0x80) return skip(3);
            if (!skip(2)) return false;
        }
        // For both codes three body bytes have been read by now, so the primary body is 3 bytes
        // and the alternative one 3 + 1 + 1 = 5.
        if (!closes_at_primary(code) && !(read_bytes(1) && expect_alternative(code))) return false;
        functions_ += 1;
        position_ = start + 7;
        return true;
    }

    bool d1_function(uint16_t& token) {
        if (FIIsFramedFunction(probe_)) {
            alternative_ = true;
            open_ &= ~kPendingD1;
            functions_ += 10;
            return true;
        }
        // The unframed form is 0xD1, two bytes, 0xFF 0xFF, then the content. The function stays
        // pending while the walk passes that content, until the 0xFF case of function() finds its
        // ending.
        open_ |= kPendingD1;
        uint16_t y;
        if (!read_bytes(2) || !expect(0xFF) || !expect(0xFF) || !read(y) || !read_bytes(1)) return false;
        // A 0xFF right here means the content is empty. The ending is then read on the spot, as
        // 0xFF, two bytes and 0xD1, and earns no points.
        if (y == 0xFF) {
            if (!read_bytes(1) || !expect(0xD1)) return false;
            open_ &= ~kPendingD1;
        }
        token = y;
        return true;
    }

    bool delimited_text(uint8_t code, uint16_t& token) {
        if (alternative_) return false;
        int length;
        bool cut;
        // At least six body bytes are required, and a code that closes at once fails as well.
        if (!body_to_code(code, &length, &cut, false) || length < 6) return false;
        primary_ = true;
        if (code == 0xDC && !cut) {
            uint16_t c = FIProbeGetByte(probe_);
            // The end is tested first because kProbeEnd would also satisfy the >= 0xBC test, and
            // there would be no byte to give back.
            if (c == kProbeEnd) {
                position_ = kWalkLength;
            } else if (c == 0x0B || c == 0x0C || c == 0xAF || c == 0xB0) {
                functions_ += 2;
            } else if (c >= 0xBC) {
                give_back_byte(probe_);  // the next function starts here
            }
            // The byte after the closing code replaces 0xDC in the history. Unless it was given
            // back, the walk does not see it again.
            token = c;
        }
        return true;
    }

    bool e2_function(uint16_t& token) {
        // A second 0xE2 closes the pair without reading anything further. The bit is set before
        // either opening form is tried.
        if (open_ & kPairE2) {
            open_ &= ~kPairE2;
            primary_ = true;
            functions_ += 10;
            return true;
        }
        open_ |= kPairE2;
        if (FIIsFramedFunction(probe_)) {
            alternative_ = true;
            functions_ += 10;
            return true;
        }
        // The mask lets the end of the data, whose low eight bits are 0xFF, fail together with a
        // real 0xFF.
        if ((FIProbeGetByte(probe_) & 0xFF) == 0xFF) return false;
        uint16_t y;
        if (!read_bytes(5) || !read(y)) return false;
        token = 0xFF;
        if (y != 0xFF) {
            for (int further = 1;; ++further) {
                uint16_t c;
                if (!read(c)) return false;
                ++position_;
                // The limit is tested before the byte, so a 0xFF counts only among the first 15
                // further bytes. Without one the walk stops, but the document is not refused here.
                if (position_ > kWalkLength || further == 16) {
                    position_ = kWalkLength;
                    return true;
                }
                if (c == 0xFF) break;
            }
        }
        if (position_ >= kWalkLength) return true;
        uint16_t c1, c2;
        // The two bytes behind the 0xFF must not descend: 0x10 0x12 passes, 0x12 0x10 is refused.
        // With 0xFF as the second further byte, position_ advances by 2 + 3 = 5 in all.
        if (!read(c1) || !read(c2) || c2 < c1) return false;
        position_ += 3;
        token = c1;
        return true;
    }

    bool ea_function() {
        uint16_t c;
        if (!read(c)) return false;
        if (c == 0xEA) return true;  // an empty function
        bool marked = false;
        for (;;) {
            // A body must hold a zero or a 0xFF before it closes, and the first of these decides
            // the generation. The body 05 00 sets primary_, 05 FF sets alternative_ and adds 2
            // points, and 05 alone is refused.
            if (c == 0xEA) return marked;
            ++position_;
            if (!marked && c == 0) {
                primary_ = true;
                marked = true;
            } else if (!marked && c == 0xFF) {
                alternative_ = true;
                functions_ += 2;
                marked = true;
            }
            if (position_ > kWalkLength) return true;
            if (!read(c)) return false;
        }
    }

    FIPROBE* probe_;
    // A count of accounted bytes, not the file offset. Several functions leave part or all of
    // their bytes uncounted, which is why run() also checks FIProbeTell.
    int position_ = 0;
    int functions_ = 0;
    bool primary_ = false;
    bool alternative_ = false;
    bool first_c2_ = false;
    unsigned open_ = 0;
    uint16_t history_[kHistory] = {};
};

}  // namespace

// A frame is a big-endian length, that many body bytes and the same length again: 00 00 00 05,
// five bytes, 00 00 00 05. On success the probe stands behind the second length. Otherwise it is
// put back at the entry position, so the caller can try another form from the same byte.
bool FIIsFramedFunction(FIPROBE* probe) {
    const int64_t entry = FIProbeTell(probe);
    uint32_t first = 0;
    // Zero is excluded because eight zero bytes would otherwise pass as a frame around an empty
    // body.
    if (FIProbeGetDWordBE(probe, &first) == 0 && first >= 1 && first < static_cast<uint32_t>(kWalkLength)) {
        const int64_t after = FIProbeTell(probe);
        uint32_t second = 0;
        if (FIProbeSeek(probe, after + first, 0) == 0 && FIProbeGetDWordBE(probe, &second) == 0 && second == first)
            return true;
    }
    FIProbeSeek(probe, entry, 0);
    return false;
}

uint16_t FIVerifyFunctionCodeDoc(FIPROBE* probe) {
    if (!probe) return 0;
    FunctionWalk walk(probe);
    return walk.run();
}
