// Raw Group 3 fax data: lines coded from the T.4 code tables, decoded back
// and compared by width.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "verify/binary/inline_binary.h"
#include "support/binary_builders.h"
#include "support/streams.h"
#include "verify/binary/verifiers.h"

using magpie::test::FaxWriter;
using magpie::test::identify;

namespace {

// Runs the check over a copy of data in a buffer with zero bytes after it,
// as the in-line check hands it over.
int32_t check(const std::string& data) {
    std::vector<uint8_t> buffer(4096, 0);
    std::copy(data.begin(), data.end(), buffer.begin());
    return FIVerifyFaxG3(buffer.data(), static_cast<uint16_t>(data.size()));
}

FaxWriter lines(int count, int width) {
    FaxWriter w;
    for (int i = 0; i < count; ++i) w.line({width});
    return w;
}

// A line of 1728 pixels with black runs of several code lengths.
const std::vector<int> kDrawnLine = {100, 3, 40, 200, 1000, 63, 64, 258};

TEST(FaxG3, SevenLinesOfOneWidthAreAccepted) {
    // The line ends where the next EOL begins, and the search after it
    // starts inside that EOL: lines 1, 3, 5 and 7 are the ones compared.
    EXPECT_EQ(check(lines(7, 1728).eol().bytes()), 1);
    EXPECT_EQ(check(lines(6, 1728).eol().bytes()), 0);
}

TEST(FaxG3, EveryPageWidthIsAccepted) {
    // Pages end in six EOLs; decoding never runs into the end of the data.
    for (int width : {1728, 2048, 2432, 3456, 4096, 4864})
        EXPECT_EQ(check(lines(7, width).rtc().bytes()), 1) << width;
    EXPECT_EQ(check(lines(7, 1729).rtc().bytes()), 0);
}

TEST(FaxG3, RunsOfBothColoursDecode) {
    FaxWriter w;
    for (int i = 0; i < 7; ++i) w.line(kDrawnLine);
    EXPECT_EQ(check(w.rtc().bytes()), 1);
    // Black make-up runs, the extended codes shared by both colours, and a
    // run of zero.
    FaxWriter wide;
    for (int i = 0; i < 7; ++i) wide.line({0, 1792, 2560, 512});
    EXPECT_EQ(check(wide.rtc().bytes()), 1);
}

TEST(FaxG3, FillBitsBeforeEachEolLetEveryLineCount) {
    // With fill zeros before an EOL the search after a line finds that EOL
    // again, so four lines suffice.
    FaxWriter w;
    for (int i = 0; i < 4; ++i) w.fill_bits(14).line({1728});
    EXPECT_EQ(check(w.fill_bits(14).eol().bytes()), 1);
    EXPECT_EQ(check(lines(4, 1728).eol().bytes()), 0);
}

TEST(FaxG3, FirstAcceptedWidthDecides) {
    // Lines of unaccepted widths are passed over until one decodes to a page width.
    FaxWriter skipped = lines(3, 1000);
    for (int i = 0; i < 7; ++i) skipped.line({1728});
    EXPECT_EQ(check(skipped.rtc().bytes()), 1);
    // A compared line of another width rejects, whatever follows.
    FaxWriter mixed = lines(2, 1728);
    mixed.line({2048}).line({2048});
    for (int i = 0; i < 7; ++i) mixed.line({1728});
    EXPECT_EQ(check(mixed.rtc().bytes()), 0);
}

TEST(FaxG3, OnlyTheReversedBitOrderIsTried) {
    EXPECT_EQ(check(lines(7, 1728).eol().msb_first()), 0);
}

TEST(FaxG3, RejectsDataWithoutEnoughLines) {
    EXPECT_EQ(check(std::string(200, '\x55')), 0);
    EXPECT_EQ(check(std::string(1, '\x80')), 0);
    EXPECT_EQ(check(""), 0);
    EXPECT_EQ(check(lines(3, 1728).bytes()), 0);
}

TEST(FaxFindEOL, TellsWhereThePatternStands) {
    // The EOL at bit 0 of the (bit-reversed) data, then after 3 zero bits.
    auto find = [](std::string bits_first, uint16_t start_bit) {
        std::vector<uint8_t> data(8, 0);
        for (size_t i = 0; i < bits_first.size(); ++i)
            if (bits_first[i] == '1') data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        FIFAXCURSOR c{data.data(), start_bit};
        const int32_t found = FIFaxFindEOL(&c, 4, 0xFFF00000, 0x00100000, 12);
        return std::make_pair(found, static_cast<int>((c.byte - data.data()) * 8 + c.bit));
    };
    EXPECT_EQ(find("000000000001", 0), std::make_pair(1, 12));
    EXPECT_EQ(find("000000000000001", 0), std::make_pair(2, 15));
    EXPECT_EQ(find("0000000000000001", 4), std::make_pair(1, 16));
    EXPECT_EQ(find("0000000000", 0).first, 0);
}

// The search as a window sliding one bit at a time, to compare with.
int32_t slide_to_pattern(FIFAXCURSOR* c, uint16_t remaining, uint32_t mask, uint32_t pattern, uint16_t skip) {
    if (remaining == 0) return 0;
    auto bit_at = [&](size_t at) { return at / 8 < remaining ? (c->byte[at / 8] >> (7 - at % 8)) & 1u : 0u; };
    for (size_t at = c->bit; at < 8u * remaining; ++at) {
        uint32_t window = 0;
        for (size_t i = 0; i < 32; ++i) window = (window << 1) | bit_at(at + i);
        if ((window & mask) == pattern) {
            const int32_t found = at == c->bit ? 1 : 2;
            const size_t end = at + skip;
            c->byte += end / 8;
            c->bit = static_cast<uint16_t>(end % 8);
            return found;
        }
    }
    c->byte += remaining;
    c->bit = 0;
    return 0;
}

TEST(FaxFindEOL, LandsWhereASlidingWindowWould) {
    // Sparse random bits, so that runs of zeros of every length occur, under
    // the EOL mask and other masks of zeros then a one.
    std::mt19937 rng(7);
    const std::pair<uint32_t, uint32_t> patterns[] = {{0xFFF00000, 0x00100000}, {0x80000000, 0x80000000},
                                                      {0xFF000000, 0x01000000}, {0xFFFFFFFF, 0x00000001},
                                                      {0xFFF00000, 0x00200000}, {0x0FF00000, 0x00100000}};
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> data(48);
        const unsigned density = 1 + rng() % 6;
        for (uint8_t& b : data)
            for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>((b << 1) | (rng() % 16 < density ? 1 : 0));
        const auto [mask, pattern] = patterns[round % std::size(patterns)];
        const uint16_t remaining = static_cast<uint16_t>(rng() % 41);
        const uint16_t start = static_cast<uint16_t>(rng() % 8);
        const uint16_t skip = static_cast<uint16_t>(rng() % 16);
        FIFAXCURSOR fast{data.data(), start};
        FIFAXCURSOR slow{data.data(), start};
        const int32_t found = FIFaxFindEOL(&fast, remaining, mask, pattern, skip);
        ASSERT_EQ(found, slide_to_pattern(&slow, remaining, mask, pattern, skip)) << round;
        ASSERT_EQ(fast.byte, slow.byte) << round;
        ASSERT_EQ(fast.bit, slow.bit) << round;
    }
}

