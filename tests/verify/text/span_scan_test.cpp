// The span scans of the text verifiers against plain byte-at-a-time
// versions: the scans themselves on generated buffers at every alignment,
// and the line reader, the header folding and the PDF search, which use
// them, on generated streams read through probe windows of one and two
// kilobytes (so lines and matches fall across window refills).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "magpie/host.h"
#include "support/text_builders.h"
#include "verify/text/probe_text.h"
#include "verify/text/span_scan.h"
#include "verify/text/verifiers.h"
#include "support/streams.h"

namespace span = magpie::detail::span;
using magpie::detail::give_back_byte;
using magpie::test::on_probe;

using magpie::test::WindowKilobytes;

namespace {

// Random bytes where each byte is one of the interesting ones with the
// given chance per mille, else a letter or a space.
std::string generate(std::mt19937& rng, size_t size, const std::string& interesting, unsigned per_mille) {
    // None of these bytes is a line end, zero or high, so with per_mille 0 the scans have to run
    // to the end of the buffer. The capitals, spaces and at signs give the lowering and counting
    // tests work.
    static constexpr char kPlain[] = "abcXYZ @-:=";
    std::string s(size, ' ');
    for (char& c : s) {
        // A rate of 0 plants nothing and 1000 makes each byte an interesting one. The set must not
        // be empty, since its size is the divisor on the next line.
        if (rng() % 1000 < per_mille)
            c = interesting[rng() % interesting.size()];
        else
            c = kPlain[rng() % (sizeof(kPlain) - 1)];
    }
    return s;
}

// Built in a loop because it holds the zero byte, which would cut short a string made from a plain
// literal.
const std::string kAllBytes = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
}();

// ---- the scans ----

template <class Predicate>
size_t first_plain(const uint8_t* p, size_t n, Predicate predicate) {
    // Gives n when nothing matches, which is also the answer expected from the scans.
    size_t i = 0;
    while (i < n && !predicate(p[i])) ++i;
    return i;
}

struct ScanCase {
    const char* what;
    size_t (*scan)(const uint8_t*, size_t);
    bool (*plain)(uint8_t);
    // Holds near misses beside the matches, such as 0x8A, which is '\n' with the high bit set, or
    // 0xBB next to 0xBC. Sets that contain a zero byte are built with an explicit length; keep it
    // in step when adding bytes.
    std::string interesting;
};

const ScanCase kScans[] = {
    {"line end", span::find_line_end, [](uint8_t c) { return c == '\n' || c == '\r' || c == '\f'; }, "\n\r\f\v\x0b\x8a"},
    {"zero or high", span::find_zero_or_high, [](uint8_t c) { return c == 0 || c > 127; }, std::string("\0\x7f\x80\xff\x01", 5)},
    {"zero or above 0xBB", span::find_zero_or_above<0xBB>, [](uint8_t c) { return c == 0 || c > 0xBB; },
     std::string("\0\xbb\xbc\xff\x01\x7f\x80", 7)},
};

class SpanScan : public testing::TestWithParam<ScanCase> {};

