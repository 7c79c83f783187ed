// The probe: window refills, in-window positioning without I/O, end of data,
// the value readers and the card reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/probe.h"
#include "magpie/host.h"
#include "support/custom_stream.h"

using namespace std::string_literals;
using magpie::test::CustomStream;

namespace {

std::string counting_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

class ProbeTest : public ::testing::TestWithParam<bool> {  // with or without the 64-bit operations
protected:
    FIPROBE* make(CustomStream& s) {
        s.has_64bit = GetParam();
        probe_ = FIProbeCreate(s.handle());
        return probe_;
    }
    void TearDown() override {
        if (probe_) FIProbeDestroy(probe_);
    }
    FIPROBE* probe_ = nullptr;
};

TEST_P(ProbeTest, EmptyStreamEndsAtOnceAndStaysAtZero) {
    CustomStream s;
    FIPROBE* p = make(s);
    EXPECT_EQ(FIProbeGetByte(p), kProbeEnd);
    EXPECT_EQ(FIProbeTell(p), 0);
    EXPECT_EQ(FIProbeGetByte(p), kProbeEnd);  // the end is not sticky: it reads again
    EXPECT_EQ(s.reads, 2);
}

TEST_P(ProbeTest, ReadingPastTheWindowRefillsFromItsEnd) {
    CustomStream s(counting_bytes(5000));
    FIPROBE* p = make(s);
    ASSERT_EQ(p->windowSize, 2048u);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[i]));
    EXPECT_EQ(s.reads, 1);
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[2048]));
    EXPECT_EQ(s.reads, 2);
    EXPECT_EQ(p->windowStart, 2048);
}

TEST_P(ProbeTest, SeekingInsideTheWindowCostsNoIo) {
    CustomStream s(counting_bytes(3000));
    FIPROBE* p = make(s);
    FIProbeGetByte(p);
    const int reads = s.reads, seeks = s.seeks;
    for (int64_t target : {100, 5, 2047, 0}) {
        ASSERT_EQ(FIProbeSeek(p, target, 0), 0);
        EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[target]));
    }
    ASSERT_EQ(FIProbeSeek(p, 10, 1), 0);  // relative to the position after byte 0
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[11]));
    EXPECT_EQ(s.reads, reads);
    EXPECT_EQ(s.seeks, seeks);
}

TEST_P(ProbeTest, SeekOutsideTheWindowRefillsThere) {
    CustomStream s(counting_bytes(10000));
    FIPROBE* p = make(s);
    ASSERT_EQ(FIProbeSeek(p, 7000, 0), 0);
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[7000]));
    EXPECT_EQ(FIProbeTell(p), 7001);
}

TEST_P(ProbeTest, SeekToTheEndThenReadEnds) {
    CustomStream s(counting_bytes(300));
    FIPROBE* p = make(s);
    ASSERT_EQ(FIProbeSeek(p, 0, 2), 0);
    EXPECT_EQ(FIProbeGetByte(p), kProbeEnd);
    EXPECT_EQ(FIProbeTell(p), 300);
    ASSERT_EQ(FIProbeSeek(p, -2, 2), 0);
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[298]));
}

TEST_P(ProbeTest, StreamMovedBehindTheProbeIsBroughtBack) {
    CustomStream s(counting_bytes(5000));
    FIPROBE* p = make(s);
    for (int i = 0; i < 2048; ++i) FIProbeGetByte(p);
    s.pos = 17;  // someone else moved the handle
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[2048]));
}

