// The small-member inflater: what zlib makes at every level and strategy
// decodes to its data, matches reach back from one byte to the whole 32 KiB
// window, and malformed or mis-sized streams are declined (the caller then
// leaves them to the general inflater).
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/small_inflate.h"

using magpie::detail::inflate_small;

namespace {

constexpr size_t kSlack = 512;  // what the ZIP reader gives past the size

std::string text_data(size_t n) {
    std::string s;
    std::mt19937 rng(7);
    static const char* const kWords[] = {"<Override PartName=\"/word/", "document.xml\" ", "ContentType=\"application/",
                                         "vnd.openxmlformats-officedocument.", "</Types>", "styles", "\n"};
    while (s.size() < n) s += kWords[rng() % 7];
    s.resize(n);
    return s;
}

std::string random_data(size_t n) {
    std::string s(n, '\0');
    std::mt19937 rng(11);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Raw deflate by zlib; flush_every > 0 ends a block there with a full
// flush (an empty stored block follows each), which makes several blocks.
std::string deflate_raw(const std::string& data, int level, int strategy, size_t flush_every = 0) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64 + (flush_every ? data.size() / flush_every * 8 : 0), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    size_t pos = 0;
    do {
        const size_t n = flush_every ? std::min(flush_every, data.size() - pos) : data.size() - pos;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
        z.avail_in = static_cast<uInt>(n);
        pos += n;
        const int flush = pos == data.size() ? Z_FINISH : Z_FULL_FLUSH;
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    } while (pos < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The bytes inflate_small makes of stream for a claimed size, or nullopt
// when it declines.
std::optional<std::string> inflate(const std::string& stream, size_t size, size_t slack = kSlack) {
    std::vector<unsigned char> out(size + slack);
    if (!inflate_small(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), out.data(), size,
                       out.size()))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// Bits least significant first, as deflate sends them; Huffman codewords
// go most significant bit first.
class BitWriter {
public:
    BitWriter& bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
        return *this;
    }
    BitWriter& code(uint32_t codeword, unsigned len) {
        for (unsigned i = len; i-- > 0;) bit((codeword >> i) & 1);
        return *this;
    }
    BitWriter& align() {
        while (used_ % 8) bit(0);
        return *this;
    }
    BitWriter& bytes(const std::string& s) {
        align();
        out_ += s;
        used_ += 8 * s.size();
        return *this;
    }
    // Fixed-code symbols.
    BitWriter& fixed_literal(unsigned s) {
        if (s < 144) return code(0x30 + s, 8);
        if (s < 256) return code(0x190 + s - 144, 9);
        if (s < 280) return code(s - 256, 7);
        return code(0xc0 + s - 280, 8);
    }
    BitWriter& fixed_distance(unsigned d) { return code(d, 5); }
    std::string str() const { return out_; }

private:
    void bit(unsigned b) {
        if (used_ % 8 == 0) out_ += '\0';
        if (b) out_.back() = static_cast<char>(out_.back() | (1 << (used_ % 8)));
        ++used_;
    }
    std::string out_;
    size_t used_ = 0;
};

// The canonical codewords of a code's lengths (0 where a symbol has none).
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lens) {
    unsigned count[16] = {}, next[16] = {};
    for (const uint8_t l : lens) ++count[l];
    count[0] = 0;
    for (unsigned len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
    std::vector<uint32_t> codes(lens.size());
    for (size_t s = 0; s < lens.size(); ++s)
        if (lens[s]) codes[s] = next[lens[s]]++;
    return codes;
}

// A code-length symbol and its repeat bits.
struct LengthSymbol {
    unsigned symbol, extra = 0;
};

// The lengths of both codes run-length coded as one sequence, as a deflate
// compressor may send them: a run may go on from the literal and length
// code's lengths into the distance code's.
std::vector<LengthSymbol> run_length_coded(const std::vector<uint8_t>& lens) {
    std::vector<LengthSymbol> out;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 1;
        while (i + run < lens.size() && lens[i + run] == lens[i]) ++run;
        if (lens[i] == 0 && run >= 11) {
            run = std::min<size_t>(run, 138);
            out.push_back({18, static_cast<unsigned>(run - 11)});
        } else if (lens[i] == 0 && run >= 3) {
            run = std::min<size_t>(run, 10);
            out.push_back({17, static_cast<unsigned>(run - 3)});
        } else {
            out.push_back({lens[i]});
            size_t left = run - 1;
            run = 1;
            while (left >= 3) {
                const size_t r = std::min<size_t>(left, 6);
                out.push_back({16, static_cast<unsigned>(r - 3)});
                run += r;
                left -= r;
            }
        }
        i += run;
    }
    return out;
}

// A dynamic block's header: the counts, the code-length code's lengths
// (19 of them, in the order sent) and the code-length symbols.
void write_dynamic_header(BitWriter& w, bool final, unsigned litlen_count, unsigned distance_count,
                          const std::vector<uint8_t>& precode_lens, const std::vector<LengthSymbol>& symbols) {
    static const unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final, 1).bits(2, 2).bits(litlen_count - 257, 5).bits(distance_count - 1, 5).bits(15, 4);
    for (const unsigned s : kOrder) w.bits(precode_lens[s], 3);
    const std::vector<uint32_t> codes = canonical(precode_lens);
    for (const LengthSymbol& l : symbols) {
        w.code(codes[l.symbol], precode_lens[l.symbol]);
        if (l.symbol == 16) w.bits(l.extra, 2);
        if (l.symbol == 17) w.bits(l.extra, 3);
        if (l.symbol == 18) w.bits(l.extra, 7);
    }
}

