// The text verifiers' scans over runs of bytes, sixteen at a time where the
// machine has SSE2, built on the searches of engine/byte_scan.h: line ends,
// bytes that are not 7-bit text, printable runs with their counts, and case
// lowering. Each answers within [p, p + n) only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/byte_scan.h"

namespace magpie::detail::span {

#if defined(__SSE2__)
inline __m128i eq(__m128i v, char c) { return scan::lanes_equal(v, static_cast<uint8_t>(c)); }
// Lanes 0 or above 127.
inline __m128i zero_or_high(__m128i v) { return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, _mm_setzero_si128())); }
#endif

// LF, CR or FF: where a line read by FIReadLine ends.
inline size_t find_line_end(const uint8_t* p, size_t n) { return scan::find_any<'\n', '\r', '\f'>(p, n); }

// A byte that is not 7-bit text: 0 or above 127.
inline size_t find_zero_or_high(const uint8_t* p, size_t n) { return scan::find_any_or_above<127, 0>(p, n); }

// A byte that is 0 or above limit.
template <uint8_t limit>
inline size_t find_zero_or_above(const uint8_t* p, size_t n) {
    return scan::find_any_or_above<limit, 0>(p, n);
}

// The run of printable ASCII (0x20 to 0x7F) that [p, p + n) starts with:
// answers its length and adds the spaces and at signs in it to the counts.
inline size_t printable_run(const uint8_t* p, size_t n, size_t& spaces, size_t& at_signs) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i below_printable = _mm_set1_epi8(0x20);
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i at_sign = _mm_set1_epi8('@');
    bool stopped = false;
    while (!stopped && i + 16 <= n) {
        // Each lane counts its matches (a match is -1) for at most 255
        // blocks; the sums of absolute differences add the lanes up.
        __m128i space_lanes = _mm_setzero_si128();
        __m128i at_lanes = _mm_setzero_si128();
        for (int blocks = 0; blocks < 255 && i + 16 <= n; ++blocks, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // Signed, the bytes above 127 are below 0x20 too.
            if (_mm_movemask_epi8(_mm_cmplt_epi8(v, below_printable))) {
                stopped = true;  // the byte loop finishes this block
                break;
            }
            space_lanes = _mm_sub_epi8(space_lanes, _mm_cmpeq_epi8(v, space));
            at_lanes = _mm_sub_epi8(at_lanes, _mm_cmpeq_epi8(v, at_sign));
        }
        const __m128i space_sums = _mm_sad_epu8(space_lanes, _mm_setzero_si128());
        const __m128i at_sums = _mm_sad_epu8(at_lanes, _mm_setzero_si128());
        spaces += static_cast<size_t>(_mm_cvtsi128_si32(space_sums)) + static_cast<size_t>(_mm_extract_epi16(space_sums, 4));
        at_signs += static_cast<size_t>(_mm_cvtsi128_si32(at_sums)) + static_cast<size_t>(_mm_extract_epi16(at_sums, 4));
    }
#endif
    for (; i < n && p[i] >= 0x20 && p[i] < 0x80; ++i) {
        spaces += p[i] == ' ';
        at_signs += p[i] == '@';
    }
    return i;
}

#if defined(__SSE2__)
// The block with its ASCII letters in lower case. Signed compares: bytes
// above 127 are negative and never letters.
inline __m128i lowered(__m128i v) {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// ASCII letters of [p, p + n) in lower case, in place.
inline void lower_ascii(uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(at, lowered(_mm_loadu_si128(at)));
    }
#endif
    for (; i < n; ++i)
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<uint8_t>(p[i] + 32);
}

// Where header folding has more to do than lower the case: the first 0,
// byte above 127 or '(' of a comment. The ASCII letters of [p, p + n) before
// it are lowered in place; answers its index (n when there is none).
inline size_t lower_to_fold_stop(uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m128i*>(p + i);
        const __m128i v = _mm_loadu_si128(at);
        // A block with a stop is left to the byte loop.
        if (_mm_movemask_epi8(_mm_or_si128(zero_or_high(v), eq(v, '(')))) break;
        _mm_storeu_si128(at, lowered(v));
    }
#endif
    for (; i < n; ++i) {
        const uint8_t c = p[i];
        if (c == 0 || c > 127 || c == '(') return i;
        if (c >= 'A' && c <= 'Z') p[i] = static_cast<uint8_t>(c + 32);
    }
    return n;
}

}  // namespace magpie::detail::span
