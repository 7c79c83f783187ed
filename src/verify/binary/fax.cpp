// Raw Group 3 fax data: scan lines coded one-dimensionally with the
// modified Huffman codes of ITU-T T.4, each line introduced by an end-of-line
// code, with no file header at all.
//
// Such data has no magic number, so the check decodes lines of a sample and
// accepts it when four decoded lines have the same standard page width. Fax
// modems and most files written from them send each byte least significant
// bit first, so the sample is bit-reversed before decoding; data written the
// other way round is not tried.
//
// The code tables, the 13-bit lookup tables built from them and the
// bit-reversal table never change: they are computed at compile time.
#include <algorithm>
#include <array>
#include <bit>

#include "verify/binary/verifiers.h"

namespace {

// A code as its value (the code's bits read as a number; the leading zeros
// are implied by the length) and its length in bits.
struct Code {
    uint8_t value;
    uint8_t length;
};

constexpr int kCodesPerColour = 104;  // terminating 0-63, make-up 64-1728, extended 1792-2560
constexpr int kFirstMakeUp = 64;
constexpr int kWindowBits = 13;       // the longest code
constexpr int kLookupSize = 1 << kWindowBits;
constexpr uint8_t kNoCode = 0xFF;

// Make-up codes from 1792 to 2560: the same for both colours.
#define MAGPIE_EXTENDED_MAKEUP                                                                         \
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},  \
        {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12}

constexpr Code kWhite[kCodesPerColour] = {
    // terminating codes, runs 0 to 63
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
    // make-up codes, runs 64 to 1728
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8},
    {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9},
    {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9},
    {0x9A, 9}, {0x18, 6}, {0x9B, 9},
    MAGPIE_EXTENDED_MAKEUP,
};

constexpr Code kBlack[kCodesPerColour] = {
    // terminating codes, runs 0 to 63
    {0x37, 10}, {0x02, 3}, {0x03, 2}, {0x02, 2}, {0x03, 3}, {0x03, 4}, {0x02, 4}, {0x03, 5},
    {0x05, 6}, {0x04, 6}, {0x04, 7}, {0x05, 7}, {0x07, 7}, {0x04, 8}, {0x07, 8}, {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
    // make-up codes, runs 64 to 1728
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12}, {0x6C, 13},
    {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13}, {0x73, 13}, {0x74, 13},
    {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13}, {0x54, 13}, {0x55, 13}, {0x5A, 13},
    {0x5B, 13}, {0x64, 13}, {0x65, 13},
    MAGPIE_EXTENDED_MAKEUP,
};

#undef MAGPIE_EXTENDED_MAKEUP

using Lookup = std::array<uint8_t, kLookupSize>;

// The entry for a 13-bit window is the index of the code the window begins
// with. The codes of a colour are prefix-free, so no two ranges overlap.
constexpr Lookup build_lookup(const Code (&codes)[kCodesPerColour]) {
    Lookup table{};
    for (auto& entry : table) entry = kNoCode;
    for (int i = 0; i < kCodesPerColour; ++i) {
        const int spread = 1 << (kWindowBits - codes[i].length);
        for (int j = 0; j < spread; ++j) table[codes[i].value * spread + j] = static_cast<uint8_t>(i);
    }
    return table;
}

constexpr Lookup kWhiteLookup = build_lookup(kWhite);
constexpr Lookup kBlackLookup = build_lookup(kBlack);

constexpr std::array<uint8_t, 256> build_reversal() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit)) r |= 0x80 >> bit;
        table[b] = static_cast<uint8_t>(r);
    }
    return table;
}

constexpr auto kReversed = build_reversal();

constexpr uint16_t kPageWidths[] = {1728, 2048, 2432, 3456, 4096, 4864};

// The end-of-line code 000000000001 in the top 12 bits of the window.
constexpr uint32_t kEolMask = 0xFFF00000;
constexpr uint32_t kEolPattern = 0x00100000;
constexpr uint16_t kEolBits = 12;

