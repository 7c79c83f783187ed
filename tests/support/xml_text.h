// Helpers for markup fixtures: re-encoding ASCII text as UTF-16, and running
// a probe verifier over bytes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/probe.h"
#include "support/custom_stream.h"

namespace magpie::test {

// ASCII text as UTF-16, little- or big-endian, with or without a mark.
inline std::string utf16(const std::string& ascii, bool big_endian, bool mark) {
    std::string out;
    if (mark) out = big_endian ? std::string("\xfe\xff") : std::string("\xff\xfe");
    for (char c : ascii) {
        if (big_endian) out += '\0';
        out += c;
        if (!big_endian) out += '\0';
    }
    return out;
}

// Runs verifier(probe, args...) over a probe on data; the probe and the
// stream are released before returning.
template <typename F, typename... Args>
uint16_t run_on(const std::string& data, F verifier, Args... args) {
    CustomStream stream(data);
    magpie::detail::ProbeGuard probe(stream.handle());
    if (!probe) return 0xEEEE;
    return verifier(probe.get(), args...);
}

}  // namespace magpie::test
