// A deflate decoder tuned for streams of a few hundred symbols.
//
// Each Huffman code decodes through a table indexed by its next few bits:
// 9 bits for literals and lengths, 7 for distances and code lengths. A
// code's entries cost one store each to fill, so a block's set-up stays
// small next to the symbols it decodes; the few codewords longer than the
// table (the symbols a small block uses once or twice) are finished bit by
// bit from the canonical layout of the code. Bits are read from a 64-bit
// buffer refilled a word at a time, which always holds enough for one whole
// length-distance pair.
#include "host/small_inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace magpie::detail {
namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitlenTableBits = 9;
constexpr unsigned kDistanceTableBits = 7;
constexpr unsigned kPrecodeTableBits = 7;  // code-length codes are at most 7 bits

constexpr unsigned kLitlenSymbols = 288;  // 286 and 287 have fixed codes but no meaning
constexpr unsigned kDistanceSymbols = 32;  // likewise 30 and 31
constexpr unsigned kPrecodeSymbols = 19;
constexpr unsigned kMaxLitlenCodes = 286;
constexpr unsigned kMaxDistanceCodes = 30;
constexpr unsigned kMaxLengths = kMaxLitlenCodes + kMaxDistanceCodes;  // code lengths a block sends

// A decoded entry: bits 0-7 the bits it takes (its codeword's and, for a
// length or a distance, the extra bits after it, so one shift consumes
// both), 8-11 its kind (one bit each, so each test is one instruction),
// 12-15 its codeword's bits, 16-30 its value (the
// literal, the base length or distance, the code length, or for a long
// codeword the table-width prefix it starts with, most significant bit
// first); bit 31 marks a literal, so the commonest case is one sign test.
// A symbol's result before it has a codeword holds its extra bits alone in
// bits 0-7.
enum Kind : uint32_t {
    kLiteral = 0,  // also a code-length symbol
    kBase = 1,     // a length or a distance: value plus extra bits
    kEndOfBlock = 2,
    kLongCode = 4,  // longer than the table: finish it from the canonical layout
    kInvalid = 8,   // no symbol, or one that must not occur
};

constexpr uint32_t kLiteralFlag = 1u << 31;

constexpr uint32_t make_entry(Kind kind, uint32_t value, uint32_t extra = 0) {
    return (kind == kLiteral ? kLiteralFlag : 0) | value << 16 | static_cast<uint32_t>(kind) << 8 | extra;
}
constexpr bool is_literal(uint32_t e) { return static_cast<int32_t>(e) < 0; }
constexpr unsigned bits_of(uint32_t e) { return e & 0xff; }
constexpr bool is(uint32_t e, Kind kind) { return (e & static_cast<uint32_t>(kind) << 8) != 0; }
constexpr unsigned codeword_bits_of(uint32_t e) { return (e >> 12) & 0xf; }

// The entry of a symbol's result with a codeword of len bits.
constexpr uint32_t coded(uint32_t result, unsigned len) { return result + len * 0x1001u; }
constexpr uint32_t value_of(uint32_t e) { return (e >> 16) & 0x7fff; }

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order code lengths of the code-length code are sent in.
constexpr uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr auto kLitlenResults = [] {
    std::array<uint32_t, kLitlenSymbols> r{};
    for (unsigned s = 0; s < 256; ++s) r[s] = make_entry(kLiteral, s);
    r[256] = make_entry(kEndOfBlock, 0);
    for (unsigned s = 257; s < 286; ++s) r[s] = make_entry(kBase, kLengthBase[s - 257], kLengthExtra[s - 257]);
    r[286] = r[287] = make_entry(kInvalid, 0);
    return r;
}();

constexpr auto kDistanceResults = [] {
    std::array<uint32_t, kDistanceSymbols> r{};
    for (unsigned s = 0; s < 30; ++s) r[s] = make_entry(kBase, kDistanceBase[s], kDistanceExtra[s]);
    r[30] = r[31] = make_entry(kInvalid, 0);
    return r;
}();

