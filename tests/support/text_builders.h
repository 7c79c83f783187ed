// Writers for text test inputs (joined lines, uuencoded, xxencoded and
// BinHex data lines) and a runner that hands a verifier a probe over bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/probe.h"
#include "support/streams.h"

namespace magpie::test {

// The lines, each followed by eol.
inline std::string lines(std::initializer_list<std::string_view> text, std::string_view eol = "\n") {
    std::string out;
    for (std::string_view line : text) {
        out.append(line);
        out.append(eol);
    }
    return out;
}

// Runs verifier(probe) on a fresh probe over data (a memory stream named
// name, when given); the probe is released and the stream closed after.
template <class Verifier>
uint16_t on_probe(const std::string& data, Verifier verifier, const char* name = nullptr) {
    HIOFILE h = open_memory(data, name);
    if (!h) return 0xFFFF;
    uint16_t answer = 0xFFFF;
    if (FIPROBE* probe = FIProbeCreate(h)) {
        answer = verifier(probe);
        FIProbeDestroy(probe);
    }
    h->close(h);
    return answer;
}

// Bytes 0, 1, 2, ... n - 1 (mod 256), the payload of encoded lines.
inline std::string payload(size_t n, unsigned seed = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

// One line of four-for-three encoding: the length character, then the
// groups of 6 bits of data (padded to whole groups of three bytes).
inline std::string encode_line(std::string_view data, std::string_view alphabet) {
    std::string line(1, alphabet[data.size()]);
    for (size_t i = 0; i < data.size(); i += 3) {
        const auto b = [&](size_t k) { return i + k < data.size() ? static_cast<uint8_t>(data[i + k]) : 0u; };
        const uint32_t v = (b(0) << 16) | (b(1) << 8) | b(2);
        for (int shift = 18; shift >= 0; shift -= 6) line += alphabet[(v >> shift) & 63];
    }
    return line;
}

// uuencode writes '`' for the value 0, as most encoders do.
inline std::string uu_line(std::string_view data) {
    return encode_line(data, "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_");
}
inline std::string xx_line(std::string_view data) {
    return encode_line(data, "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

// count characters of the BinHex 4.0 alphabet, varied by seed.
inline std::string binhex_chars(size_t count, unsigned seed = 0) {
    static constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string s;
    for (size_t i = 0; i < count; ++i) s += kAlphabet[(i * 5 + seed) % kAlphabet.size()];
    return s;
}

}  // namespace magpie::test
