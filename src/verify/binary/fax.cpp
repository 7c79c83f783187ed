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
// The check runs for every input no signature claims, so it is built for
// speed: while it reverses the sample a word at a time it marks every bit
// position where an EOL begins, so that each search for the next EOL is a
// look for the next set bit; and it decodes with one packed table entry per
// 13-bit window (the code's run and length), the windows taken from a 64-bit
// bit buffer, white and black codes in loops of their own. The public
// search and decoder answer exactly what these do, and so does the decoder
// with lookup tables of the caller's own.
//
// The code tables, the 13-bit lookup tables built from them and the packed
// tables never change: they are computed at compile time.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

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

// The check's own decoding table: one entry per 13-bit window, the run of
// the code the window begins with shifted left by 4, ORed with the code's
// length (2 to 13); 0 when no code fits. Runs of 64 and more are make-up
// codes, after which the colour stays, so an entry below kMakeUpEntry is a
// terminating code.
using Packed = std::array<uint16_t, kLookupSize>;
constexpr uint32_t kMakeUpEntry = kFirstMakeUp << 4;
constexpr uint32_t kLengthBits = 0xF;

constexpr Packed build_packed(const Code (&codes)[kCodesPerColour]) {
    const Lookup index = build_lookup(codes);
    Packed table{};
    for (int window = 0; window < kLookupSize; ++window) {
        const int i = index[window];
        if (i == kNoCode) continue;
        const int run = i < kFirstMakeUp ? i : (i - kFirstMakeUp + 1) * 64;
        table[window] = static_cast<uint16_t>(run << 4 | codes[i].length);
    }
    return table;
}

constexpr Packed kWhitePacked = build_packed(kWhite);
constexpr Packed kBlackPacked = build_packed(kBlack);

constexpr uint16_t kPageWidths[] = {1728, 2048, 2432, 3456, 4096, 4864};

// The end-of-line code 000000000001 in the top 12 bits of the window.
constexpr uint32_t kEolMask = 0xFFF00000;
constexpr uint32_t kEolPattern = 0x00100000;
constexpr uint16_t kEolBits = 12;

// Lines compared with the first one of an accepted width.
constexpr int kLinesToCompare = 3;

bool is_page_width(uint16_t width) { return std::find(std::begin(kPageWidths), std::end(kPageWidths), width) != std::end(kPageWidths); }

uint16_t page_width(uint16_t total) { return is_page_width(total) ? total : 0; }

// When mask covers the top n bits of the window and pattern is n - 1 zeros
// then a one (as the EOL code is), n; else 0.
constexpr int zeros_then_one_length(uint32_t mask, uint32_t pattern) {
    const int n = std::countl_one(mask);
    if (n == 0 || mask != ~0u << (32 - n) || pattern != 1u << (32 - n)) return 0;
    return n;
}

// The check's map of EOLs looks for 11 zeros then a one.
static_assert(zeros_then_one_length(kEolMask, kEolPattern) == kEolBits);

// Eight bytes from p as a big-endian or a little-endian word.
uint64_t load_be(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}

uint64_t load_le(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Eight bytes from p as a big-endian word; bytes from available on read as zero.
uint64_t load_word(const uint8_t* p, size_t available) {
    if (available >= 8) return load_be(p);
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) word = (word << 8) | (i < available ? p[i] : 0u);
    return word;
}