// Lines compared with the first one of an accepted width.
constexpr int kLinesToCompare = 3;

bool is_page_width(uint16_t width) { return std::find(std::begin(kPageWidths), std::end(kPageWidths), width) != std::end(kPageWidths); }

// Bytes from the cursor's byte to the end of the sample.
uint16_t bytes_left(const FIFAXCURSOR& c, const uint8_t* end) {
    return c.byte < end ? static_cast<uint16_t>(end - c.byte) : 0;
}

// When mask covers the top n bits of the window and pattern is n - 1 zeros
// then a one (as the EOL code is), n; else 0.
int zeros_then_one_length(uint32_t mask, uint32_t pattern) {
    const int n = std::countl_one(mask);
    if (n == 0 || mask != ~0u << (32 - n) || pattern != 1u << (32 - n)) return 0;
    return n;
}

// Eight bytes from p as a big-endian word; bytes from available on read as zero.
uint64_t load_word(const uint8_t* p, size_t available) {
    uint64_t word = 0;
    if (available >= 8) {
        for (size_t i = 0; i < 8; ++i) word = (word << 8) | p[i];
        return word;
    }
    for (size_t i = 0; i < 8; ++i) word = (word << 8) | (i < available ? p[i] : 0u);
    return word;
}

// The search for n - 1 zeros then a one, a word at a time: it lands where
// sliding the window one bit at a time would, and leaves the cursor as that
// would. A word of 64 bits settles the first 65 - n bit positions in it.
int32_t find_zeros_then_one(FIFAXCURSOR* c, uint16_t remaining, int n, uint16_t skip) {
    const size_t step = static_cast<size_t>(65 - n) / 8;
    const uint64_t settled = ~0ull << (64 - 8 * step);
    const uint8_t* const start = c->byte;
    uint64_t from = ~0ull >> c->bit;  // positions before the cursor are not searched
    for (size_t at = 0; at < remaining; at += step) {
        const uint64_t word = load_word(start + at, remaining - at);
        // Runs of zeros n - 1 long, doubled up from runs of one, then the one.
        uint64_t zeros = ~word;
        for (int run = 1; run < n - 1; run += std::min(run, n - 1 - run)) zeros &= zeros << std::min(run, n - 1 - run);
        const uint64_t hits = (n > 1 ? zeros : ~0ull) & (word << (n - 1)) & settled & from;
        if (hits != 0) {
            const uint32_t found = static_cast<uint32_t>(8 * at) + static_cast<uint32_t>(std::countl_zero(hits));
            const bool moved = found != c->bit;
            const uint32_t bit = found + skip;
            c->byte += bit / 8;
            c->bit = static_cast<uint16_t>(bit % 8);
            return moved ? 2 : 1;
        }
        from = ~0ull;
    }
    // A one past the data cannot be, so the pattern is absent.
    c->byte += remaining;
    c->bit = 0;
    return 0;
}

}  // namespace

int32_t FIFaxFindEOL(FIFAXCURSOR* c, uint16_t remaining, uint32_t mask, uint32_t pattern, uint16_t skip) {
    if (remaining == 0) return 0;
    if (const int n = zeros_then_one_length(mask, pattern); n != 0 && c->bit < 8)
        return find_zeros_then_one(c, remaining, n, skip);
    // Bytes past the sample read as zero bits.
    uint32_t window = 0;
    for (int i = 0; i < 4; ++i) window = (window << 8) | (i < remaining ? c->byte[i] : 0u);
    window <<= c->bit;

    bool moved = false;
    while ((window & mask) != pattern) {
        window <<= 1;
        moved = true;
        if (++c->bit == 8) {
            c->bit = 0;
            ++c->byte;
            if (remaining > 4) window |= c->byte[3];
            if (--remaining == 0) return 0;
        }
    }
    const uint32_t bit = c->bit + skip;
    c->byte += bit / 8;
    c->bit = static_cast<uint16_t>(bit % 8);
    return moved ? 2 : 1;
}