// A complete code-length code over all 19 symbols: 13 of four bits, 6 of five.
std::vector<uint8_t> full_precode() {
    std::vector<uint8_t> lens(19, 4);
    for (unsigned s = 13; s < 19; ++s) lens[s] = 5;
    return lens;
}

// A final dynamic block of the two codes' lengths, their lengths sent run-
// length coded across both.
void write_dynamic_header(BitWriter& w, const std::vector<uint8_t>& litlen, const std::vector<uint8_t>& distance) {
    std::vector<uint8_t> all = litlen;
    all.insert(all.end(), distance.begin(), distance.end());
    write_dynamic_header(w, true, static_cast<unsigned>(litlen.size()), static_cast<unsigned>(distance.size()),
                         full_precode(), run_length_coded(all));
}

TEST(SmallInflateTest, DecodesWhatZlibMakesAtEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const size_t sizes[] = {0, 1, 300, 3000, 70000};
    for (const size_t size : sizes) {
        const std::string inputs[] = {text_data(size), random_data(size), std::string(size, 'z')};
        for (const std::string& data : inputs)
            for (int level = 0; level <= 9; ++level)
                for (const int strategy : strategies) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " level " << level << " strategy " << strategy);
                    const std::string stream = deflate_raw(data, level, strategy);
                    EXPECT_EQ(inflate(stream, data.size()), data);
                }
    }
}

TEST(SmallInflateTest, DecodesSeveralBlocksOfEveryType) {
    const std::string data = text_data(20000) + random_data(3000) + std::string(5000, '\0');
    for (const int level : {0, 1, 6, 9})
        for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy);
            EXPECT_EQ(inflate(deflate_raw(data, level, strategy, 1000), data.size()), data);
        }
    // Stored, fixed and dynamic blocks in one stream.
    // An empty stored block brings the fixed one to a byte boundary, where
    // zlib's final block follows.
    const std::string mixed = BitWriter()
                                  .bits(0, 1).bits(0, 2).align().bits(3, 16).bits(0xfffc, 16).bytes("abc")
                                  .bits(0, 1).bits(1, 2).fixed_literal('d').fixed_literal(256)
                                  .bits(0, 1).bits(0, 2).align().bits(0, 16).bits(0xffff, 16)
                                  .str() +
                              deflate_raw("efg", 6, Z_DEFAULT_STRATEGY);
    EXPECT_EQ(inflate(mixed, 7), "abcdefg");
}