// The same as a little-endian word, of at most eight available bytes.
uint64_t load_le_partial(const uint8_t* p, size_t available) {
    uint64_t word = 0;
    for (size_t i = 0; i < 8 && i < available; ++i) word |= uint64_t{p[i]} << (8 * i);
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

// Decoding with lookup tables of the caller's own, which hold code indexes.
uint16_t decode_with_tables(FIFAXCURSOR* c, const uint8_t* white, const uint8_t* black, uint16_t remaining) {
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

// A decoded line: the total of its runs (wrapping at 16 bits) and the bit
// where decoding leaves the cursor, counted from the first byte of the data
// (before it when the cursor is given back past that byte).
struct DecodedLine {
    uint16_t total;
    int64_t end;
};

// The 13 bits from bit q of data, which has bytes bytes, on; what lies
// beyond reads as zero.
uint32_t window_at(const uint8_t* data, uint32_t bytes, uint32_t q) {
    return static_cast<uint32_t>((load_word(data + q / 8, bytes - q / 8) << (q % 8)) >> (64 - kWindowBits));
}

// Decodes the runs of a line from bit `from` of data, which has `bytes`
// bytes, with the packed tables. Decoding refills the window with the last
// code's length before each lookup, so in terms of q, the bit where the next
// code begins: while 13 bits remain from q the window is the 13 bits at q;
// undecodable bits there stop the line and leave the cursor the last code's
// length past q. Once fewer remain, the last window holds the 13 bits before
// the end (the bits before `from` read as zero), and whether it decodes or
// not the cursor is left the last code's length past its start.
//
// The entries of the codes decoded are summed as they are: the lengths in
// the sum add up to q - from, so taking that away leaves the runs.
[[gnu::always_inline]] inline DecodedLine decode_runs(const uint8_t* data, uint32_t from, uint32_t bytes) {
    const uint32_t end = 8 * bytes;
    if (from >= end) return {0, int64_t{from} - kWindowBits};  // nothing to load, nothing decoded
    uint32_t q = from;
    uint32_t sum = 0;     // of the entries decoded
    uint32_t length = 0;  // of the last code decoded
    uint32_t entry = 0;
    const uint16_t* table = nullptr;
    auto runs = [&] { return (sum - (q - from)) >> 4; };
    // While q + 56 < end, the 8 bytes from q's byte lie in the data. They
    // are loaded into bits, most significant first, whose top bit is bit q
    // of the data; they hold 13 bits or more while q < refill, which is never
    // past fast_end: from there on the end of the data must be watched.
    const uint32_t fast_end = end > 56 ? end - 56 : 0;
    uint64_t bits = 0;
    uint32_t refill = 0;

    // White codes follow each other while they are make-up codes; a
    // terminating one hands over to black, and black likewise back to white.
white:
    if (q >= refill) {
        if (q >= fast_end) {
            table = kWhitePacked.data();
            goto near_end;
        }
        bits = load_be(data + q / 8) << (q % 8);
        refill = std::min((q & ~7u) + 64 - kWindowBits + 1, fast_end);
    }
    entry = kWhitePacked[bits >> (64 - kWindowBits)];
    if (entry == 0) goto stopped;
    length = entry & kLengthBits;
    bits <<= length;
    q += length;
    sum += entry;
    if (entry >= kMakeUpEntry) goto white;
black:
    if (q >= refill) {
        if (q >= fast_end) {
            table = kBlackPacked.data();
            goto near_end;
        }
        bits = load_be(data + q / 8) << (q % 8);
        refill = std::min((q & ~7u) + 64 - kWindowBits + 1, fast_end);
    }
    entry = kBlackPacked[bits >> (64 - kWindowBits)];
    if (entry == 0) goto stopped;
    length = entry & kLengthBits;
    bits <<= length;
    q += length;
    sum += entry;
    if (entry >= kMakeUpEntry) goto black;
    goto white;

near_end:
    while (q + kWindowBits < end) {
        entry = table[window_at(data, bytes, q)];
        if (entry == 0) goto stopped;
        length = entry & kLengthBits;
        q += length;
        sum += entry;
        if (entry < kMakeUpEntry) table = table == kWhitePacked.data() ? kBlackPacked.data() : kWhitePacked.data();
    }
    {
        const int64_t start = int64_t{end} - kWindowBits;
        uint32_t window = start >= 0 ? window_at(data, bytes, static_cast<uint32_t>(start))
                                     : static_cast<uint32_t>(load_word(data, bytes) >> (64 - end));
        if (end - from < static_cast<uint32_t>(kWindowBits)) window &= (1u << (end - from)) - 1;
        entry = table[window];
        uint32_t total = runs();
        if (entry != 0) {
            length = entry & kLengthBits;
            total += entry >> 4;
        }
        return {static_cast<uint16_t>(total), start + length};
    }

stopped:
    return {static_cast<uint16_t>(runs()), int64_t{q} + length};
}

bool is_own_table(const uint8_t* table, const Lookup& own) {
    return table == own.data() || std::equal(own.begin(), own.end(), table);
}

// Bit i of the result, for i below 32, is set when an EOL begins i bits into
// w, a little-endian word of bytes not yet bit-reversed: bit i of w is then
// the i-th bit in decoding order.
template <typename Word>
Word eol_starts(Word w) {
    Word zeros = ~w;        // bit i: a zero at i
    zeros &= zeros >> 1;    // two zeros from i
    zeros &= zeros >> 2;    // four
    zeros &= zeros >> 4;    // eight
    zeros &= zeros >> 3;    // eleven
    return zeros & (w >> (kEolBits - 1)) & 0xFFFFFFFF;
}

// Each byte of w with its bit order reversed.
template <typename Word>
Word reverse_bits_of_bytes(Word w) {
    w = ((w >> 1) & 0x5555555555555555) | ((w & 0x5555555555555555) << 1);
    w = ((w >> 2) & 0x3333333333333333) | ((w & 0x3333333333333333) << 2);
    return ((w >> 4) & 0x0F0F0F0F0F0F0F0F) | ((w & 0x0F0F0F0F0F0F0F0F) << 4);
}

// Bit-reverses the sample in place and sets, in bit i % 64 of eols[i / 64],
// whether an EOL begins at bit i (in decoding order) of the reversed sample.
// Its one must lie in the sample; the bits after it read as zero.
void reverse_and_map_eols(uint8_t* sample, uint32_t count, uint64_t* eols) {
    uint32_t word = 0;
    // Each word of the map needs the 11 bits after it: the 12 bytes from its
    // first one, read before that word is rewritten.
#if defined(__GNUC__)
    // Two words of the map and 16 bytes of the sample at a time, in the two
    // lanes of a vector.
    using Lanes = uint64_t __attribute__((vector_size(16)));
    if constexpr (std::endian::native == std::endian::little) {
        for (; 8 * word + 20 <= count; word += 2) {
            uint8_t* const p = sample + 8 * word;
            Lanes low, high;
            std::memcpy(&low, p, sizeof low);
            std::memcpy(&high, p + 4, sizeof high);
            const Lanes map = eol_starts(low) | eol_starts(high) << 32;
            std::memcpy(eols + word, &map, sizeof map);
            const Lanes reversed = reverse_bits_of_bytes(low);
            std::memcpy(p, &reversed, sizeof reversed);
        }
    }
#endif
    for (; 8 * word + 12 <= count; ++word) {
        uint8_t* const p = sample + 8 * word;
        const uint64_t low = load_le(p);
        eols[word] = eol_starts(low) | eol_starts(load_le(p + 4)) << 32;
        uint64_t reversed = reverse_bits_of_bytes(low);
        if constexpr (std::endian::native == std::endian::big) reversed = __builtin_bswap64(reversed);
        std::memcpy(p, &reversed, sizeof reversed);
    }
    for (; 8 * word < count; ++word) {
        uint8_t* const p = sample + 8 * word;
        const uint32_t available = count - 8 * word;
        const uint64_t low = load_le_partial(p, available);
        const uint64_t high = available > 4 ? load_le_partial(p + 4, available - 4) : 0;
        eols[word] = eol_starts(low) | eol_starts(high) << 32;
        const uint64_t reversed = reverse_bits_of_bytes(low);
        for (uint32_t i = 0; i < 8 && i < available; ++i) p[i] = static_cast<uint8_t>(reversed >> (8 * i));
    }
}

// The sample the in-line check hands over has at most this many bytes; a
// longer one gets its map of EOLs from the heap.
constexpr uint32_t kMappedOnStack = 2048;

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
    if (c->bit >= 8 || !is_own_table(white, kWhiteLookup) || !is_own_table(black, kBlackLookup))
        return decode_with_tables(c, white, black, remaining);
    const DecodedLine line = decode_runs(c->byte, c->bit, remaining);
    c->byte += line.end >> 3;  // rounding down, also before the first byte
    c->bit = static_cast<uint16_t>(line.end & 7);
    return page_width(line.total);
}

int32_t FIVerifyFaxG3(uint8_t* sample, uint16_t count) {
    const uint32_t words = (count + 7u) / 8;
    std::array<uint64_t, kMappedOnStack / 8> on_stack;
    std::vector<uint64_t> on_heap;
    uint64_t* eols = on_stack.data();
    if (words > on_stack.size()) {
        on_heap.resize(words);
        eols = on_heap.data();
    }
    reverse_and_map_eols(sample, count, eols);

    // What FIFaxFindEOL finds from bit `from` of the sample: the next
    // position where an EOL begins, or -1.
    auto next_eol = [&](uint32_t from) -> int64_t {
        uint32_t word = from / 64;
        if (word >= words) return -1;
        uint64_t hits = eols[word] & (~0ull << (from % 64));
        while (hits == 0) {
            if (++word == words) return -1;
            hits = eols[word];
        }
        return int64_t{64} * word + std::countr_zero(hits);
    };

    uint32_t cursor = 0;
    while (true) {
        const int64_t eol = next_eol(cursor);
        if (eol < 0) return 0;
        cursor = static_cast<uint32_t>(eol) + kEolBits;
        DecodedLine line = decode_runs(sample, cursor, count);
        const uint16_t width = page_width(line.total);
        if (width == 0) continue;  // search on from just past this EOL

        // The first line of an accepted width decides: the lines after the
        // next three EOLs must have the same width. (Such a line took at
        // least one code, so its end lies past the EOL before it.)
        for (int i = 0; i < kLinesToCompare; ++i) {
            const int64_t next = next_eol(static_cast<uint32_t>(line.end));
            if (next < 0) return 0;
            line = decode_runs(sample, static_cast<uint32_t>(next) + kEolBits, count);
            if (line.total != width) return 0;
        }
        return 1;
    }
}