struct Decoded {
    uint16_t width;
    int end_bit;  // where the cursor stands afterwards, in bits from the start
};

// Decodes the first line of w with lookup tables built by the test from its
// own code tables, starting just past the first EOL.
Decoded decode_first_line(const FaxWriter& w) {
    const std::string bits = w.msb_first();  // the order decoding reads in
    std::vector<uint8_t> data(bits.begin(), bits.end());
    const auto white = magpie::test::fax_lookup_table(true);
    const auto black = magpie::test::fax_lookup_table(false);
    FIFAXCURSOR c{data.data() + 1, 4};  // bit 12
    const uint16_t width = FIFaxDecodeLine(&c, white.data(), black.data(), static_cast<uint16_t>(data.size() - 1));
    return {width, static_cast<int>((c.byte - data.data()) * 8 + c.bit)};
}

// The length of each code of a lookup table: a code of n bits fills
// 2^(13 - n) entries.
std::vector<int> code_lengths(const std::vector<uint8_t>& table) {
    std::vector<int> entries(256, 0), lengths(256, 0);
    for (uint8_t index : table) ++entries[index];
    for (size_t i = 0; i < entries.size(); ++i)
        for (int n = 1; n <= 13 && entries[i] != 0; ++n)
            if (entries[i] == 1 << (13 - n)) lengths[i] = n;
    return lengths;
}