TEST(SmallInflateTest, MatchesReachOneByteAndTheWholeWindowBack) {
    // A run at distance 1, then a match at distance 32768: a stored block
    // of the window, then a fixed block copying its first three bytes.
    const std::string window = random_data(32768);
    BitWriter w;
    w.bits(0, 1).bits(0, 2).align().bits(32768 & 0xffff, 16).bits(~32768u & 0xffff, 16).bytes(window);
    w.bits(1, 1).bits(1, 2);
    w.fixed_literal('x').fixed_literal(258).fixed_distance(0);  // "x" then 4 more at distance 1
    w.fixed_literal(257).fixed_distance(29).bits(32768 - 24577, 13);
    w.fixed_literal(256);
    // The distance-32768 match starts 32768 back from its own position,
    // 5 bytes into the window.
    const std::string expected = window + "xxxxx" + window.substr(5, 3);
    EXPECT_EQ(inflate(w.str(), expected.size()), expected);
    // With no room past the size, matches are copied a byte at a time.
    EXPECT_EQ(inflate(w.str(), expected.size(), 0), expected);
}

TEST(SmallInflateTest, AcceptsALoneOneBitDistanceCodeWhileUnused) {
    // Literals 0-254 of 8 bits, 255 and the block's end of 9; one distance
    // code of one bit, which a general inflater accepts too. The
    // code-length code: 8 of one bit (0), 1 and 9 of two bits (10, 11).
    BitWriter v;
    v.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(14, 4);  // 18 code-length lengths
    const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (unsigned i = 0; i < 18; ++i) {
        const unsigned s = order[i];
        v.bits(s == 8 ? 1 : (s == 9 || s == 1) ? 2 : 0, 3);
    }
    for (int s = 0; s < 255; ++s) v.code(0, 1);  // length 8
    v.code(3, 2).code(3, 2);                     // 255, 256: length 9
    v.code(2, 2);                                // the distance code: length 1
    v.code('A', 8).code(511, 9);                 // "A", end of block
    EXPECT_EQ(inflate(v.str(), 1), "A");
}

TEST(SmallInflateTest, DecodesCodewordsUpToFifteenBitsAndRunsAcrossBothCodes) {
    // Both codes as long as deflate allows: literals 'a' to 'n' take 1 to
    // 14 bits, the block's end and the length-3 symbol 15; distance codes
    // 2 to 15 take 1 to 14 bits, 0 and 1 (distances 1 and 2) 15. The run of
    // fifteens from the block's end to distance code 1 is sent as one
    // length and a repeat crossing from one code into the other.
    std::vector<uint8_t> litlen(258, 0), distance(16, 0);
    for (unsigned c = 0; c < 14; ++c) litlen['a' + c] = static_cast<uint8_t>(c + 1);
    litlen[256] = litlen[257] = 15;
    distance[0] = distance[1] = 15;
    for (unsigned d = 2; d < 16; ++d) distance[d] = static_cast<uint8_t>(d - 1);
    const std::vector<uint32_t> lit_codes = canonical(litlen), dist_codes = canonical(distance);
    const std::vector<LengthSymbol> header = [&] {
        std::vector<uint8_t> all = litlen;
        all.insert(all.end(), distance.begin(), distance.end());
        return run_length_coded(all);
    }();
    bool crosses = false;  // some repeat starts in the one code and ends in the other
    for (size_t k = 0, at = 0; k < header.size(); ++k) {
        const size_t n = header[k].symbol < 16    ? 1
                         : header[k].symbol == 16 ? 3 + header[k].extra
                         : header[k].symbol == 17 ? 3 + header[k].extra
                                                  : 11 + header[k].extra;
        crosses |= header[k].symbol == 16 && at < litlen.size() && at + n > litlen.size();
        at += n;
    }
    ASSERT_TRUE(crosses);

    BitWriter w;
    write_dynamic_header(w, litlen, distance);
    std::string expected;
    const auto literal = [&](char c) {
        w.code(lit_codes[static_cast<unsigned char>(c)], litlen[static_cast<unsigned char>(c)]);
        expected += c;
    };
    // A match of 3 with distance code d and its extra bits.
    const auto match = [&](unsigned d, unsigned base, unsigned extra_bits, unsigned extra) {
        w.code(lit_codes[257], 15).code(dist_codes[d], distance[d]).bits(extra, extra_bits);
        for (int k = 0; k < 3; ++k) expected += expected[expected.size() - (base + extra)];
    };
    for (int round = 0; round < 3; ++round)
        for (char c = 'a'; c <= 'n'; ++c) literal(c);
    match(0, 1, 0, 0);   // distance 1: 15 bits
    match(1, 2, 0, 0);   // distance 2: 15 bits
    match(2, 3, 0, 0);   // 1 bit
    match(4, 5, 1, 1);   // 3 bits, distance 6
    match(9, 25, 3, 5);  // 8 bits, past the table: distance 30
    match(10, 33, 4, 7); // 9 bits, distance 40
    literal('n');
    literal('a');
    w.code(lit_codes[256], 15);
    const std::string stream = w.str();

    std::vector<char> theirs(expected.size() + kSlack);
    size_t produced = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ASSERT_NE(d, nullptr);
    const auto rc = libdeflate_deflate_decompress(d, stream.data(), stream.size(), theirs.data(), theirs.size(), &produced);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(rc, LIBDEFLATE_SUCCESS);
    ASSERT_EQ(std::string(theirs.data(), produced), expected);
    EXPECT_EQ(inflate(stream, expected.size()), expected);
    EXPECT_EQ(inflate(stream, expected.size(), 0), expected);
    // Behind enough stored bytes that the symbols decode in the fast loop.
    const std::string pad(300, 'p');
    BitWriter s;
    s.bits(0, 1).bits(0, 2).align().bits(300, 16).bits(~300u & 0xffff, 16).bytes(pad);
    EXPECT_EQ(inflate(s.str() + stream + std::string(32, '\0'), 300 + expected.size()), pad + expected);
}

