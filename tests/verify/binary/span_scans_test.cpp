// Scans that pass over runs of bytes a window span (or sixteen bytes) at a
// time must answer exactly what the plain byte-at-a-time scans answered and
// leave the probe where those left it. Each test here holds such a plain
// version, reading the bytes from a string, and compares the two on many
// generated inputs: short ones, and ones whose lines, runs and codes fall
// across the refills of a one- or two-kilobyte probe window.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_scan.h"
#include "verify/text/inline_text.h"
#include "magpie/host.h"
#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/text_coded.h"
#include "verify/binary/verifiers.h"

using namespace std::string_literals;
using magpie::test::BytesProbe;

using magpie::test::WindowKilobytes;

namespace {

// Checks fast scans by running them beside byte-at-a-time models and demanding equal results. The
// models for text lines, DIF and command codes draw their bytes from Reader, and for these the
// final position has to agree with the probe's as well as the answer. The high-bit word model
// works on the bytes directly and only its answer is compared. Inputs come from generators with
// fixed seeds, so a trial number in a failure message leads back to its data. The MPEG test has no
// model and works out the wanted answer from offsets.
constexpr uint16_t kEnd = 0xFFFF;

// Bytes of a string read one at a time, as the getter delivers them.
struct Reader {
    // Held by reference, so the string must outlive the reader.
    const std::string& data;
    size_t pos = 0;
    bool ended = false;  // the last read found the end of the data