uint16_t FIFaxDecodeLine(FIFAXCURSOR* c, const uint8_t* white, const uint8_t* black, uint16_t remaining) {
    const uint8_t* const end = c->byte + remaining;
    uint32_t window = 0;
    int wanted = kWindowBits;
    bool is_white = true;
    uint16_t total = 0;
    int last_length = 0;

    // While the wanted bits (13 at most, from bit 7 at most) lie in the next
    // three bytes, the window is the 13 bits before a bit position, read
    // straight from the data; the loop after it takes over for the last bytes.
    uint32_t at = c->bit;  // bits from c->byte
    const uint32_t available = remaining;
    bool ended = false;
    while (at / 8 + 3 <= available) {
        at += static_cast<uint32_t>(wanted);
        const uint8_t* const b = c->byte + (at - kWindowBits) / 8;
        const uint32_t next = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
        window = (next >> (11 - (at - kWindowBits) % 8)) & (kLookupSize - 1);
        const uint8_t index = (is_white ? white : black)[window];
        if (index == kNoCode) {
            ended = true;
            break;
        }
        wanted = last_length = (is_white ? kWhite : kBlack)[index].length;
        if (index < kFirstMakeUp) {
            total = static_cast<uint16_t>(total + index);
            is_white = !is_white;
        } else {
            total = static_cast<uint16_t>(total + (index - kFirstMakeUp + 1) * 64);
        }
    }
    c->byte += at / 8;
    c->bit = static_cast<uint16_t>(at % 8);
    remaining = static_cast<uint16_t>(remaining - at / 8);

    while (remaining != 0 && !ended) {
        while (wanted > 0 && c->byte < end) {
            const int k = std::min(8 - c->bit, wanted);
            const uint32_t bits = (*c->byte >> (8 - c->bit - k)) & ((1u << k) - 1);
            window = (window << k) | bits;
            wanted -= k;
            c->bit = static_cast<uint16_t>(c->bit + k);
            if (c->bit == 8) {
                c->bit = 0;
                ++c->byte;
                --remaining;
            }
        }
        const uint8_t index = (is_white ? white : black)[window & (kLookupSize - 1)];
        if (index == kNoCode) break;  // bits that begin no code, such as the next EOL
        const Code& code = (is_white ? kWhite : kBlack)[index];
        wanted = last_length = code.length;
        if (index < kFirstMakeUp) {
            total = static_cast<uint16_t>(total + index);
            is_white = !is_white;
        } else {
            total = static_cast<uint16_t>(total + (index - kFirstMakeUp + 1) * 64);
        }
    }
    const uint16_t width = is_page_width(total) ? total : 0;

    // Give back the bits loaded into the window but not decoded.
    int bit = c->bit - (kWindowBits - last_length);
    for (; bit < 0; bit += 8) --c->byte;
    c->bit = static_cast<uint16_t>(bit);
    return width;
}

int32_t FIVerifyFaxG3(uint8_t* sample, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) sample[i] = kReversed[sample[i]];
    const uint8_t* const end = sample + count;
    const uint8_t* white = kWhiteLookup.data();
    const uint8_t* black = kBlackLookup.data();

    FIFAXCURSOR cursor{sample, 0};
    while (true) {
        if (FIFaxFindEOL(&cursor, bytes_left(cursor, end), kEolMask, kEolPattern, kEolBits) == 0) return 0;
        FIFAXCURSOR line = cursor;
        const uint16_t width = FIFaxDecodeLine(&line, white, black, bytes_left(line, end));
        if (width == 0) continue;  // search on from just past this EOL

        // The first line of an accepted width decides: the lines after the
        // next three EOLs must have the same width.
        for (int i = 0; i < kLinesToCompare; ++i) {
            if (FIFaxFindEOL(&line, bytes_left(line, end), kEolMask, kEolPattern, kEolBits) == 0) return 0;
            if (FIFaxDecodeLine(&line, white, black, bytes_left(line, end)) != width) return 0;
        }
        return 1;
    }
}