TEST(SmallInflateTest, DeclinesMalformedStreams) {
    const std::string good = deflate_raw(text_data(3000), 6, Z_DEFAULT_STRATEGY);
    ASSERT_EQ(inflate(good, 3000), text_data(3000));
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(inflate(good.substr(0, n), 3000).has_value());
    }

    const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // A dynamic header whose code-length code gives 0 and len one bit
    // each, then count lengths of len (count - 1 literal and length
    // codes, one distance code).
    const auto lengths_of = [&](unsigned len, unsigned count) {
        BitWriter w;
        w.bits(1, 1).bits(2, 2).bits(count - 258, 5).bits(0, 5).bits(15, 4);
        for (const unsigned s : order) w.bits(s == 0 || s == len ? 1 : 0, 3);
        for (unsigned i = 0; i < count; ++i) w.code(1, 1);  // 0 has codeword 0, len 1
        return w.str() + std::string(8, '\0');
    };
    std::string oversubscribed_precode;
    {
        BitWriter w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(15, 4);
        for (int i = 0; i < 19; ++i) w.bits(1, 3);
        oversubscribed_precode = w.str() + std::string(40, '\0');
    }
    // Dynamic blocks of "a" then the block's end (when it has a code), with
    // the distance lengths given.
    const auto dynamic_a = [](std::vector<uint8_t> litlen, const std::vector<uint8_t>& distance, unsigned repeat_a) {
        BitWriter w;
        write_dynamic_header(w, litlen, distance);
        const std::vector<uint32_t> codes = canonical(litlen);
        for (unsigned k = 0; k < repeat_a; ++k) w.code(codes['a'], litlen['a']);
        if (litlen[256]) w.code(codes[256], litlen[256]);
        return w.str() + std::string(16, '\0');
    };
    std::vector<uint8_t> a_and_end(257, 0);
    a_and_end['a'] = a_and_end[256] = 1;
    std::vector<uint8_t> a_and_match(258, 0);  // complete, but no end
    a_and_match['a'] = a_and_match[257] = 1;
    const std::string no_end_of_block = dynamic_a(a_and_match, {1}, 8);
    const std::string oversubscribed_distance = dynamic_a(a_and_end, {1, 1, 1}, 1);
    const std::string incomplete_distance = dynamic_a(a_and_end, {2, 2}, 1);
    std::string repeat_first, missing_precode_codeword;
    {
        BitWriter w;
        write_dynamic_header(w, true, 257, 1, full_precode(), {{16, 0}});
        repeat_first = w.str() + std::string(40, '\0');
    }
    {
        // A code-length code of one one-bit codeword (0, for length 8); the
        // other one-bit codeword has no symbol.
        std::vector<uint8_t> precode(19, 0);
        precode[8] = 1;
        BitWriter w;
        write_dynamic_header(w, true, 257, 1, precode, {{8}});
        w.code(1, 1);
        missing_precode_codeword = w.str() + std::string(40, '\0');
    }
    const struct {
        const char* what;
        std::string stream;
        size_t size;
    } kCases[] = {
        {"reserved block type", BitWriter().bits(1, 1).bits(3, 2).str() + std::string(8, '\0'), 0},
        {"stored LEN and NLEN disagree", BitWriter().bits(1, 1).bits(0, 2).align().bits(3, 16).bits(3, 16).bytes("abc").str(), 3},
        {"stored block past the input", BitWriter().bits(1, 1).bits(0, 2).align().bits(9, 16).bits(~9u & 0xffff, 16).bytes("abc").str(), 9},
        {"over-subscribed code-length code", oversubscribed_precode, 0},
        {"over-subscribed literal code", lengths_of(1, 259), 0},
        {"incomplete literal code", lengths_of(9, 259), 0},
        {"more lengths than symbols",
         BitWriter().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).str() + std::string(40, '\0'), 0},
        {"distance before the output's start",
         BitWriter().bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal(257).fixed_distance(1).fixed_literal(256).str(), 4},
        {"fixed literal symbol 286", BitWriter().bits(1, 1).bits(1, 2).fixed_literal(286).fixed_literal(256).str(), 0},
        {"fixed distance code 30",
         BitWriter().bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal(257).fixed_distance(30).fixed_literal(256).str(), 4},
        {"no final block", BitWriter().bits(0, 1).bits(1, 2).fixed_literal('a').fixed_literal(256).str(), 1},
        {"output longer than claimed", good, 2999},
        {"output shorter than claimed", good, 3001},
        {"no code for the block's end", no_end_of_block, 8},
        {"a repeat before any length", repeat_first, 0},
        {"a missing code-length codeword", missing_precode_codeword, 0},
        {"over-subscribed distance code", oversubscribed_distance, 1},
        {"incomplete distance code of two codewords", incomplete_distance, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(inflate(c.stream, c.size).has_value());
        EXPECT_FALSE(inflate(c.stream, c.size, 0).has_value());
    }
}

// Every input the fuzzer once found a fault with still decodes only where
// libdeflate decodes the same bytes.
TEST(SmallInflateTest, SavedFuzzFindingsAgreeWithTheGeneralInflater) {
    namespace fs = std::filesystem;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ASSERT_NE(d, nullptr);
    std::error_code ec;
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(MAGPIE_SOURCE_DIR) / "fuzz/regressions/fuzz_inflate", ec)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        ++replayed;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (input.size() < 2) continue;
        const size_t size = static_cast<unsigned char>(input[0]) | static_cast<size_t>(static_cast<unsigned char>(input[1])) << 8;
        const std::string stream = input.substr(2);
        const auto ours = inflate(stream, size);
        if (!ours) continue;
        std::vector<char> theirs(size + kSlack);
        size_t produced = 0;
        ASSERT_EQ(libdeflate_deflate_decompress(d, stream.data(), stream.size(), theirs.data(), theirs.size(), &produced),
                  LIBDEFLATE_SUCCESS);
        EXPECT_EQ(std::string(theirs.data(), produced), *ours);
    }
    libdeflate_free_decompressor(d);
    if (replayed == 0) GTEST_SKIP() << "no saved fuzz finding for the inflater";
}

}  // namespace
