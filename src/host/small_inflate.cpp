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

constexpr auto kPrecodeResults = [] {
    std::array<uint32_t, kPrecodeSymbols> r{};
    for (unsigned s = 0; s < kPrecodeSymbols; ++s) r[s] = make_entry(kLiteral, s);
    return r;
}();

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

// A canonical Huffman code: the table for codewords up to TableBits long,
// and for the longer ones the first codeword of each length and where that
// length's symbols start among the entries in code order.
template <unsigned TableBits, unsigned Symbols>
struct Code {
    static_assert(TableBits <= kMaxTableBits);
    static constexpr unsigned kTableBits = TableBits;
    uint32_t table[1u << TableBits];
    uint16_t count[kMaxCodeBits + 1];
    uint16_t first[kMaxCodeBits + 1];
    uint16_t start[kMaxCodeBits + 1];
    unsigned max_len;  // the longest codeword's bits
    uint32_t in_order[Symbols];
};

// The symbols of a code that have a codeword, in increasing order, with
// their lengths: a small block's codes leave most of the alphabet unused,
// so building from these skips the zeros.
template <unsigned Capacity>
struct UsedSymbols {
    uint16_t symbol[Capacity];
    uint8_t len[Capacity];
    unsigned n = 0;
    void add(unsigned s, unsigned l) {
        symbol[n] = static_cast<uint16_t>(s);
        len[n++] = static_cast<uint8_t>(l);
    }
};

// Some of the used symbols, those of one code: symbol - base indexes its
// results.
struct UsedView {
    const uint16_t* symbol;
    const uint8_t* len;
    unsigned n;
    unsigned base;
};

template <unsigned Capacity>
UsedView view_of(const UsedSymbols<Capacity>& used) {
    return {used.symbol, used.len, used.n, 0};
}

template <unsigned Capacity>
UsedSymbols<Capacity> used_symbols(const uint8_t* lens, unsigned n) {
    UsedSymbols<Capacity> used;
    for (unsigned s = 0; s < n; ++s)
        if (lens[s]) used.add(s, lens[s]);
    return used;
}

// Builds the code of the lengths given; false for over-subscribed codes
// and for incomplete ones other than the empty code and a single one-bit
// codeword, which a general inflater accepts too (the missing codewords
// decode as invalid).
template <unsigned TableBits, unsigned Symbols>
bool build(Code<TableBits, Symbols>& code, const UsedView& used, const uint32_t* results) {
    constexpr unsigned kTableSize = 1u << TableBits;
    uint16_t* count = code.count;
    std::memset(count, 0, sizeof code.count);
    for (unsigned i = 0; i < used.n; ++i) ++count[used.len[i]];
    // The canonical layout, up to the longest length used; the codewords
    // left over tell a complete code from an over-subscribed one.
    uint16_t next[kMaxCodeBits + 1];
    int left = 1;
    unsigned codeword = 0, index = 0, len = 0;
    while (index < used.n) {
        ++len;
        left = (left << 1) - count[len];
        if (left < 0) return false;
        codeword = (codeword + count[len - 1]) << 1;
        code.first[len] = static_cast<uint16_t>(codeword);
        code.start[len] = next[len] = static_cast<uint16_t>(index);
        index += count[len];
    }
    code.max_len = len;
    for (unsigned i = 0; i < used.n; ++i) code.in_order[next[used.len[i]]++] = results[used.symbol[i] - used.base];
    if (left != 0 || used.n == 0) {
        if (used.n > 1 || (used.n == 1 && len != 1)) return false;
        for (unsigned i = 0; i < kTableSize; ++i) code.table[i] = make_entry(kInvalid, 0) | 1;
        if (used.n == 0) return true;
    }
    // Codes in order of length, each written once at its reversed codeword
    // among the first 2^len entries; the table filled so far is doubled
    // before each longer length, which replicates every shorter entry to
    // all indexes that end in its codeword.
    index = 0;
    for (len = 1; len <= TableBits; ++len) {
        if (len > 1) std::memcpy(code.table + (1u << (len - 1)), code.table, sizeof(uint32_t) << (len - 1));
        for (unsigned k = 0; k < count[len]; ++k, ++index)
            code.table[reversed(code.first[len] + k, len)] = coded(code.in_order[index], len);
    }
    for (len = TableBits + 1; len <= code.max_len; ++len)
        for (unsigned k = 0; k < count[len]; ++k) {
            const unsigned prefix = (code.first[len] + k) >> (len - TableBits);
            code.table[reversed(prefix, TableBits)] = make_entry(kLongCode, prefix) | TableBits;
        }
    return true;
}