// A code-length symbol's entry holds its bits in bits 0-7 and the symbol
// alone in bits 8-15, each one instruction to take; a missing codeword
// reads as symbol 19, which is no code-length symbol, so the common case (a
// length below 16) needs one test.
constexpr auto kPrecodeResults = [] {
    std::array<uint32_t, kPrecodeSymbols> r{};
    for (unsigned s = 0; s < kPrecodeSymbols; ++s) r[s] = s << 8;
    return r;
}();
constexpr uint32_t kNoPrecodeSymbol = kPrecodeSymbols << 8 | 1;

// A missing codeword of the other codes: neither a literal nor a base nor
// the block's end.
constexpr uint32_t kNoSymbol = make_entry(kInvalid, 0) | 1;

constexpr unsigned kMaxTableBits = 9;

constexpr auto kReversed = [] {
    std::array<uint16_t, 1u << kMaxTableBits> r{};
    for (unsigned v = 0; v < r.size(); ++v)
        for (unsigned i = 0; i < kMaxTableBits; ++i)
            if (v & (1u << i)) r[v] = static_cast<uint16_t>(r[v] | 1u << (kMaxTableBits - 1 - i));
    return r;
}();

// The codeword of len bits (at most a table's width) as the stream sends
// it, least significant bit first.
inline unsigned reversed(unsigned codeword, unsigned len) { return kReversed[codeword << (kMaxTableBits - len)]; }

// The symbols given a codeword length, grouped by length and each group in
// increasing symbol order: the order of a canonical code's codewords. The
// code lengths are put here as they are read, so building a code needs no
// counting or sorting pass; group 0 takes the unused symbols (and nobody
// reads it), which saves a test per length read. Each group has room for
// every symbol, so an over-subscribed code cannot overrun one before the
// build declines it.
template <unsigned Capacity>
struct ByLength {
    uint16_t* end[kMaxCodeBits + 1];
    const uint16_t* begin[kMaxCodeBits + 1];
    uint16_t symbol[kMaxCodeBits + 1][Capacity];
    ByLength() {
        for (unsigned len = 0; len <= kMaxCodeBits; ++len) begin[len] = end[len] = symbol[len];
    }
    void add(unsigned s, unsigned len) { *end[len]++ = static_cast<uint16_t>(s); }
};

// One code's symbols: of each length, those from from[len] up to to[len].
struct Group {
    const uint16_t* const* from;
    const uint16_t* const* to;
    const uint32_t* results;
};

template <unsigned Capacity>
Group all_of(const ByLength<Capacity>& lengths, const uint32_t* results) {
    return {lengths.begin, lengths.end, results};
}

// A canonical Huffman code: the table for codewords up to TableBits long,
// and for the longer ones the first codeword of each length and that
// length's symbols in code order. An entry is its symbol's result plus its
// codeword's bits times LenUnit (for the code-length code, the bits alone).
template <unsigned TableBits, unsigned MaxLen, uint32_t LenUnit = 0x1001u>
struct Code {
    static_assert(TableBits <= kMaxTableBits && MaxLen <= kMaxCodeBits);
    static constexpr unsigned kTableBits = TableBits;
    static constexpr unsigned kMaxLen = MaxLen;
    static constexpr uint32_t kLenUnit = LenUnit;
    uint32_t table[1u << TableBits];
    // Of the lengths past the table:
    uint16_t count[MaxLen + 1];
    uint16_t first[MaxLen + 1];
    const uint16_t* symbols[MaxLen + 1];
    const uint32_t* results;
};

// The table of a code with no codeword, or with a single one-bit codeword
// (at index 0): the missing codewords decode as invalid.
template <class Code>
void make_sparse(Code& code, bool single, uint32_t missing) {
    const uint32_t entry = single ? code.table[0] : missing;
    for (unsigned i = 0; i < (1u << Code::kTableBits); i += 2) {
        code.table[i] = entry;
        code.table[i + 1] = missing;
    }
}

