// Function-code documents: the two generations told apart by the lengths at
// which their functions close, and the rejections of the length table.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::on_probe;

namespace {

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Big-endian, with each cast keeping the low eight bits: 3072 becomes 00 00 0C 00. The braces
// build a string of exactly four characters, so zero bytes are kept.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A function framed by its body length before and after the body.
std::string framed(char code, const std::string& body) {
    // framed('\xf5', "body") gives F5, the length 4, the four letters and the length 4 again, 13
    // bytes in all. Unlike the constants below, it does not repeat the code at the end.
    return std::string(1, code) + be32(static_cast<uint32_t>(body.size())) + body + be32(static_cast<uint32_t>(body.size()));
}

// The literals are split because a hex escape takes as many hex digits as follow: "\xc7abcd" would
// be read as one oversized escape. Keep the split when editing these strings.
const std::string kC7 = "\xc7" "abcd" "\xc7";           // fixed length: + 1
const std::string kC0Primary = "\xc0" "abcd" "\xc0";    // closes at 4: + 2, primary
const std::string kC0Other = "\xc0" "abcd" "e" "fgh" "\xc0";  // closes at 8: + 2, alternative
const std::string kF9 = "\xf9" "abcdef" "\xf9";         // + 1, alternative
const std::string kC3 = "\xc3" "\x04" "ab" "\xc3";      // + 1, primary
// Plain letters and spaces that add nothing to the score, used to put distance between functions.
const std::string kText = "Some text between functions. ";

struct Case {
    const char* what;
    std::string data;
    // 1023 when the functions close at their primary lengths, 1035 when they close at the
    // alternative ones, 0 when the document is refused.
    uint16_t expected;
};

// Six points are the threshold: six C7 functions pass and five do not. Other rows reach six and
// are refused for another reason. kC0Other + kC0Primary + two C7 score 2 + 2 + 1 + 1 = 6, but mix
// the two generations. Four C3 and two C7 also make 6, yet fail with one character between the C3
// functions and pass with two. The s suffix in "\0"s matters, since a plain literal would end at
// the zero byte.
const Case kCases[] = {
    {"text only", std::string(3072, 'a'), 0},
    {"six fixed-length functions", kText + times(kC7 + "x", 6), 1023},
    {"five are not enough", kText + times(kC7 + "x", 5) + kText, 0},
    {"a function closing at its alternative length beside a primary one", kC0Other + kC0Primary + times(kC7, 2), 0},
    {"alternative lengths only", times(kF9 + "x", 6), 1035},
    {"alternative and length-framed functions", kF9 + framed('\xf5', "body"), 1035},
    {"a zero byte ends the walk", times(kC7, 3) + "\0"s + times(kC7, 3), 0},
    {"F6 is never in a document", "ab\xf6"s + times(kC7, 6), 0},
    {"FC is never in a document", "ab\xfc"s + times(kC7, 6), 0},
    {"a function cut short fails", kText + times(kC7, 5) + "\xc7" "ab", 0},
    {"four C3 functions among six tokens", kC3 + "a" + kC3 + "b" + kC3 + "c" + kC3 + times(kC7, 2), 0},
    {"C3 functions spread apart", kC3 + "ab" + kC3 + "cd" + kC3 + "ef" + kC3 + times(kC7, 2), 1023},
    {"DC followed by another function code", "\xdc" "abcdef" "\xdc"s + times(kC7, 6), 1023},
    {"DC with a short body", "\xdc" "abc" "\xdc"s + times(kC7, 6), 0},
    {"D2 pair", "\xd2" "ab" "\xff" "cd" "hello" "\xd2"s, 1023},
    {"E2 pair", "\xe2" "a" "bcdef" "\xff" "\x01\x02" "text" "\xe2"s, 1023},
    {"E2 whose first byte is FF", "\xe2\xff" "bcdef" "\xff" "\x01\x02" "text" "\xe2"s, 0},
    {"EA functions with FF inside", times("\xea" "a\xff" "b\xea"s, 3), 1035},
    {"EA without 0 or FF inside", "\xea" "abc" "\xea"s + times(kC7, 6), 0},
    {"F4 after a primary length", "\xd8" "ab" "\xd8" "\xf4" "ab" "\xf4"s + times(kC7, 6), 0},
    {"FF closes a waiting D1", "\xd1" "ab\xff\xff" "yz" "\xff" "ab\xd1"s + times(kC7, 6), 1023},
};

class FunctionCodes : public ::testing::TestWithParam<Case> {};

TEST_P(FunctionCodes, Verifier) {
    const Case& c = GetParam();
    // Calls the verifier directly, so the result does not depend on other formats.
    EXPECT_EQ(on_probe(c.data, FIVerifyFunctionCodeDoc), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Documents, FunctionCodes, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(FunctionCodesWalk, UnaccountedCodesDoNotReadTheWholeFile) {
    // BE and BF account for no byte of the walk; a megabyte of them ends as
    // if the data had ended, and the functions after them are not reached.
    const std::string data = std::string(1 << 20, '\xbe') + times(kC7, 6);
    EXPECT_EQ(on_probe(data, FIVerifyFunctionCodeDoc), 0);
}

TEST(FramedFunction, LeavesTheProbeAfterTheFrameOrWhereItWas) {
    // Checks both the answer and the probe position, using the next byte read as the marker of
    // where the probe stands.
    auto check = [](const std::string& data, bool framed, uint16_t next) {
        uint16_t got = 0;
        const bool answer = on_probe(data, [&](FIPROBE* p) {
            const bool r = FIIsFramedFunction(p);
            // Must be read inside the callback, straight after the call, while the probe is
            // available. After a refusal it yields the first byte of the leading length, which is
            // 0 for the small lengths used here.
            got = FIProbeGetByte(p);
            return static_cast<uint16_t>(r);
        });
        EXPECT_EQ(answer, framed);
        EXPECT_EQ(got, next);
    };
    // The frame takes 4 + 3 + 4 = 11 bytes, so the next byte is the 'r' behind it.
    check(be32(3) + "abc" + be32(3) + "r", true, 'r');
    // The two lengths disagree, 3 before the body and 4 after it, so the probe returns to the
    // start.
    check(be32(3) + "abc" + be32(4) + "r", false, 0);
    // An empty body is refused even though both lengths agree.
    check(be32(0) + be32(0), false, 0);
    check(be32(3072) + std::string(3072, 'a') + be32(3072), false, 0);
    // Together with the line above this fixes the limit: a body of 3071 bytes is accepted and one
    // of 3072 is not.
    check(be32(3071) + std::string(3071, 'a') + be32(3071) + "r", true, 'r');
    // The data ends inside the body, which must also put the probe back.
    check(be32(3) + "ab", false, 0);
}

TEST(FunctionCodesDriver, BothGenerationsThroughTheTable) {
    // Text on both sides shows that functions need not start or end the file for the driver to
    // find them.
    EXPECT_EQ(identify(kText + times(kC7 + "x", 6) + kText), 1023);
    EXPECT_EQ(identify(kText + times(kF9 + "x", 6) + kText), 1035);
}

}  // namespace