// Finishes a codeword longer than the table from its prefix and the bits
// after it; the entry returned counts the whole codeword's bits.
template <unsigned TableBits, unsigned Symbols>
uint32_t decode_long(const Code<TableBits, Symbols>& code, uint32_t prefix, uint64_t after) {
    uint32_t codeword = prefix;
    for (unsigned len = TableBits + 1; len <= code.max_len; ++len, after >>= 1) {
        codeword = codeword << 1 | static_cast<uint32_t>(after & 1);
        const uint32_t offset = codeword - code.first[len];
        if (offset < code.count[len]) return coded(code.in_order[code.start[len] + offset], len);
    }
    return make_entry(kInvalid, 0) | 1;
}

using LitlenCode = Code<kLitlenTableBits, kLitlenSymbols>;
using DistanceCode = Code<kDistanceTableBits, kDistanceSymbols>;
using Precode = Code<kPrecodeTableBits, kPrecodeSymbols>;

struct FixedCodes {
    LitlenCode litlen;
    DistanceCode distance;
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes = [] {
        FixedCodes c{};
        uint8_t lens[kLitlenSymbols];
        std::memset(lens, 8, 144);
        std::memset(lens + 144, 9, 112);
        std::memset(lens + 256, 7, 24);
        std::memset(lens + 280, 8, 8);
        const auto litlen = used_symbols<kLitlenSymbols>(lens, kLitlenSymbols);
        build(c.litlen, view_of(litlen), kLitlenResults.data());
        std::memset(lens, 5, kDistanceSymbols);
        const auto distance = used_symbols<kDistanceSymbols>(lens, kDistanceSymbols);
        build(c.distance, view_of(distance), kDistanceResults.data());
        return c;
    }();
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
    Precode precode;
    const auto precode_used = used_symbols<kPrecodeSymbols>(precode_lens, kPrecodeSymbols);
    if (!build(precode, view_of(precode_used), kPrecodeResults.data())) return false;
    // The code lengths, run-length coded across both codes, as one list of
    // used symbols numbered across both.
    UsedSymbols<kMaxLitlenCodes + kMaxDistanceCodes> used;
    const unsigned total = litlen_count + distance_count;
    unsigned previous = 0;
    for (unsigned i = 0; i < total;) {
        if (b.count < 14) b.refill();  // a codeword and its repeat bits
        const uint32_t e = precode.table[b.buf & ((1u << kPrecodeTableBits) - 1)];
        b.consume(bits_of(e));
        if (!is_literal(e)) return false;
        const uint32_t symbol = value_of(e);
        if (symbol < 16) {
            if (symbol) used.add(i, symbol);
            previous = symbol;
            ++i;
            continue;
        }
        unsigned repeat;
        if (symbol == 16) {
            if (i == 0) return false;  // nothing to repeat
            repeat = 3 + b.take(2);
        } else {
            repeat = symbol == 17 ? 3 + b.take(3) : 11 + b.take(7);
            previous = 0;
        }
        if (repeat > total - i) return false;
        if (previous)
            for (unsigned k = 0; k < repeat; ++k) used.add(i + k, previous);
        i += repeat;
    }
    bits = b;
    unsigned split = used.n;  // where the distance code's lengths start
    while (split > 0 && used.symbol[split - 1] >= litlen_count) --split;
    // Without a codeword for the end of the block, it could never end.
    unsigned end_of_block = split;
    while (end_of_block > 0 && used.symbol[end_of_block - 1] > 256) --end_of_block;
    if (end_of_block == 0 || used.symbol[end_of_block - 1] != 256) return false;
    LitlenCode litlen;
    DistanceCode distance;
    const UsedView litlen_view{used.symbol, used.len, split, 0};
    const UsedView distance_view{used.symbol + split, used.len + split, used.n - split, litlen_count};
    if (!build(litlen, litlen_view, kLitlenResults.data()) || !build(distance, distance_view, kDistanceResults.data()))
        return false;
    return huffman(litlen, distance);
}

// Copies a match of length bytes from distance back; dst + length stays
// within the size, and room for a word past it is checked here.
inline void copy_match(unsigned char* dst, unsigned length, unsigned distance, const unsigned char* capacity_end) {
    const unsigned char* src = dst - distance;
    unsigned char* const stop = dst + length;
    const size_t room = static_cast<size_t>(capacity_end - dst);
    if (distance >= 16 && room >= length + 16) {
        // Sixteen or eight bytes at a time: each piece read was written
        // before, and what is written past the match lies in the room past
        // the size.
        do {
            std::memcpy(dst, src, 16);
            dst += 16;
            src += 16;
        } while (dst < stop);
    } else if (distance >= 8 && room >= length + 8) {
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
    // it may load, literals go in unchecked
    // (up to three per refill) and matches are copied a word at a time; a
    // literal written past the size is caught at the next match or at the
    // block's end.
    while (room_end - o >= kFastRoom && b.end - b.next >= kFastInput) {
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
        if (m.length == 0 || static_cast<ptrdiff_t>(m.length) > end - o) {
            done = true;
            break;
        }
        copy_match(o, m.length, m.distance, room_end);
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
