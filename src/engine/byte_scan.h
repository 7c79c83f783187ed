// Searches over a run of bytes for the first byte of a small class, sixteen
// bytes at a time where the machine has SSE2.
//
// Many verifiers pass over long runs of bytes that change nothing but a
// position (text between line ends, data between command codes, a search
// for a header's first byte). Each search answers the index of the first
// byte of its class in [p, p + n), or n when there is none. Bytes are read
// only inside [p, p + n).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace magpie::detail::scan {

#if defined(__SSE2__)
// Block gives the mask of the lanes of a 16-byte block that belong to the
// class, Byte decides single bytes of a tail shorter than a block.
template <class Block, class Byte>
inline size_t find_first(const uint8_t* p, size_t n, Block block, Byte byte) {
    auto lanes = [&](size_t at) {
        return static_cast<uint32_t>(_mm_movemask_epi8(block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)))));
    };
    if (n < 16) {
        for (size_t i = 0; i < n; ++i)
            if (byte(p[i])) return i;
        return n;
    }
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (const uint32_t mask = lanes(i) | (lanes(i + 16) << 16)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i + 16 <= n) {
        if (const uint32_t mask = lanes(i)) return i + static_cast<size_t>(__builtin_ctz(mask));
        i += 16;
    }
    // The last block overlaps bytes already looked at: none of them is in
    // the class, so its first lane in the class is the answer.
    if (i < n) {
        if (const uint32_t mask = lanes(n - 16)) return n - 16 + static_cast<size_t>(__builtin_ctz(mask));
    }
    return n;
}

// The same from the other end: the index of the last byte of the class in
// [p, p + n), or n when there is none.
template <class Block, class Byte>
inline size_t find_last(const uint8_t* p, size_t n, Block block, Byte byte) {
    size_t i = n;
    for (; i >= 16; i -= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(block(v))))
            return i - 16 + static_cast<size_t>(31 - __builtin_clz(mask));
    }
    while (i > 0)
        if (byte(p[--i])) return i;
    return n;
}

inline __m128i lanes_equal(__m128i v, uint8_t c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); }

// Lanes above limit, compared unsigned.
inline __m128i lanes_above(__m128i v, uint8_t limit) {
    const __m128i floor = _mm_set1_epi8(static_cast<char>(limit + 1));
    return _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v);
}

// Lanes equal to any of the bytes.
template <uint8_t... bytes>
inline __m128i lanes_any(__m128i v) {
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, lanes_equal(v, bytes))), ...);
    return m;
}
#else
template <class Block, class Byte>
inline size_t find_first(const uint8_t* p, size_t n, Block, Byte byte) {
    for (size_t i = 0; i < n; ++i)
        if (byte(p[i])) return i;
    return n;
}

template <class Block, class Byte>
inline size_t find_last(const uint8_t* p, size_t n, Block, Byte byte) {
    for (size_t i = n; i > 0;)
        if (byte(p[--i])) return i;
    return n;
}
#endif

#if defined(__SSE2__)
#define MAGPIE_SCAN_BLOCK(expression) [](__m128i v) { return expression; }
#else
#define MAGPIE_SCAN_BLOCK(expression) 0
#endif

// The first byte equal to any of the given ones.
template <uint8_t... bytes>
inline size_t find_any(const uint8_t* p, size_t n) {
    return find_first(p, n, MAGPIE_SCAN_BLOCK(lanes_any<bytes...>(v)), [](uint8_t c) { return ((c == bytes) || ...); });
}

// The first byte equal to any of the given ones or above limit.
template <uint8_t limit, uint8_t... bytes>
inline size_t find_any_or_above(const uint8_t* p, size_t n) {
    static_assert(limit < 0xFF);
    return find_first(p, n, MAGPIE_SCAN_BLOCK(_mm_or_si128(lanes_any<bytes...>(v), lanes_above(v, limit))),
                      [](uint8_t c) { return c > limit || ((c == bytes) || ...); });
}

// The last byte equal to any of the given ones.
template <uint8_t... bytes>
inline size_t find_last_of_any(const uint8_t* p, size_t n) {
    return find_last(p, n, MAGPIE_SCAN_BLOCK(lanes_any<bytes...>(v)), [](uint8_t c) { return ((c == bytes) || ...); });
}

#undef MAGPIE_SCAN_BLOCK

}  // namespace magpie::detail::scan