TEST_P(SpanScan, FindsWhatTheByteLoopFinds) {
    const ScanCase& c = GetParam();
    // The fixed seed repeats the same buffers on each run, so a reported round can be reproduced.
    // An extra rng call shifts the data that follows it.
    std::mt19937 rng(7);
    for (unsigned per_mille : {0u, 5u, 40u, 300u}) {
        for (const std::string* interesting : {&c.interesting, &kAllBytes}) {
            for (int round = 0; round < 200; ++round) {
                const std::string data = generate(rng, rng() % 300, *interesting, per_mille);
                const auto* p = reinterpret_cast<const uint8_t*>(data.data());
                // Every start alignment and lengths that end inside a block.
                for (size_t from = 0; from < 17 && from <= data.size(); ++from) {
                    // Takes between nothing and everything off the remainder: with 100 bytes and
                    // from 3, n is 0 to 97. Real data often follows p + from + n, so a scan that
                    // reports a match beyond n is caught.
                    const size_t n = data.size() - from - (rng() % (data.size() - from + 1));
                    ASSERT_EQ(c.scan(p + from, n), first_plain(p + from, n, c.plain))
                        << c.what << " from " << from << " n " << n << " of " << data.size();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, SpanScan, testing::ValuesIn(kScans),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

TEST(SpanScanCounts, CountsAndLowersAsTheByteLoopDoes) {
    std::mt19937 rng(11);
    // Long runs too, past the 255 blocks a lane can count.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 4080u, 4096u, 4111u, 9000u}) {
        for (unsigned per_mille : {0u, 2u, 50u, 1000u, 1001u}) {
            // 1001: nothing but spaces, then nothing but at signs, so that
            // every lane counts a match in every block.
            const std::string data = per_mille <= 1000 ? generate(rng, size, kAllBytes, per_mille)
                                                       : std::string(size / 2, ' ') + std::string(size - size / 2, '@');
            const auto* p = reinterpret_cast<const uint8_t*>(data.data());
            // The printable run from every start in the first block, with
            // counts that already hold something.
            for (size_t from = 0; from < 17 && from <= data.size(); ++from) {
                // The counts start at 3 and 5 because printable_run must add to what the caller
                // holds, not reset it. plain is a position in data, hence the subtraction of from
                // when the run lengths are compared.
                size_t spaces = 3, at_signs = 5, plain_spaces = 3, plain_at_signs = 5, plain = from;
                // 0x7F counts as printable here; the run ends at a control byte, a high byte or
                // the end of the data.
                for (; plain < data.size() && p[plain] >= 0x20 && p[plain] < 0x80; ++plain) {
                    plain_spaces += p[plain] == ' ';
                    plain_at_signs += p[plain] == '@';
                }
                ASSERT_EQ(span::printable_run(p + from, data.size() - from, spaces, at_signs), plain - from) << size;
                ASSERT_EQ(spaces, plain_spaces) << size << " from " << from;
                ASSERT_EQ(at_signs, plain_at_signs) << size << " from " << from;
            }
            std::string lowered = data, expected = data;
            span::lower_ascii(reinterpret_cast<uint8_t*>(lowered.data()), lowered.size());
            for (char& ch : expected) ch = static_cast<char>(magpie::detail::ascii_lower(static_cast<uint8_t>(ch)));
            ASSERT_EQ(lowered, expected) << size;
        }
    }
}

TEST(SpanScanCounts, LowersUpToTheFoldStopAsTheByteLoopDoes) {
    std::mt19937 rng(13);
    // Zero, '(' and the high bytes stop the folding; ')' and 0x7F are near misses that must be
    // passed over.
    const std::string stops = std::string("\0(\x80\xfe)\x7f", 6);
    for (unsigned per_mille : {0u, 3u, 30u, 300u}) {
        for (int round = 0; round < 400; ++round) {
            const std::string data = generate(rng, rng() % 200, round % 2 ? stops : kAllBytes, per_mille);
            for (size_t from = 0; from < 17 && from <= data.size(); ++from) {
                std::string ours = data, plain = data;
                const size_t n = data.size() - from;
                const size_t stop = span::lower_to_fold_stop(reinterpret_cast<uint8_t*>(ours.data()) + from, n);
                size_t i = from;
                for (; i < data.size(); ++i) {
                    const auto c = static_cast<uint8_t>(plain[i]);
                    // The test comes before the lowering, so the stopping byte and what follows it
                    // stay as they were. In "AB(CD" the result is "ab(CD" with a stop of 2.
                    if (c == 0 || c > 127 || c == '(') break;
                    plain[i] = static_cast<char>(magpie::detail::ascii_lower(c));
                }
                ASSERT_EQ(stop, i - from) << "round " << round << " from " << from;
                // Compares the whole string, so a write before from or behind the stop fails too.
                ASSERT_EQ(ours, plain) << "round " << round << " from " << from;
            }
        }
    }
}

// ---- the line reader ----

// One line, byte by byte through the getter.
uint16_t read_line_plain(FIPROBE* probe, char* line) {
    uint16_t length = 0;
    // A full line leaves its line end unread: 1022 letters and a '\n' give a line of 1022, and the
    // next call gives an empty line. The caller's buffer needs one more byte for the terminator.
    while (length < 1022) {
        const uint16_t c = FIProbeGetByte(probe);
        // A form feed is consumed and ends the line at once, without looking for a partner as CR
        // and LF do.
        if (c == kProbeEnd || c == '\f') break;
        if (c == '\n' || c == '\r') {
            // CR LF and LF CR both count as one line end, while CR CR and LF LF are two.
            const uint16_t pair = c == '\n' ? '\r' : '\n';
            const uint16_t d = FIProbeGetByte(probe);
            // At the end of the stream no byte was read, so there is none to give back.
            if (d != kProbeEnd && d != pair) give_back_byte(probe);
            break;
        }
        line[length++] = static_cast<char>(c);
    }
    line[length] = 0;
    return length;
}

// Every line of data with its length and the position after it.
template <class Reader>
std::vector<std::string> all_lines(const std::string& data, Reader reader) {
    std::vector<std::string> out;
    on_probe(data, [&](FIPROBE* probe) {
        // Filled with a nonzero byte so that a reader that forgets the terminator shows up as
        // "unterminated" and not as a lucky zero.
        std::vector<char> line(magpie::detail::kLineBufferSize, '#');
        // The cap keeps a reader that makes no progress from looping for ever.
        for (int calls = 0; calls < 20000; ++calls) {
            const uint16_t length = reader(probe, line.data());
            // The position is recorded with the text, so a reader that returns the right line but
            // consumes one byte too many or too few still differs.
            out.push_back(std::string(line.data(), length) + "|" + std::to_string(length) + "@" +
                          std::to_string(FIProbeTell(probe)) + (line[length] == 0 ? "" : " unterminated"));
            // Length 0 alone also means an empty line, so the position has to be at the end as
            // well.
            if (length == 0 && FIProbeTell(probe) >= static_cast<int64_t>(data.size())) break;
        }
        return uint16_t{0};
    });
    return out;
}

TEST(SpanScanLines, ReadLineMatchesTheByteLoop) {
    std::mt19937 rng(3);
    // The zero byte and 0x85 are not line ends for this reader and must come through as part of
    // the line.
    const std::string ends = std::string("\n\r\f\0\x85", 5);
    for (uint32_t kb : {1u, 2u}) {
        WindowKilobytes window(kb);
        for (int round = 0; round < 120; ++round) {
            // From short lines to lines longer than the 1022 bytes kept.
            const unsigned per_mille = round % 4 == 0 ? 0 : round % 4 == 1 ? 1 : round % 4 == 2 ? 20 : 300;
            const std::string data = generate(rng, rng() % 5000, ends, per_mille);
            ASSERT_EQ(all_lines(data, FIReadLine), all_lines(data, read_line_plain)) << kb << " KiB, round " << round;
        }
        // A line end at each place around the first window's end.
        for (size_t at = 1018; at < 1030; ++at) {
            for (const char* eol : {"\r\n", "\n\r", "\r", "\n", "\f", "\r\r", "\n\n"}) {
                std::string data(at, 'a');
                data += eol;
                data += "next line\r\nlast";
                ASSERT_EQ(all_lines(data, FIReadLine), all_lines(data, read_line_plain)) << kb << " KiB, at " << at;
            }
        }
    }
}

// ---- header folding ----

uint16_t fold_plain(char* line, uint16_t length, bool* bad) {
    *bad = false;
    uint16_t out = 0;
    bool in_comment = false;
    for (uint16_t i = 0; i < length; ++i) {
        const auto c = static_cast<uint8_t>(line[i]);
        // Tested before the comment state, so a bad byte inside parentheses stops the folding too.
        if (c == 0 || c > 127) {
            *bad = true;
            // The rest moves down unfolded, bad byte included; the ranges can overlap, hence
            // memmove. "AB(x)C\xff" followed by "DE" has i = 6 and out = 3, and becomes "abc\xff"
            // and "DE", length 6.
            std::memmove(line + out, line + i, length - i);
            out = static_cast<uint16_t>(out + (length - i));
            break;
        }
        if (in_comment) {
            // Comments do not nest: the first ')' closes, so "(a(b)c)" leaves "c)". A ')' outside
            // a comment is kept.
            in_comment = c != ')';
            continue;
        }
        if (c == '(') {
            in_comment = true;
            continue;
        }
        line[out++] = static_cast<char>(magpie::detail::ascii_lower(c));
    }
    line[out] = 0;
    return out;
}

TEST(SpanScanFold, FoldHeaderLineMatchesTheByteLoop) {
    std::mt19937 rng(5);
    const std::string interesting = std::string("()\0\x80\xc3\xff", 6);
    for (int round = 0; round < 3000; ++round) {
        const unsigned per_mille = round % 3 == 0 ? 0 : round % 3 == 1 ? 10 : 150;
        // At most 1022 bytes, which leaves room for the terminator in the 1024-byte buffers.
        const std::string text = generate(rng, rng() % 1023, interesting, per_mille);
        std::vector<char> ours(1024, '#'), plain(1024, '#');
        std::memcpy(ours.data(), text.data(), text.size());
        std::memcpy(plain.data(), text.data(), text.size());
        bool ours_bad = false, plain_bad = false;
        const auto length = static_cast<uint16_t>(text.size());
        ASSERT_EQ(FIFoldHeaderLine(ours.data(), length, &ours_bad), fold_plain(plain.data(), length, &plain_bad));
        // Covers all 1024 bytes, so what is left behind the terminator has to match as well, not
        // just the folded line.
        ASSERT_EQ(ours, plain) << "round " << round;
        ASSERT_EQ(ours_bad, plain_bad) << "round " << round;
    }
}

// ---- the PDF search ----

// The search byte by byte; answers the verdict and leaves the probe where
// the verifier leaves it.
uint16_t pdf_plain(FIPROBE* probe) {
    FIProbeSetPosition32(probe, 0);
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;
    const uint16_t b0 = FIProbeGetByte(probe);
    const uint16_t b1 = FIProbeGetByte(probe);
    const uint16_t b2 = FIProbeGetByte(probe);
    // Three bytes are read up front to look for the byte-order mark, so a shorter stream is
    // rejected here.
    if (b0 == kProbeEnd || b1 == kProbeEnd || b2 == kProbeEnd) return 0;
    // Absolute offset of the next byte to examine. It starts at 3 behind a mark, so the mark uses
    // up part of the 2127 bytes searched.
    int64_t counter = 3;
    if (!(b0 == 0xEF && b1 == 0xBB && b2 == 0xBF)) {
        if (!FIProbeSetPosition32(probe, 0)) return 0;
        counter = 0;
    }
    while (counter < 2127) {
        // Counted before the read, so during a match attempt it already names the byte after the
        // '%'.
        ++counter;
        uint16_t c = FIProbeGetByte(probe);
        if (c == kProbeEnd) return 0;
        if (c != '%') continue;
        bool match = true;
        for (const char* t = "PDF-1."; *t; ++t) {
            c = FIProbeGetByte(probe);
            if (c == kProbeEnd) return 0;
            if (c != static_cast<uint8_t>(*t)) {
                match = false;
                break;
            }
        }
        if (!match) {
            // Goes back to just behind the '%', not behind the mismatch. With "%%PDF-1.4" at 500
            // the first attempt fails on the second '%'; the seek to 501 lets that one start the
            // real match.
            if (FIProbeSeek(probe, counter, 0) != 0) return 0;
            continue;
        }
        c = FIProbeGetByte(probe);
        // Ends the whole search, not just this attempt: "%PDF-1.%PDF-1.5" is rejected although a
        // full header follows.
        if (c < '0' || c > '9') return 0;
        // Doubles as the check that ten bytes follow, and moves the probe: a '%' at 1016 leaves it
        // at 1016 + 8 + 10 = 1034.
        if (FIProbeSkip(10, probe) != 0) return 0;
        return 1557;
    }
    return 0;
}

template <class Verifier>
std::string verdict_and_position(const std::string& data, Verifier verifier) {
    std::string out;
    on_probe(data, [&](FIPROBE* probe) {
        const uint16_t answer = verifier(probe);
        // Told before the callback ends, and for rejections too, so the verifier must also stop at
        // the same place when it answers 0.
        out = std::to_string(answer) + "@" + std::to_string(FIProbeTell(probe));
        return answer;
    });
    return out;
}

TEST(SpanScanPdf, SearchMatchesTheByteLoop) {
    std::mt19937 rng(9);
    const std::vector<std::string> pieces = {"%", "%%", "%PDF-1.", "%PDF-1.4", "%PDF-1.x", "%PDF-2.0", "%PD", "PDF-1.7"};
    for (uint32_t kb : {1u, 2u}) {
        WindowKilobytes window(kb);
        for (int round = 0; round < 600; ++round) {
            std::string data = round % 5 == 0 ? "\xef\xbb\xbf" : "";
            // Half of the sizes fall in 2100 to 2159, close around the search bound of 2127; the
            // others spread from 0 to 2399.
            const size_t size = rng() % 2 ? rng() % 2400 : 2100 + rng() % 60;
            while (data.size() < size) {
                if (rng() % 40 == 0)
                    data += pieces[rng() % pieces.size()];
                else
                    data += static_cast<char>("ab %\n"[rng() % 5]);
            }
            // Now and then a header straddling the search bound or a window end.
            if (round % 7 == 0) {
                // The modulus must equal the number of offsets in the list.
                const size_t at = std::vector<size_t>{1020, 1022, 1023, 2040, 2045, 2120, 2126, 2127}[rng() % 8];
                if (data.size() < at) data.resize(at, 'z');
                data.insert(at, "%PDF-1.6");
            }
            // The cut may remove the planted header, or fall inside it or the ten bytes behind it,
            // which exercises the early ends of the stream.
            data.resize(std::min(data.size(), size + rng() % 20));
            ASSERT_EQ(verdict_and_position(data, FIVerifyPDF), verdict_and_position(data, pdf_plain))
                << kb << " KiB, round " << round;
        }
        // One header, or one false start and a header, around the search
        // bound and the window ends, behind filler without a '%'.
        for (const char* mark : {"", "\xef\xbb\xbf"}) {
            for (size_t at : {1016u, 1020u, 1023u, 1024u, 2040u, 2047u, 2118u, 2119u, 2120u, 2121u, 2125u, 2126u, 2127u}) {
                for (const char* header : {"%PDF-1.5", "%%PDF-1.5", "%PDF-1.%PDF-1.5", "%PDF-1.5 0123456789"}) {
                    // The tail of 0 to 13 bytes falls on both sides of the ten required. The last
                    // header brings eleven bytes of its own after the digit, so it has enough with
                    // any tail. Behind a mark the '%' sits three bytes later than at.
                    std::string data = std::string(mark) + std::string(at, 'q') + header + std::string(rng() % 14, 'y');
                    ASSERT_EQ(verdict_and_position(data, FIVerifyPDF), verdict_and_position(data, pdf_plain))
                        << kb << " KiB, " << header << " at " << at;
                }
            }
        }
    }
}

}  // namespace
