// Hostile, truncated and random inputs: every identification finishes and
// answers a type ID of the catalogue (1999 when nothing matched). Memory
// faults and leaks on these paths are the sanitizer build's to report; a
// hang is reported here, naming the input, before the test's own timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "hardening/inputs.h"
#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::hardening {
namespace {

// Far beyond what any identification takes, even sanitized on a slow
// machine: reaching it means a loop that does not end.
constexpr std::chrono::seconds kHangLimit{90};

bool is_type_id(uint16_t id) { return id == FI_UNKNOWN || detail::find_type(id) != nullptr; }

// The whole identification of bytes under name, with the text fallback
// allowed, on a worker thread; a hang ends the process with the input named.
uint16_t identify(const std::string& bytes, const std::string& name) {
    auto work = std::async(std::launch::async, [&] {
        IOMEMSPEC spec{bytes.data(), bytes.size(), name.c_str()};
        HIOFILE h = nullptr;
        if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return uint16_t{0};
        uint16_t result = 0;
        FIIdHandle(h, FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &result);
        h->close(h);
        return result;
    });
    if (work.wait_for(kHangLimit) != std::future_status::ready) {
        std::fprintf(stderr, "identification of %s (%zu bytes) did not finish\n", name.c_str(), bytes.size());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return work.get();
}

class HardeningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FIInit(); }
};

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char c : info.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

class HostileInput : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { FIInit(); }
};

TEST_P(HostileInput, FinishesWithATypeId) {
    const Sample s = hostile_sample(GetParam());
    ASSERT_FALSE(s.bytes.empty());
    EXPECT_TRUE(is_type_id(identify(s.bytes, s.name)));
    // The same bytes under no name and under a name that suggests nothing.
    EXPECT_TRUE(is_type_id(identify(s.bytes, "")));
    EXPECT_TRUE(is_type_id(identify(s.bytes, "input.bin")));
}

INSTANTIATE_TEST_SUITE_P(Hardening, HostileInput, ::testing::ValuesIn(hostile_names()), test_name);

// Every cut up to 64 bytes, then a few places further in: the middle of a
// header, one byte short of the end, the first sector boundaries.
std::vector<size_t> cuts(size_t size) {
    std::set<size_t> at;
    for (size_t n = 0; n <= std::min<size_t>(64, size); ++n) at.insert(n);
    for (size_t n : {size_t{100}, size_t{512}, size_t{513}, size_t{1024}, size_t{4096}, size / 4, size / 2,
                     size - size / 8, size > 0 ? size - 1 : 0})
        if (n <= size) at.insert(n);
    return {at.begin(), at.end()};
}

void expect_every_cut_identified(const Sample& s) {
    ASSERT_FALSE(s.bytes.empty()) << s.name;
    for (size_t n : cuts(s.bytes.size())) {
        const uint16_t id = identify(s.bytes.substr(0, n), s.name);
        EXPECT_TRUE(is_type_id(id)) << s.name << " cut at " << n << " answered " << id;
    }
}

class TruncatedSample : public HostileInput {};
class TruncatedHostileInput : public HostileInput {};

TEST_P(TruncatedSample, EveryCutFinishesWithATypeId) { expect_every_cut_identified(format_sample(GetParam())); }
TEST_P(TruncatedHostileInput, EveryCutFinishesWithATypeId) {
    expect_every_cut_identified(hostile_sample(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Hardening, TruncatedSample, ::testing::ValuesIn(format_names()), test_name);
INSTANTIATE_TEST_SUITE_P(Hardening, TruncatedHostileInput, ::testing::ValuesIn(hostile_names()), test_name);

// Random bytes of many sizes, alone and behind the first bytes of each
// container and of a few text formats, so that the readers behind those
// signatures meet noise.
TEST_F(HardeningTest, RandomBytesFinishWithATypeId) {
    const std::vector<std::string> prefixes = {
        "",
        std::string("PK\x03\x04", 4),
        std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8),
        "MSCF",
        "<?xml version=\"1.0\"?>",
        "%PDF-1.",
        "{\\rtf1",
        "From: ",
        std::string("\xFF\xFE<\0", 4),
    };
    const std::vector<size_t> sizes = {1, 2, 3, 4, 5, 7, 8, 15, 16, 31, 64, 100, 127, 128, 255, 256, 511, 512,
                                       513, 1000, 1024, 4095, 4096, 4097, 10000, 65535, 65536, 200000};
    for (size_t size : sizes)
        for (size_t p = 0; p < prefixes.size(); ++p) {
            std::mt19937 random(static_cast<uint32_t>(size * 31 + p));
            std::string bytes = prefixes[p];
            while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
            const uint16_t id = identify(bytes, "random.bin");
            EXPECT_TRUE(is_type_id(id)) << "prefix " << p << ", " << size << " bytes: " << id;
        }
}

}  // namespace
}  // namespace magpie::hardening