// Decoding as it reads, one bit at a time, to compare with.
uint16_t decode_bit_by_bit(FIFAXCURSOR* c, const std::vector<uint8_t>& white, const std::vector<uint8_t>& black,
                           uint16_t remaining) {
    static const std::vector<int> white_lengths = code_lengths(white), black_lengths = code_lengths(black);
    const uint8_t* const end = c->byte + remaining;
    uint32_t window = 0;
    int wanted = 13;
    bool is_white = true;
    int total = 0;
    int last_length = 0;
    while (remaining != 0) {
        for (; wanted > 0 && c->byte < end; --wanted) {
            window = (window << 1) | ((*c->byte >> (7 - c->bit)) & 1u);
            if (++c->bit == 8) {
                c->bit = 0;
                ++c->byte;
                --remaining;
            }
        }
        const uint8_t index = (is_white ? white : black)[window & 0x1FFF];
        if (index == 0xFF) break;
        wanted = last_length = (is_white ? white_lengths : black_lengths)[index];
        total += index < 64 ? index : (index - 63) * 64;
        if (index < 64) is_white = !is_white;
    }
    for (int n = 13 - last_length; n > 0; --n) {
        if (c->bit-- == 0) {
            --c->byte;
            c->bit = 7;
        }
    }
    const uint16_t width = static_cast<uint16_t>(total);
    for (uint16_t page : {1728, 2048, 2432, 3456, 4096, 4864})
        if (width == page) return width;
    return 0;
}

TEST(FaxDecodeLine, EndsWhereDecodingBitByBitWould) {
    // Random bits and coded lines cut short, from every bit of a byte, so
    // that lines end at the data's end as well as at codes.
    std::mt19937 rng(11);
    const auto white = magpie::test::fax_lookup_table(true);
    const auto black = magpie::test::fax_lookup_table(false);
    FaxWriter page;
    for (int i = 0; i < 4; ++i) page.line({1728}).line(kDrawnLine).line({0, 1792, 2560, 512});
    const std::string coded = page.rtc().msb_first();
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> data(64);
        if (round % 2 == 0) {
            for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        } else {
            const size_t from = rng() % (coded.size() - data.size());
            std::copy_n(coded.begin() + static_cast<std::ptrdiff_t>(from), data.size(), data.begin());
        }
        const uint16_t offset = static_cast<uint16_t>(16 + rng() % 8);
        const uint16_t remaining = static_cast<uint16_t>(rng() % (data.size() - offset + 1));
        const uint16_t start = static_cast<uint16_t>(rng() % 8);
        FIFAXCURSOR fast{data.data() + offset, start};
        FIFAXCURSOR slow{data.data() + offset, start};
        const uint16_t width = FIFaxDecodeLine(&fast, white.data(), black.data(), remaining);
        ASSERT_EQ(width, decode_bit_by_bit(&slow, white, black, remaining)) << round;
        ASSERT_EQ(fast.byte, slow.byte) << round;
        ASSERT_EQ(fast.bit, slow.bit) << round;
    }
}

