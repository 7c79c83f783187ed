// Raw Group 3 fax data: lines coded from the T.4 code tables, decoded back
// and compared by width.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/inline_binary.h"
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