INSTANTIATE_TEST_SUITE_P(Paths, ProbeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

struct ReaderCase {
    std::string data;
    int32_t word_le, word_be;
};

TEST(ProbeReaders, WordsAndDwordsInBothOrders) {
    const ReaderCase cases[] = {
        {"\x34\x12"s, 0x1234, 0x3412},
        {"\xff\xff"s, 65535, 65535},
        {"\x01"s, -1, -1},  // a lone last byte
        {""s, -1, -1},
    };
    for (const auto& c : cases) {
        CustomStream a(c.data), b(c.data);
        FIPROBE* pa = FIProbeCreate(a.handle());
        FIPROBE* pb = FIProbeCreate(b.handle());
        EXPECT_EQ(FIProbeGetWordLE(pa), c.word_le);
        EXPECT_EQ(FIProbeGetWordBE(pb), c.word_be);
        FIProbeDestroy(pa);
        FIProbeDestroy(pb);
    }
    CustomStream s("\x78\x56\x34\x12\x78\x56\x34\x12\x01\x02\x03"s);
    FIPROBE* p = FIProbeCreate(s.handle());
    uint32_t v = 0;
    ASSERT_EQ(FIProbeGetDWordLE(p, &v), 0);
    EXPECT_EQ(v, 0x12345678u);
    ASSERT_EQ(FIProbeGetDWordBE(p, &v), 0);
    EXPECT_EQ(v, 0x78563412u);
    v = 7;
    EXPECT_EQ(FIProbeGetDWordLE(p, &v), -1);
    EXPECT_EQ(v, 7u);  // nothing stored on failure
    FIProbeDestroy(p);
}

TEST(ProbeReaders, SkipStopsAtTheEnd) {
    CustomStream s("abcde"s);
    FIPROBE* p = FIProbeCreate(s.handle());
    EXPECT_EQ(FIProbeSkip(0, p), 0);
    EXPECT_EQ(FIProbeSkip(2, p), 0);
    EXPECT_EQ(FIProbeSkip(3, p), 0);  // exactly the bytes left
    FIProbeSeek(p, 3, 0);
    EXPECT_EQ(FIProbeSkip(3, p), kProbeEnd);  // one short
    FIProbeDestroy(p);
}

// Scans that peek at the window and consume part of it must leave the probe
// where the same number of getter calls would, across refills and the end.
TEST_P(ProbeTest, PeekAndConsumeMatchTheGetter) {
    const std::string data = counting_bytes(5000);
    CustomStream by_byte(data), by_span(data);
    FIPROBE* a = make(by_byte);
    by_span.has_64bit = GetParam();
    FIPROBE* b = FIProbeCreate(by_span.handle());
    for (uint32_t step : {1u, 7u, 2040u, 3000u, 1u, 5000u}) {
        uint32_t taken = 0;
        while (taken < step) {
            uint32_t count = 0;
            const uint8_t* bytes = FIProbePeek(b, &count);
            if (count == 0) break;
            const uint32_t n = std::min(count, step - taken);
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(bytes[i], FIProbeGetByte(a));
            FIProbeConsume(b, n);
            taken += n;
        }
        if (taken < step) EXPECT_EQ(FIProbeGetByte(a), kProbeEnd);
        EXPECT_EQ(FIProbeTell(a), FIProbeTell(b));
        EXPECT_EQ(FIProbeGetByte(a), FIProbeGetByte(b));
    }
    FIProbeDestroy(b);
}

TEST(ProbeReaders, CardRecordsConsumeTheirLineEnd) {
    std::string card(80, ' ');
    card.replace(72, 8, "S0000012");  // columns 73 to 80
    card[73] = ' ';                   // a space counts as a zero in its place
    struct Case {
        std::string tail;
        int64_t consumed;
    } cases[] = {{"\r\nNEXT"s, 82}, {"\n\rNEXT"s, 82}, {"\nNEXT"s, 81}, {"NEXT"s, 80}};
    for (const auto& c : cases) {
        CustomStream s(card + c.tail);
        FIPROBE* p = FIProbeCreate(s.handle());
        uint8_t record[80];
        uint32_t seq = 0;
        ASSERT_EQ(FIProbeReadCard(p, record, &seq), 1);
        EXPECT_EQ(s.pos, c.consumed);
        EXPECT_EQ(seq, 12u);  // columns 74..80 hold "0000012" with column 74 a space
        FIProbeDestroy(p);
    }
    CustomStream short_card(std::string(79, 'x'));
    FIPROBE* p = FIProbeCreate(short_card.handle());
    uint8_t record[80];
    uint32_t seq = 0;
    EXPECT_EQ(FIProbeReadCard(p, record, &seq), 0);
    EXPECT_EQ(FIProbeReadCard(p, nullptr, &seq), 0);
    FIProbeDestroy(p);
}

TEST(ProbeOptions, WindowSizeComesFromOption112) {
    HOPTIONSET set = UTGetGlobalOptionSet();
    uint32_t kb = 4;
    ASSERT_EQ(UTSetOption(set, UTOPT_PROBE_WINDOW_KB, &kb, 4), 0);
    CustomStream s;
    FIPROBE* p = FIProbeCreate(s.handle());
    EXPECT_EQ(p->windowSize, 4096u);
    FIProbeDestroy(p);
    uint32_t zero = 0;
    EXPECT_NE(UTSetOption(set, UTOPT_PROBE_WINDOW_KB, &zero, 4), 0);  // a window must hold bytes
    kb = 2;
    UTSetOption(set, UTOPT_PROBE_WINDOW_KB, &kb, 4);
}

}  // namespace