TEST(FaxDecodeLine, AnswersOnlyPageWidths) {
    EXPECT_EQ(decode_first_line(FaxWriter().line({1728}).rtc()).width, 1728);
    EXPECT_EQ(decode_first_line(FaxWriter().line(kDrawnLine).rtc()).width, 1728);
    EXPECT_EQ(decode_first_line(FaxWriter().line({0, 1792, 2560, 512}).rtc()).width, 4864);
    EXPECT_EQ(decode_first_line(FaxWriter().line({1000, 728}).rtc()).width, 1728);
    EXPECT_EQ(decode_first_line(FaxWriter().line({1000}).rtc()).width, 0);
}

TEST(FaxDecodeLine, StopsTheLastCodesLengthIntoTheNextEol) {
    // White 1728 (9 bits) and white 0 (8 bits) after the first EOL: the next
    // EOL starts at bit 29, and the cursor ends 8 bits into it.
    const Decoded d = decode_first_line(FaxWriter().line({1728}).eol().eol());
    EXPECT_EQ(d.width, 1728);
    EXPECT_EQ(d.end_bit, 29 + 8);
}

// Samples of up to 2048 bytes and more: random bytes, sparse bits (long runs
// of zeros, so many EOLs), and pages of coded lines of page widths and
// others, with fill bits, flipped bits and junk in front. Fax pages come in
// the stored order (least significant bit first) unless msb_first.
std::vector<uint8_t> sample_bytes(std::mt19937& rng, size_t length, int kind, bool msb_first = false) {
    std::vector<uint8_t> data;
    if (kind == 0) {
        data.resize(length);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    } else if (kind == 1) {
        data.resize(length);
        const unsigned density = 1 + rng() % 6;
        for (uint8_t& b : data)
            for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>((b << 1) | (rng() % 16 < density ? 1 : 0));
    } else {
        static const int kWidths[] = {1728, 2048, 2432, 3456, 4096, 4864, 1000, 1729};
        const int width = kWidths[rng() % std::size(kWidths)];
        FaxWriter w;
        for (int lines = 0; lines % 8 != 0 || w.bytes().size() < length; ++lines) {
            if (rng() % 4 == 0) w.fill_bits(static_cast<int>(rng() % 20));
            // Mostly lines of the page's width, now and then one of another.
            switch (rng() % 8) {
                case 0: w.line({width}); break;
                case 1: w.line(kDrawnLine); break;
                case 2: w.line({0, 1792, 2560, 512}); break;
                default: {
                    std::vector<int> runs;
                    for (int left = width; left > 0;) {
                        const int run = std::min(left, static_cast<int>(rng() % 300));
                        runs.push_back(run);
                        left -= run;
                    }
                    w.line(runs);
                }
            }
            if (rng() % 16 == 0) w.rtc();
        }
        const std::string bytes = msb_first ? w.msb_first() : w.bytes();
        // Now and then a long stretch of junk, so that pages begin late.
        const size_t junk = rng() % 3 != 0 ? 0 : rng() % 4 == 0 ? rng() % 1500 : rng() % 16;
        for (size_t i = 0; i < junk; ++i) data.push_back(static_cast<uint8_t>(rng()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.resize(length);
        for (unsigned flips = rng() % 4 == 0 ? 1 + rng() % 2 : 0; flips > 0 && !data.empty(); --flips)
            data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    return data;
}

TEST(FaxDecodeLine, EndsWhereDecodingBitByBitWouldForEveryLength) {
    // Every length from 0 to 2048 and every start bit, with the data in a
    // buffer of exactly that length, from the start and from near its end,
    // so that lines run into the end of the data from any bit of a word.
    std::mt19937 rng(5);
    const auto white = magpie::test::fax_lookup_table(true);
    const auto black = magpie::test::fax_lookup_table(false);
    for (size_t length = 0; length <= 2048; ++length) {
        const std::vector<uint8_t> sample = sample_bytes(rng, length, static_cast<int>(length % 3), true);
        const size_t tail = length == 0 ? 0 : length - rng() % std::min<size_t>(length, 24);
        for (const size_t offset : {size_t{0}, rng() % (length + 1), tail}) {
            const auto remaining = static_cast<uint16_t>(length - offset);
            // Two bytes go before the data: a cursor given back past its first
            // byte lands there.
            std::vector<uint8_t> buffer(2, 0);
            buffer.insert(buffer.end(), sample.begin() + static_cast<std::ptrdiff_t>(offset), sample.end());
            uint8_t* const data = buffer.data() + 2;
            for (uint16_t start = 0; start < 8; ++start) {
                FIFAXCURSOR fast{data, start};
                FIFAXCURSOR slow{data, start};
                const uint16_t width = FIFaxDecodeLine(&fast, white.data(), black.data(), remaining);
                ASSERT_EQ(width, decode_bit_by_bit(&slow, white, black, remaining)) << length << " " << offset;
                ASSERT_EQ(fast.byte - data, slow.byte - data) << length << " " << offset << " " << start;
                ASSERT_EQ(fast.bit, slow.bit) << length << " " << offset << " " << start;
            }
        }
    }
}

TEST(FaxDecodeLine, EndsWhereDecodingBitByBitWouldAfterEveryEol) {
    // Every line of pages of 2048 bytes, decoded from just past its EOL, so
    // that lines stop at codes and EOLs all through the data.
    std::mt19937 rng(17);
    const auto white = magpie::test::fax_lookup_table(true);
    const auto black = magpie::test::fax_lookup_table(false);
    for (int page = 0; page < 200; ++page) {
        std::vector<uint8_t> data = sample_bytes(rng, 2048, 1 + page % 2, true);
        uint8_t* const end = data.data() + data.size();
        FIFAXCURSOR eol{data.data(), 0};
        int lines = 0;
        while (FIFaxFindEOL(&eol, static_cast<uint16_t>(end - eol.byte), 0xFFF00000, 0x00100000, 12) != 0) {
            const auto remaining = static_cast<uint16_t>(end - eol.byte);
            FIFAXCURSOR fast = eol, slow = eol;
            const uint16_t width = FIFaxDecodeLine(&fast, white.data(), black.data(), remaining);
            ASSERT_EQ(width, decode_bit_by_bit(&slow, white, black, remaining)) << page << " " << lines;
            ASSERT_EQ(fast.byte, slow.byte) << page << " " << lines;
            ASSERT_EQ(fast.bit, slow.bit) << page << " " << lines;
            ++lines;
            if (eol.byte == end) break;
        }
        ASSERT_GT(lines, 10) << page;
    }
}

TEST(FaxDecodeLine, TablesOfTheCallersOwnAreDecodedWith) {
    // Without the white make-up code for 1728 and the black terminating code
    // for 2, lines that use them stop there.
    auto white = magpie::test::fax_lookup_table(true);
    auto black = magpie::test::fax_lookup_table(false);
    std::replace(white.begin(), white.end(), uint8_t{64 + 26}, uint8_t{0xFF});
    std::replace(black.begin(), black.end(), uint8_t{2}, uint8_t{0xFF});
    std::mt19937 rng(13);
    int stopped_early = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> data = sample_bytes(rng, 1 + rng() % 300, round % 3, true);
        const auto remaining = static_cast<uint16_t>(data.size());
        const auto start = static_cast<uint16_t>(rng() % 8);
        FIFAXCURSOR own{data.data(), start};
        FIFAXCURSOR slow{data.data(), start};
        FIFAXCURSOR standard{data.data(), start};
        const auto original_white = magpie::test::fax_lookup_table(true);
        const auto original_black = magpie::test::fax_lookup_table(false);
        const uint16_t width = FIFaxDecodeLine(&own, white.data(), black.data(), remaining);
        ASSERT_EQ(width, decode_bit_by_bit(&slow, white, black, remaining)) << round;
        ASSERT_EQ(own.byte, slow.byte) << round;
        ASSERT_EQ(own.bit, slow.bit) << round;
        FIFaxDecodeLine(&standard, original_white.data(), original_black.data(), remaining);
        if (standard.byte != own.byte || standard.bit != own.bit) ++stopped_early;
    }
    EXPECT_GT(stopped_early, 100);
}

// The check as the public search and the bit-at-a-time decoder do it, to
// compare with: bit-reverse, find an EOL, decode the line after it, and
// compare the next three lines with the first one of a page width.
int32_t check_step_by_step(std::vector<uint8_t>& sample, uint16_t count) {
    static const auto white = magpie::test::fax_lookup_table(true);
    static const auto black = magpie::test::fax_lookup_table(false);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t r = 0;
        for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>((r << 1) | ((sample[i] >> bit) & 1));
        sample[i] = r;
    }
    uint8_t* const end = sample.data() + count;
    auto left = [&](const FIFAXCURSOR& c) { return static_cast<uint16_t>(c.byte < end ? end - c.byte : 0); };
    FIFAXCURSOR cursor{sample.data(), 0};
    while (FIFaxFindEOL(&cursor, left(cursor), 0xFFF00000, 0x00100000, 12) != 0) {
        FIFAXCURSOR line = cursor;
        const uint16_t width = decode_bit_by_bit(&line, white, black, left(line));
        if (width == 0) continue;
        for (int i = 0; i < 3; ++i) {
            if (FIFaxFindEOL(&line, left(line), 0xFFF00000, 0x00100000, 12) == 0) return 0;
            if (decode_bit_by_bit(&line, white, black, left(line)) != width) return 0;
        }
        return 1;
    }
    return 0;
}

TEST(FaxG3, AnswersWhatSearchingAndDecodingStepByStepWould) {
    // Samples of every length from 0 to 2048; the sample must be left
    // bit-reversed as well. The bytes after the sample are not part of it:
    // they hold ones here, where the in-line check has zeros.
    std::mt19937 rng(3);
    int accepted = 0;
    for (size_t length = 0; length <= 2048; ++length) {
        for (int kind = 0; kind < 4; ++kind) {
            const std::vector<uint8_t> sample = sample_bytes(rng, length, kind, kind == 3);
            std::vector<uint8_t> fast(4096, 0xFF), slow(4096, 0xFF);
            std::copy(sample.begin(), sample.end(), fast.begin());
            std::copy(sample.begin(), sample.end(), slow.begin());
            const auto count = static_cast<uint16_t>(length);
            const int32_t answer = FIVerifyFaxG3(fast.data(), count);
            ASSERT_EQ(answer, check_step_by_step(slow, count)) << length << " " << kind;
            ASSERT_EQ(fast, slow) << length << " " << kind;
            accepted += answer;
        }
    }
    // Enough of the pages are accepted for the comparison to cover the
    // comparing of lines as well as the search.
    EXPECT_GT(accepted, 200);
}

TEST(FaxThroughDriver, RawFaxData) {
    FaxWriter w;
    for (int i = 0; i < 8; ++i) w.line(kDrawnLine);
    EXPECT_EQ(identify(w.rtc().bytes()), 1505);
}

TEST(FaxThroughDriver, ImageMagickOutputReversed) {
    if (!magpie::test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    magpie::test::ScratchDir dir;
    const std::string out = dir.path("page.g3");
    if (!magpie::test::run_quietly("convert -size 1728x40 xc:white -fill black -draw 'rectangle 100,4 900,30' "
                                   "-draw 'circle 1300,20 1320,35' -monochrome fax:" + out))
        GTEST_SKIP() << "convert cannot write fax data";
    const auto data = magpie::test::read_file(out);
    ASSERT_TRUE(data && !data->empty());
    // Written most significant bit first; stored the other way round it is
    // what fax modems deliver.
    EXPECT_EQ(identify(magpie::test::reverse_bits(*data)), 1505);
    EXPECT_NE(identify(*data), 1505);
}

}  // namespace