    // kEnd lies outside the byte range, so a data byte FF is not mistaken for the end. At the end
    // pos stays where it is and further calls give kEnd again.
    uint16_t get() {
        ended = pos >= data.size();
        return ended ? kEnd : static_cast<uint8_t>(data[pos++]);
    }
    void give_back() {
        // A read that hit the end consumed nothing; stepping back after it would deliver the last
        // real byte twice.
        if (!ended && pos > 0) --pos;
    }
};

// pieces must not be empty, or size() - 1 wraps round.
std::string pick(std::mt19937& rng, const std::vector<std::string>& pieces) {
    return pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
}

// n must be at least 1 for the same reason; callers test for empty strings first.
size_t below(std::mt19937& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(below(rng, 256));
    return s;
}

// --- the run searches ----------------------------------------------------------

// Every length up to 80 and every class byte at every position, plus random
// contents: the searches agree with plain loops.
TEST(ByteScan, SearchesAgreeWithPlainLoops) {
    namespace scan = magpie::detail::scan;
    // These two conditions repeat the template arguments of the searches below and have to change
    // together with them.
    auto any = [](uint8_t c) { return c == 0x0B || c == 0xAE || c == 0xD4; };
    // The limit itself does not match: A0 is outside, A1 inside.
    auto any_or_above = [](uint8_t c) { return c == 0x0D || c == 0x1B || c > 0xA0; };
    auto plain_first = [](const uint8_t* p, size_t n, auto in) {
        for (size_t i = 0; i < n; ++i)
            if (in(p[i])) return i;
        return n;
    };
    auto plain_last = [](const uint8_t* p, size_t n, auto in) {
        // i runs one above the index so that an unsigned counter can stop at 0. As in the forward
        // search, n means nothing was found.
        for (size_t i = n; i > 0; --i)
            if (in(p[i - 1])) return i - 1;
        return n;
    };
    std::mt19937 rng(7);
    // Lengths 0 to 80 take in empty input, runs shorter than sixteen bytes and every remainder
    // after whole groups of sixteen.
    for (size_t n = 0; n <= 80; ++n) {
        // Trials rotate through random bytes, planted class bytes and nothing but 'a', where the
        // searches must return n.
        for (int trial = 0; trial < 60; ++trial) {
            std::string s(n, 'a');
            if (trial % 3 == 0) s = random_bytes(rng, n);
            if (trial % 3 == 1 && n > 0) {
                // One or two class bytes at chosen places, the rest ordinary.
                s[below(rng, n)] = static_cast<char>(trial % 2 ? 0xAE : 0xA1);
                // 0B belongs only to the class without a limit, A1 only to the one with it, and AE
                // to both, so the searches can differ on the same bytes.
                if (trial % 4 == 1) s[below(rng, n)] = '\x0b';
            }
            const auto* p = reinterpret_cast<const uint8_t*>(s.data());
            // The inner parentheses stop the macro from splitting the template arguments at their
            // commas.
            ASSERT_EQ((scan::find_any<0x0B, 0xAE, 0xD4>(p, n)), plain_first(p, n, any)) << n;
            ASSERT_EQ((scan::find_any_or_above<0xA0, 0x0D, 0x1B>(p, n)), plain_first(p, n, any_or_above)) << n;
            ASSERT_EQ((scan::find_last_of_any<0x0B, 0xAE, 0xD4>(p, n)), plain_last(p, n, any)) << n;
        }
    }
}

// --- text lines ----------------------------------------------------------------

int plain_read_line(Reader& r, char* buffer, uint32_t capacity) {
    // There is no room even for the terminator, so the buffer is not touched and nothing is read.
    if (capacity == 0) return 1;
    uint32_t length = 0;
    int result = 1;
    // One place is kept for the terminator. A full buffer returns 1 and leaves the rest, line end
    // included, to the next call: with capacity 3, "abcd" and a line feed come out as "ab", "cd"
    // and an empty line.
    while (length + 1 < capacity) {
        const uint16_t c = r.get();
        // A NUL is consumed, the end is not. Both give 0, and the text read before them stays in
        // the buffer.
        if (c == kEnd || c == 0) {
            result = 0;
            break;
        }
        if (c == '\n' || c == '\r') {
            // CR LF and LF CR are one line end, CR CR is two. A byte that is not the partner
            // belongs to the next line and goes back.
            const uint16_t pair = c == '\n' ? '\r' : '\n';
            if (r.get() != pair) r.give_back();
            break;
        }
        buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = 0;
    return result;
}

// Lines of every length around the capacities read, ended by every kind
// of line end, by NULs and by the end of the data.
std::string text_lines(std::mt19937& rng, size_t size) {
    // The empty entry joins two lines into a longer one; the NUL entry needs its s suffix, or it
    // would be empty too.
    static const std::vector<std::string> kEnds = {"\r\n", "\n\r", "\r", "\n", "\r\r", "\n\n", "\0"s, ""};
    std::string s;
    while (s.size() < size) {
        const size_t length = below(rng, 5) == 0 ? below(rng, 300) : below(rng, 90);
        for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + below(rng, 26));
        s += pick(rng, kEnds);
    }
    // The cut can fall inside a line or between a CR and its LF.
    s.resize(size);
    return s;
}

TEST(SpanScans, TextLinesMatchTheByteLoop) {
    std::mt19937 rng(11);
    // Capacity 1 has room for the terminator only, so such a call reads nothing. 400 exceeds a
    // generated line unless several are joined.
    const uint32_t kCapacities[] = {1, 2, 3, 17, 80, 128, 400};
    for (uint32_t kb : {1u, 2u}) {
        WindowKilobytes window(kb);
        for (int trial = 0; trial < 150; ++trial) {
            const std::string data = text_lines(rng, trial < 20 ? below(rng, 40) : 600 + below(rng, 3000));
            BytesProbe probe(data);
            ASSERT_TRUE(probe.get());
            FIProbeSeek(probe, 0, 0);
            Reader r{data};
            for (int line = 0; line < 200 && r.pos <= data.size(); ++line) {
                const uint32_t capacity = kCapacities[below(rng, std::size(kCapacities))];
                // Both buffers begin as X and have one byte beyond the capacity, so comparing them
                // whole also shows writes behind the terminator or past the capacity.
                std::vector<char> got(capacity + 1, 'X'), want(capacity + 1, 'X');
                const int got_result = FIReadTextLine(got.data(), capacity, probe);
                const int want_result = plain_read_line(r, want.data(), capacity);
                ASSERT_EQ(got_result, want_result) << "trial " << trial << " line " << line;
                ASSERT_EQ(got, want) << "trial " << trial << " line " << line;
                ASSERT_EQ(FIProbeTell(probe), static_cast<int64_t>(r.pos)) << "trial " << trial << " line " << line;
                // Only the end of the data stops the loop, not a result of 0, so lines behind a
                // NUL are compared too.
                if (r.ended) break;
            }
        }
    }
}

uint16_t plain_dif(const std::string& data, size_t* end) {
    Reader r{data};
    bool table = false, vectors = false, tuples = false, dat = false;
    char line[80];
    for (int lines = 0; lines < 20; ++lines) {
        int length = 0;
        bool last = false;
        // A longer line is taken in pieces of 79, each counted among the twenty: 200 characters
        // make three. Exactly 79 make one piece plus an empty line, since the line end is then
        // read by itself.
        while (length < 79) {
            const uint16_t c = r.get();
            if (c == kEnd || c == 0) {
                last = true;
                break;
            }
            if (c == '\n' || c == '\r') {
                const uint16_t pair = c == '\n' ? '\r' : '\n';
                if (r.get() != pair) r.give_back();
                break;
            }
            line[length++] = static_cast<char>(c);
        }
        // A line broken off by a NUL or the end is not tested, so a final DATA without a line end
        // does not count.
        if (last) break;
        line[length] = 0;
        // Only the beginning is compared: TABLEAU counts as TABLE, but DAT does not count as DATA.
        // The loop goes on after all four are seen, which matters for the end position.
        if (std::strncmp(line, "TABLE", 5) == 0) table = true;
        if (std::strncmp(line, "VECTORS", 7) == 0) vectors = true;
        if (std::strncmp(line, "TUPLES", 6) == 0) tuples = true;
        if (std::strncmp(line, "DATA", 4) == 0) dat = true;
    }
    *end = r.pos;
    return table && vectors && tuples && dat ? 1472 : 0;
}

TEST(SpanScans, DifMatchesTheByteLoop) {
    static const std::vector<std::string> kLines = {
        "TABLE", "VECTORS", "TUPLES", "DATA", "0,1", "\"\"", "1,0", "BOT", "EOD", "-1,0", "TABLEAU", "DAT",
        std::string(78, 'v'), std::string(79, 'w'), std::string(80, 'x') + "DATA", std::string(200, 'y'),
    };
    static const std::vector<std::string> kEnds = {"\r\n", "\n\r", "\r", "\n", "\r\r", "\n\n"};
    std::mt19937 rng(13);
    int found = 0;
    for (uint32_t kb : {1u, 2u}) {
        WindowKilobytes window(kb);
        for (int trial = 0; trial < 400; ++trial) {
            // In odd trials the z line has 900 to 1029 characters and uses 12 to 14 of the twenty
            // lines, which leaves six to eight for the keywords.
            std::string data;
            // Long lines first push the header lines across the first refill.
            if (trial % 2) data = std::string(900 + below(rng, 130), 'z') + "\r\n";
            const size_t count = below(rng, 26);
            for (size_t i = 0; i < count; ++i) {
                data += pick(rng, kLines);
                data += below(rng, 40) == 0 ? "\0"s : pick(rng, kEnds);
            }
            // The cut may fall inside a keyword or a line-end pair.
            if (below(rng, 4) == 0 && !data.empty()) data.resize(below(rng, data.size()));
            BytesProbe probe(data);
            ASSERT_TRUE(probe.get());
            size_t end = 0;
            const uint16_t want = plain_dif(data, &end);
            ASSERT_EQ(FIVerifyDIF(probe), want) << "trial " << trial;
            ASSERT_EQ(FIProbeTell(probe), static_cast<int64_t>(end)) << "trial " << trial;
            found += want != 0;
        }
    }
    EXPECT_GT(found, 20);  // the inputs reach both answers
}

// --- high-bit words ------------------------------------------------------------

bool plain_blank(uint8_t c) { return c == 0x09 || c == 0x0D || c == 0x0F || c == 0x1E || c == 0x20 || c == 0xA0; }
bool plain_line_end(const uint8_t* b, uint32_t i, uint32_t n) {
    // Two bytes are needed, so a CR in last place is no line end.
    return i + 1 < n && (b[i] == 0x0D || b[i] == 0x8D) && b[i + 1] == 0x0A;
}

// Walks back from e and judges each word by the byte in front of a blank. It returns the number of
// marked words, or -1 once a word rules the line out. A word that reaches e without a blank behind
// it is not judged. e is signed because it can be -1.
int plain_marked_words(const uint8_t* b, uint32_t s, int64_t e) {
    int marks = 0;
    for (int64_t j = e; j > static_cast<int64_t>(s);) {
        if (!plain_blank(b[j])) {
            --j;
            continue;
        }
        int64_t k = j;
        while (k > static_cast<int64_t>(s) && plain_blank(b[k])) --k;
        // A single byte at s is not counted as a word.
        if (k <= static_cast<int64_t>(s)) break;
        const uint8_t w = b[k];
        // A word ending in an ordinary character rejects the whole line. What passes is a byte
        // above A0 or a control that is not a blank, such as 00.
        if (w >= 0x21 && w <= 0x9F) return -1;
        if (k - 3 > static_cast<int64_t>(s)) {
            const uint8_t x = b[k - 1], y = b[k - 2], z = b[k - 3];
            // Three different bytes above 80 before the last one also reject the line: FF FE FD FC
            // fails when it stands far enough from s, while "zz" E9 E9 passes.
            if (x > 0x80 && y > 0x80 && z > 0x80 && x != y && y != z && x != z) return -1;
        }
        ++marks;
        j = k - 1;
    }
    return marks;
}

uint16_t plain_high_bit_words(const std::string& data) {
    // Only the first 1024 bytes count.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), 1024));
    if (n == 0) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    int lines = 0, high_runs = 0;
    for (uint32_t s = 0; s < n;) {
        int marks = 0;
        uint32_t i = s;
        while (i + 1 < n) {
            if (plain_line_end(b, i, n)) {
                // A line end at the very start is an empty line and moves the start past it;
                // elsewhere it closes the line.
                if (i != s) break;
                s = i = i + 2;
                continue;
            }
            if (b[i] > 0xA0) {
                const uint32_t run_start = i;
                while (i + 1 < n && b[i] > 0xA0) ++i;
                // Runs are counted over the whole sample, and the eleventh of three or more bytes
                // gives 0 however many lines were found.
                if (i - run_start >= 3 && ++high_runs > 10) return 0;
            }
            if (i + 2 < n && b[i] == 0x1B && b[i + 1] > 0x80 && b[i + 2] == 0x1C) {
                ++marks;
                // This stops on the 1C, which the next round steps over as an ordinary byte.
                i += 2;
            } else if (plain_line_end(b, i, n)) {
                // Reached when skipping a high run has left i on a line end.
                break;
            } else {
                ++i;
            }
        }
        const int words = plain_marked_words(b, s, static_cast<int64_t>(i) - 1);
        // A line counts once however many marks it has, and a -1 discards its 1B marks as well.
        if (words >= 0 && marks + words != 0) ++lines;
        s = i + 2;
    }
    return lines >= 4 ? 1003 : 0;
}

TEST(SpanScans, HighBitWordsMatchTheByteLoop) {
    // The literal is split before the b, which would otherwise be read as another hex digit of the
    // escape.
    static const std::vector<std::string> kMarkedWords = {"xy\xE9", "zz\xE9\xE9", "a\x1B\x85\x1C" "b", "\xE9",
                                                          "w\x85", "\0"s};
    static const std::vector<std::string> kOtherWords = {"abc", "\x1B\x85", "\x1B", "\xC1\xC2", "\r", "\x8D", "\n",
                                                         "\xFF\xFE\xFD\xFC", "\x1B\x85\x1C", "q\xE1\xE2\xE3"};
    static const std::vector<std::string> kBlanks = {" ", "\t", "\xA0", "\x0F", "\x1E", "  ", "\r", " \r "};
    static const std::vector<std::string> kEnds = {"\r\n", "\r\n", "\x8D\n", "\r\n\r\n", "\r", ""};
    std::mt19937 rng(17);
    int found = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string data;
        // Sizes fall on both sides of the 1024 bytes that are examined.
        const size_t size = trial < 300 ? below(rng, 24) : below(rng, 1300);
        while (data.size() < size) {
            if (below(rng, 12) == 0) data += random_bytes(rng, 1 + below(rng, 40));
            // A line of words, most of them marked on most lines.
            const bool marked = below(rng, 4) != 0;
            for (size_t words = 1 + below(rng, 6); words > 0; --words) {
                data += marked && below(rng, 30) != 0 ? pick(rng, kMarkedWords) : pick(rng, kOtherWords);
                data += pick(rng, kBlanks);
            }
            data += pick(rng, kEnds);
        }
        const uint16_t want = plain_high_bit_words(data);
        ASSERT_EQ(magpie::test::verify_bytes(FIVerifyHighBitWords, data), want) << "trial " << trial;
        found += want != 0;
    }
    EXPECT_GT(found, 100);
}