// Builds the code of the lengths given; false for over-subscribed codes
// and for incomplete ones other than the empty code and a single one-bit
// codeword, which a general inflater accepts too.
//
// Codes go in order of length, each written once at its reversed codeword
// among the first 2^len entries; the table filled so far is doubled before
// each longer length, which replicates every shorter entry to all indexes
// that end in its codeword. Entries never written are prefixes of longer
// codewords, which are written over by the end. The codewords left over at
// each length tell a complete code from an over-subscribed one before any
// of its entries is written, so every index stays inside the table.
template <class Code>
bool build(Code& code, const Group& group, uint32_t missing = kNoSymbol) {
    constexpr unsigned TableBits = Code::kTableBits, MaxLen = Code::kMaxLen;
    constexpr unsigned kTableSize = 1u << TableBits;
    uint32_t* const table = code.table;
    const uint32_t* const results = group.results;
    int left = 1;
    unsigned codeword = 0, filled = 0;
    for (unsigned len = 1; len <= TableBits; ++len) {
        const uint16_t* const symbol = group.from[len];
        const unsigned n = static_cast<unsigned>(group.to[len] - symbol);
        left = (left << 1) - static_cast<int>(n);
        if (left < 0) return false;
        if (filled) {
            std::memcpy(table + filled, table, filled * sizeof(uint32_t));
            filled <<= 1;
        } else if (n) {
            filled = 1u << len;
        }
        const uint32_t bits = len * Code::kLenUnit;
        const unsigned step = 1u << (kMaxTableBits - len);
        for (unsigned k = 0, at = codeword << (kMaxTableBits - len); k < n; ++k, at += step)
            table[kReversed[at]] = results[symbol[k]] + bits;
        codeword = (codeword + n) << 1;
    }
    // The longer codewords follow all the shorter ones, so their prefixes of
    // the table's width are the ones after the last codeword of that width.
    const unsigned long_prefixes = codeword >> 1;
    for (unsigned len = TableBits + 1; len <= MaxLen; ++len) {
        const uint16_t* const symbol = group.from[len];
        const unsigned n = static_cast<unsigned>(group.to[len] - symbol);
        left = (left << 1) - static_cast<int>(n);
        if (left < 0) return false;
        code.count[len] = static_cast<uint16_t>(n);
        code.first[len] = static_cast<uint16_t>(codeword);
        code.symbols[len] = symbol;
        codeword = (codeword + n) << 1;
    }
    code.results = group.results;
    if (left != 0) {
        unsigned used = 0;
        for (unsigned len = 1; len <= MaxLen; ++len) used += static_cast<unsigned>(group.to[len] - group.from[len]);
        const bool single = used == 1 && group.to[1] != group.from[1];
        if (used > 1 || (used == 1 && !single)) return false;
        make_sparse(code, single, missing);
        return true;
    }
    for (unsigned prefix = long_prefixes; prefix < kTableSize; ++prefix)
        table[reversed(prefix, TableBits)] = make_entry(kLongCode, prefix) | TableBits;
    return true;
}

// Finishes a codeword longer than the table from its prefix and the bits
// after it; the entry returned counts the whole codeword's bits. Only a
// complete code has such codewords, so every bit sequence ends one.
template <unsigned TableBits, unsigned MaxLen>
uint32_t decode_long(const Code<TableBits, MaxLen>& code, uint32_t prefix, uint64_t after) {
    uint32_t codeword = prefix;
    for (unsigned len = TableBits + 1; len <= MaxLen; ++len, after >>= 1) {
        codeword = codeword << 1 | static_cast<uint32_t>(after & 1);
        const uint32_t offset = codeword - code.first[len];
        if (offset < code.count[len]) return coded(code.results[code.symbols[len][offset]], len);
    }
    return kNoSymbol;
}

using LitlenCode = Code<kLitlenTableBits, kMaxCodeBits>;
using DistanceCode = Code<kDistanceTableBits, kMaxCodeBits>;
using Precode = Code<kPrecodeTableBits, kPrecodeTableBits, 1>;