// --- embedded command codes ------------------------------------------------------

// The command scan of the plain version, over a string.
class PlainCommandScan {
public:
    explicit PlainCommandScan(const std::string& data) : r_{data} {}

    // Examines a byte per round until the data ends or the budget of 4096 is spent, then chooses
    // an answer from three counters. Blocks and commands move the reader on inside a round.
    uint16_t run() {
        uint16_t c = r_.get();
        if (c == kEnd) budget_ = 0;
        if (c == '+') {
            const uint16_t d = r_.get();
            if (d == kEnd) {
                budget_ = 0;
            } else if (plus_code(d)) {
                // A + code at the very start is worth 30, so two more reach the 32 asked for
                // below. prev_ is still 0 when this code is examined, so it is not counted again.
                plus_ = 30;
                c = d;
            } else {
                r_.give_back();
            }
        }
        // A leading NUL rules out 1033 for good, as nothing sets balanced_ back to true.
        balanced_ = c != 0;
        while (budget_ > 0) {
            examine(c);
            if (budget_ == 0) break;
            prev2_ = prev_;
            prev_ = c;
            c = r_.get();
            if (c == kEnd) {
                // Codes left open matter only when the data ends, not when the budget runs out.
                if (open_ != 0) balanced_ = false;
                break;
            }
            // The byte read as the budget reaches 0 is consumed but not examined.
            if (--budget_ == 0) break;
        }
        // The order settles ties: with three headers and three commands, 1022 is given before 1033
        // is tried, as long as blocks_ holds.
        if (plus_ >= 32 && plus_ >= headers_ && plus_ >= commands_) return 1034;
        if (blocks_ && headers_ >= 2 && headers_ >= plus_ && headers_ >= commands_) return 1022;
        if (balanced_ && commands_ >= 3 && commands_ >= plus_ && commands_ >= headers_) return 1033;
        return 0;
    }
    size_t position() const { return r_.pos; }

private:
    static bool plus_code(uint16_t c) { return c == 0xD1 || c == 0xD2 || c == 0xD4; }
    static bool letter(uint16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool value_byte(uint16_t c) { return letter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.'; }
    static bool command(int32_t v) {
        static const char* const kList[] = {"AL", "BB", "BT", "CO", "CT", "DA", "EC", "EL", "FC", "FD", "FL", "FM", "FN",
                                            "FR", "FS", "IP", "JU", "LB", "LD", "LL", "LM", "LS", "MD", "NB", "NJ", "NS",
                                            "OF", "PA", "PG", "PL", "PN", "PS", "PT", "RF", "RH", "RM", "RT", "SF", "SN",
                                            "SP", "SS", "TM", "TP", "TR", "TS", "US", "NF", "DF", "UL"};
        for (const char* c : kList)
            if (v == (static_cast<uint8_t>(c[0]) << 8 | static_cast<uint8_t>(c[1]))) return true;
        return false;
    }

    void examine(uint16_t c) {
        if (c == 0x0B) {
            if (!blocks_) return;
            // A header block may start at the first byte, where the budget is still whole, or
            // after CR LF. Bytes read inside a block never reach prev_, so the CR LF closing one
            // block does not permit another directly behind it.
            if (!(budget_ == 4096 || (prev2_ == '\r' && prev_ == '\n'))) {
                blocks_ = false;
                return;
            }
            parse_or_rewind(true);
        } else if (c == 0x0F) {
            if (blocks_) parse_or_rewind(false);
        } else if (c == 0xAE) {
            ++open_;
            // A known pair is passed over without cost to the budget; an unknown one goes back and
            // is examined byte by byte. open_ has risen either way, so an AF is still due. If the
            // data ends here, a budget of 1 lets run() meet the end once more and clear balanced_.
            const uint16_t hi = r_.get(), lo = r_.get();
            if (hi == kEnd || lo == kEnd)
                budget_ = 1;
            else if (command(hi << 8 | lo))
                ++commands_;
            else
                r_.pos -= 2;
        } else if (c == 0xAF) {
            if (open_ > 0)
                --open_;
            else
                balanced_ = false;
        } else if (plus_code(c) && prev_ == '+') {
            ++plus_;
        }
    }

    void parse_or_rewind(bool header) {
        // This is the opening byte itself. After a failure run() reads it again, now without
        // effect because blocks_ is false. The budget spent is restored, but items already added
        // to headers_ stay counted.
        const size_t opening = r_.pos - 1;
        int local = budget_;
        if (header ? header_block(local) : field(local)) {
            budget_ = local;
            return;
        }
        blocks_ = false;
        r_.pos = opening;
    }

    // Reads items of a word and a value, separated by commas, up to CR LF. "AB 12, CD 3" counts
    // one item at the comma and one at the CR, so a single block can supply the two headers that
    // 1022 needs.
    bool header_block(int& local) {
        enum { kBetween, kWord, kValue, kLineEnd } state = kBetween;
        int items = 0, word = 0, value = 0;
        bool lone_j = false;
        for (;;) {
            // Running out of budget inside a block is no failure.
            if (local == 0) return true;
            // No state accepts kEnd, so data that ends inside a block makes it fail.
            const uint16_t c = r_.get();
            --local;
            switch (state) {
                case kBetween:
                    if (c == ' ') break;
                    if (letter(c)) {
                        state = kWord;
                        word = 1;
                        lone_j = c == 'J';
                        break;
                    }
                    if (c == '\r' && items > 0) {
                        state = kLineEnd;
                        break;
                    }
                    return false;
                case kWord:
                    if (letter(c)) {
                        lone_j = false;
                        if (++word > 50) {
                            blocks_ = false;
                            return false;
                        }
                        break;
                    }
                    if (c == ' ') {
                        state = kValue;
                        value = 0;
                        break;
                    }
                    // A J by itself is the one word that needs no value.
                    if (c == ',' && lone_j) {
                        ++headers_;
                        ++items;
                        state = kBetween;
                        break;
                    }
                    return false;
                case kValue:
                    if (c == ',') {
                        if (value == 0 && !lone_j) return false;
                        ++headers_;
                        ++items;
                        state = kBetween;
                        break;
                    }
                    if (c == '\r') {
                        if (value == 0) return false;
                        ++headers_;
                        ++items;
                        // The CR goes back so that kBetween sees it and moves on to the line end;
                        // local is charged for it twice.
                        r_.give_back();
                        state = kBetween;
                        break;
                    }
                    if (value_byte(c)) {
                        ++value;
                        break;
                    }
                    return false;
                case kLineEnd:
                    return c == '\n';
            }
        }
    }

    // Takes bytes from 1F to 7E up to a closing 0E. An empty field is accepted but not counted,
    // and the end of the data fails the range test.
    bool field(int& local) {
        int content = 0;
        while (local > 0) {
            const uint16_t c = r_.get();
            --local;
            if (c == 0x0E) {
                if (content > 0) ++headers_;
                return true;
            }
            if (c < 0x1F || c > 0x7E) return false;
            ++content;
        }
        return true;
    }

    Reader r_;
    int budget_ = 4096;
    bool blocks_ = true;
    bool balanced_ = true;
    int plus_ = 0, headers_ = 0, commands_ = 0, open_ = 0;
    uint16_t prev_ = 0, prev2_ = 0;
};

TEST(SpanScans, CommandCodesMatchTheByteLoop) {
    // Several literals are split because a following A, B or F would extend the hex escape.
    static const std::vector<std::string> kPieces = {
        "+\xD1", "+\xD2", "+\xD4", "+", "\xD1", "\x0B" "AB 12, CD 3\r\n", "\x0BJ, DT 1.2\r\n", "\x0B", "\x0B" "A",
        "\x0F" "name" "\x0E", "\x0F" "na\x01me" "\x0E", "\x0F", "\x0E", "\xAE" "FC" "\xAF", "\xAE" "ZZ", "\xAE" "UL",
        "\xAF", "\xAE", "\r\n", "Some ordinary text, ", std::string(300, 't'), "\0\0\0"s,
    };
    std::mt19937 rng(19);
    std::array<int, 4> answers{};
    for (uint32_t kb : {1u, 2u}) {
        WindowKilobytes window(kb);
        for (int trial = 0; trial < 1200; ++trial) {
            std::string data;
            // Sizes up to 5199 let some inputs outlast the budget of 4096.
            const size_t size = trial < 100 ? below(rng, 16) : below(rng, 5200);
            // Mostly one kind of evidence, so that every answer comes out.
            const size_t bias = below(rng, kPieces.size());
            while (data.size() < size) {
                const size_t roll = below(rng, 10);
                if (roll < 4)
                    data += kPieces[bias];
                else if (roll < 6)
                    data += random_bytes(rng, below(rng, 60));
                else
                    data += pick(rng, kPieces);
            }
            // The cut can leave a block, a command or a + code unfinished.
            if (below(rng, 3) == 0) data.resize(size);
            PlainCommandScan plain(data);
            const uint16_t want = plain.run();
            BytesProbe probe(data);
            ASSERT_TRUE(probe.get());
            ASSERT_EQ(FIVerifyCommandCodes(probe), want) << "trial " << trial;
            ASSERT_EQ(FIProbeTell(probe), static_cast<int64_t>(plain.position())) << "trial " << trial;
            ++answers[want == 1034 ? 1 : want == 1022 ? 2 : want == 1033 ? 3 : 0];
        }
    }
    // The counts cover both window sizes, and refused data has to turn up as well as the three
    // answers.
    for (int seen : answers) EXPECT_GT(seen, 10);
}

// --- the MPEG audio sync search ----------------------------------------------------

// The sync byte is looked for among the 768 bytes after the tags; with a
// one-kilobyte window that search crosses a refill wherever it starts.
TEST(SpanScans, MpegSyncSearchCrossesARefill) {
    WindowKilobytes window(1);
    std::string frames;
    for (int i = 0; i < 6; ++i) {
        // The header stands for MPEG-1 Layer III at 128 kbit/s and 44.1 kHz, where 144 * 128000 /
        // 44100 rounds down to 417 bytes a frame. The filler contains no FF, so it offers no false
        // sync byte.
        std::string f = "\xFF\xFB\x90\x00"s;
        f.resize(417, '\x55');
        frames += f;
    }
    auto id3v2 = [](size_t body) {
        std::string tag = "ID3\x03\x00\x00"s;
        // The tag size is stored seven bits to a byte: 1500 becomes 00 00 0B 5C. It leaves out the
        // ten header bytes.
        for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((body >> shift) & 0x7F);
        return tag + std::string(body, '\0');
    };
    // With the ten header bytes, bodies of 1013 and 1014 end the tag at 1023 and 1024, just before
    // and exactly on the window's edge.
    for (size_t body : {0u, 500u, 1000u, 1013u, 1014u, 1500u, 2100u}) {
        for (size_t gap : {0u, 1u, 300u, 767u, 768u, 769u}) {
            // The search starts after the tag: the frames are found when the
            // sync byte lies among its first 768 bytes.
            const uint16_t want = gap < 768 ? 1707 : 1709;
            EXPECT_EQ(magpie::test::verify_bytes(FIVerifyMPEGAudio, id3v2(body) + std::string(gap, 'a') + frames), want)
                << body << " " << gap;
            // Without a tag the search starts at the first byte.
            const std::string plain = std::string(body, ' ') + std::string(gap, 'a') + frames;
            // Here body and gap both use up the 768 bytes: 500 + 1 is found, 500 + 300 is not, and
            // without a tag that leaves 0.
            EXPECT_EQ(magpie::test::verify_bytes(FIVerifyMPEGAudio, plain), body + gap < 768 ? 1710 : 0) << body << " " << gap;
        }
    }
}

}  // namespace