// The fixed codes have no codeword longer than their tables, so they keep
// nothing of the lengths they are built from.
struct FixedCodes {
    LitlenCode litlen;
    DistanceCode distance;
    FixedCodes() {
        ByLength<kLitlenSymbols> litlen_lengths;
        for (unsigned s = 0; s < kLitlenSymbols; ++s) litlen_lengths.add(s, s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8);
        build(litlen, all_of(litlen_lengths, kLitlenResults.data()));
        ByLength<kDistanceSymbols> distance_lengths;
        for (unsigned s = 0; s < kDistanceSymbols; ++s) distance_lengths.add(s, 5);
        build(distance, all_of(distance_lengths, kDistanceResults.data()));
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

constexpr auto kLowBits = [] {
    std::array<uint32_t, 32> r{};
    for (unsigned n = 0; n < 32; ++n) r[n] = (1u << n) - 1;
    return r;
}();

// The input as bits, least significant first.
struct Bits {
    const unsigned char* next;
    const unsigned char* end;
    uint64_t buf = 0;
    unsigned count = 0;  // valid bits in buf
    size_t overrun = 0;  // zero bytes put into buf past the input's end

    // At least 56 bits in buf, those past the input zeros. Bits of buf above
    // count are zero or the input's next bits, so a refill may OR over them.
    void refill() {
        if (end - next >= 8) [[likely]] {
            refill_word();
            return;
        }
        while (count < 56) {
            if (next < end)
                buf |= static_cast<uint64_t>(*next++) << count;
            else
                ++overrun;
            count += 8;
        }
    }
    // The same with a word of input known to be left.
    void refill_word() {
        buf |= load_le64(next) << count;
        next += (63 - count) >> 3;
        count |= 56;
    }
    void consume(unsigned n) {
        buf >>= n;
        count -= n;
    }
    uint32_t take(unsigned n) {
        const uint32_t v = static_cast<uint32_t>(buf) & kLowBits[n];
        consume(n);
        return v;
    }
    // True once a bit past the input's end has been used.
    bool overran() const { return overrun * 8 > count; }
};

// A length or distance entry's value plus its extra bits, which follow
// its codeword in buf.
inline uint32_t base_plus_extra(uint32_t e, uint64_t buf) {
    return (e >> 16) + ((static_cast<uint32_t>(buf) & kLowBits[bits_of(e)]) >> codeword_bits_of(e));
}

template <class Code>
inline uint32_t lookup(const Code& code, uint64_t buf) {
    const uint32_t e = code.table[buf & ((1u << Code::kTableBits) - 1)];
    if (!is(e, kLongCode)) [[likely]]
        return e;
    return decode_long(code, value_of(e), buf >> Code::kTableBits);
}

// The hot state lives in locals (the bit buffer, the output position) so
// that stores of output bytes, which may alias anything, do not force it
// back to memory on every symbol.
struct Inflater {
    Bits bits;
    unsigned char* const out_begin;
    unsigned char* out;
    unsigned char* const out_end;       // the size asked for
    unsigned char* const capacity_end;  // the buffer's end

    bool run();
    bool stored();
    bool dynamic();
    template <class Litlen, class Distance>
    bool huffman(const Litlen& litlen, const Distance& distance);
};

bool Inflater::run() {
    bool final = false;
    while (!final) {
        bits.refill();
        if (bits.overran()) return false;
        final = bits.take(1) != 0;
        bool ok = false;
        switch (bits.take(2)) {
            case 0: ok = stored(); break;
            case 1: ok = huffman(fixed_codes().litlen, fixed_codes().distance); break;
            case 2: ok = dynamic(); break;
            default: return false;  // block type 3 is reserved
        }
        if (!ok) return false;
    }
    return !bits.overran() && out == out_end;
}

bool Inflater::stored() {
    Bits& b = bits;
    b.consume(b.count & 7);
    b.refill();
    const uint32_t len = b.take(16), nlen = b.take(16);
    if (len != (~nlen & 0xffff)) return false;
    // Back to the bytes still in the buffer, less the zeros put in past the
    // input's end.
    const size_t held = b.count / 8;
    if (b.overrun > held) return false;
    const unsigned char* p = b.next - (held - b.overrun);
    if (len > static_cast<size_t>(b.end - p) || len > static_cast<size_t>(out_end - out)) return false;
    std::memcpy(out, p, len);
    out += len;
    b.next = p + len;
    b.buf = 0;
    b.count = 0;
    b.overrun = 0;
    return true;
}

bool Inflater::dynamic() {
    Bits b = bits;
    const unsigned litlen_count = b.take(5) + 257, distance_count = b.take(5) + 1, precode_count = b.take(4) + 4;
    if (litlen_count > kMaxLitlenCodes || distance_count > kMaxDistanceCodes) return false;
    uint8_t precode_lens[kPrecodeSymbols] = {};
    for (unsigned i = 0; i < precode_count; ++i) {
        if (b.count < 3) b.refill();
        precode_lens[kPrecodeOrder[i]] = static_cast<uint8_t>(b.take(3));
    }
    ByLength<kPrecodeSymbols> precode_lengths;
    for (unsigned s = 0; s < kPrecodeSymbols; ++s) precode_lengths.add(s, precode_lens[s]);
    Precode precode;
    if (!build(precode, all_of(precode_lengths, kPrecodeResults.data()), kNoPrecodeSymbol))
        return false;
    // The code lengths, run-length coded across both codes as one list: first
    // to the literal and length code's end, where the groups so far are that
    // code's, then to the end, each symbol numbered within its code.
    ByLength<kMaxLengths> lengths;
    const unsigned total = litlen_count + distance_count;
    unsigned i = 0, previous = 0;
    const auto read_lengths = [&](unsigned stop, unsigned code_start) {
        while (i < stop) {
            if (b.count < 14) b.refill();  // a codeword and its repeat bits
            const uint32_t e = precode.table[b.buf & ((1u << kPrecodeTableBits) - 1)];
            b.consume(bits_of(e));
            const unsigned symbol = e >> 8;  // the bits above the symbol are clear
            if (symbol < 16) [[likely]] {
                lengths.add(i++ - code_start, symbol);
                previous = symbol;
                continue;
            }
            unsigned repeat;
            if (symbol == 16) {
                if (i == 0) return false;  // nothing to repeat
                repeat = 3 + b.take(2);
            } else if (symbol == 17) {
                repeat = 3 + b.take(3);
                previous = 0;
            } else if (symbol == 18) {
                repeat = 11 + b.take(7);
                previous = 0;
            } else {
                return false;  // no codeword
            }
            if (repeat > total - i) return false;
            if (previous)
                for (unsigned k = 0; k < repeat; ++k) lengths.add(i + k - code_start, previous);
            i += repeat;
        }
        return true;
    };
    if (!read_lengths(litlen_count, 0)) return false;
    // A repeat may run on into the distance code's lengths.
    const uint16_t* split[kMaxCodeBits + 1];
    std::memcpy(split, lengths.end, sizeof split);
    if (i > litlen_count && previous) {
        split[previous] -= i - litlen_count;
        for (uint16_t* s = lengths.end[previous] - (i - litlen_count); s < lengths.end[previous]; ++s)
            *s = static_cast<uint16_t>(*s - litlen_count);
    }
    if (!read_lengths(total, litlen_count)) return false;
    bits = b;
    LitlenCode litlen;
    DistanceCode distance;
    if (!build(litlen, Group{lengths.begin, split, kLitlenResults.data()}) ||
        !build(distance, Group{split, lengths.end, kDistanceResults.data()}))
        return false;
    return huffman(litlen, distance);
}

// Copies a match of length bytes from distance back, with room for 16
// bytes past it: sixteen or eight bytes at a time, each piece read written
// before, what goes past the match lying in the room.
inline void copy_with_room(unsigned char* dst, unsigned length, unsigned distance) {
    const unsigned char* src = dst - distance;
    unsigned char* const stop = dst + length;
    if (distance >= 16) {
        do {
            std::memcpy(dst, src, 16);
            dst += 16;
            src += 16;
        } while (dst < stop);
    } else if (distance >= 8) {
        do {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        } while (dst < stop);
    } else if (distance == 1) {
        std::memset(dst, *src, length);
    } else {
        for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
    }
}

// The same where the room past the match is not known.
inline void copy_match(unsigned char* dst, unsigned length, unsigned distance, const unsigned char* capacity_end) {
    if (static_cast<size_t>(capacity_end - dst) >= length + 16) {
        copy_with_room(dst, length, distance);
    } else if (distance == 1) {
        std::memset(dst, dst[-1], length);
    } else {
        const unsigned char* src = dst - distance;
        for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
    }
}

struct Match {
    unsigned length, distance;
};

// The match a length entry e starts (its bits still in buf, with those of
// the distance after it), its bits consumed; a length of 0 when the
// distance is invalid or reaches before the output's start.
template <class Distance>
[[gnu::always_inline]] inline Match decode_match(Bits& b, uint32_t e, const Distance& distance, size_t produced) {
    const unsigned length = base_plus_extra(e, b.buf);
    b.consume(bits_of(e));
    const uint32_t d = lookup(distance, b.buf);
    const unsigned dist = base_plus_extra(d, b.buf);
    b.consume(bits_of(d));
    if (!is(d, kBase) || dist > produced) return {0, 0};
    return {length, dist};
}

// Room past the output position for the most one fast step writes: three
// literals, or the longest match and the piece its copy may run over.
constexpr ptrdiff_t kFastRoom = 258 + 16;
// Input a fast step may load: two word refills.
constexpr ptrdiff_t kFastInput = 16;

template <class Litlen, class Distance>
bool Inflater::huffman(const Litlen& litlen, const Distance& distance) {
    Bits b = bits;
    unsigned char* o = out;
    unsigned char* const begin = out_begin;
    unsigned char* const end = out_end;
    unsigned char* const room_end = capacity_end;
    bool done = false, ended = false;
    // While the buffer has room for any step and the input holds the words
    // it may load, literals and matches go in unchecked against the size
    // (up to three literals per refill) and matches are copied a word at a
    // time. Output past the size stays inside the buffer and fails the
    // block at its end.
    unsigned char* const fast_out_end = room_end - o > kFastRoom ? room_end - kFastRoom : o;
    const unsigned char* const fast_in_end = b.end - b.next > kFastInput ? b.end - kFastInput : b.next;
    while (o < fast_out_end && b.next < fast_in_end) {
        b.refill_word();
        uint32_t e = litlen.table[b.buf & ((1u << Litlen::kTableBits) - 1)];
        if (is_literal(e)) {
            b.consume(bits_of(e));
            *o++ = static_cast<unsigned char>(value_of(e));
            e = litlen.table[b.buf & ((1u << Litlen::kTableBits) - 1)];
            if (is_literal(e)) {
                b.consume(bits_of(e));
                *o++ = static_cast<unsigned char>(value_of(e));
                e = litlen.table[b.buf & ((1u << Litlen::kTableBits) - 1)];
                if (is_literal(e)) {
                    b.consume(bits_of(e));
                    *o++ = static_cast<unsigned char>(value_of(e));
                    continue;
                }
            }
            b.refill_word();  // the entry stays valid: a refill adds bits above
        }
        if (is(e, kLongCode)) {
            e = decode_long(litlen, value_of(e), b.buf >> Litlen::kTableBits);
            if (is_literal(e)) {
                b.consume(bits_of(e));
                *o++ = static_cast<unsigned char>(value_of(e));
                continue;
            }
        }
        if (!is(e, kBase)) {
            b.consume(bits_of(e));
            ended = is(e, kEndOfBlock);
            done = true;
            break;
        }
        const Match m = decode_match(b, e, distance, static_cast<size_t>(o - begin));
        if (m.length == 0) {
            done = true;
            break;
        }
        copy_with_room(o, m.length, m.distance);
        o += m.length;
    }
    // Near the buffer's or the input's end, every byte is checked against
    // the size.
    if (!done && o <= end) {
        b.refill();
        for (;;) {
            // At least a whole codeword's bits are in the buffer here.
            uint32_t e = lookup(litlen, b.buf);
            if (is_literal(e)) {
                b.consume(bits_of(e));
                if (o == end) break;
                *o++ = static_cast<unsigned char>(value_of(e));
                if (b.count < kMaxCodeBits) b.refill();
                continue;
            }
            if (!is(e, kBase)) {
                b.consume(bits_of(e));
                ended = is(e, kEndOfBlock);
                break;
            }
            // A length, its extra bits, a distance codeword and its extra bits.
            if (b.count < 48) b.refill();
            const Match m = decode_match(b, e, distance, static_cast<size_t>(o - begin));
            if (m.length == 0 || m.length > static_cast<size_t>(end - o)) break;
            copy_match(o, m.length, m.distance, room_end);
            o += m.length;
            b.refill();
        }
    }
    bits = b;
    out = o;
    return ended && o <= end;
}

}  // namespace

bool inflate_small(const unsigned char* in, size_t in_size, unsigned char* out, size_t size,
                   size_t capacity) noexcept {
    if (!in || !out || capacity < size) return false;
    Inflater inflater{{in, in + in_size}, out, out, out + size, out + capacity};
    return inflater.run();
}

}  // namespace magpie::detail
