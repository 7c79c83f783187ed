// The probe: window refills, in-window positioning without I/O, end of data,
// memory streams read in place, the value readers and the card reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/probe.h"
#include "host/file_stream.h"
#include "host/stream.h"
#include "magpie/host.h"
#include "support/custom_stream.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::CustomStream;
using magpie::test::WindowKilobytes;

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

// Offsets read from a hostile header reach the probe as they are: one near
// -2^63 or 2^63 is refused (or, without the 64-bit operations, cut to 32
// bits as those streams take it), and the probe reads on afterwards.
TEST_P(ProbeTest, PositionsAtTheEndsOfTheRangeDoNotBreakTheProbe) {
    CustomStream s(counting_bytes(10000));
    FIPROBE* p = make(s);
    ASSERT_EQ(FIProbeSeek(p, 7000, 0), 0);  // the window starts past 0
    FIProbeGetByte(p);
    const uint16_t low = FIProbeSeek(p, INT64_MIN + 2, 0);
    if (GetParam()) EXPECT_EQ(low, kProbeEnd);
    FIProbeSeek(p, INT64_MAX, 1);
    FIProbeSeek(p, INT64_MAX - 1, 0);
    FIProbeGetByte(p);
    ASSERT_EQ(FIProbeSeek(p, 5, 0), 0);
    EXPECT_EQ(FIProbeGetByte(p), static_cast<uint8_t>(s.data[5]));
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

// A memory stream's window is shown in place rather than read: every step
// must leave the probe, its window and the stream's own position exactly
// where reading through the stream's read operation leaves them.
struct Step {
    enum Kind { kGet, kPeekConsume, kSeek, kSeek32, kSetPosition, kMoveStream } kind;
    int64_t value;
    uint16_t whence = 0;
};

constexpr Step kSteps[] = {
    {Step::kGet, 10},          {Step::kSeek, 4000},        {Step::kGet, 3},
    {Step::kSetPosition, 0},   {Step::kGet, 1},            {Step::kSeek, 9000},  // past the end
    {Step::kGet, 2},           {Step::kSeek, 100},         {Step::kPeekConsume, 3000},
    {Step::kSeek, -5, 2},      {Step::kGet, 8},            {Step::kSeek32, -20},  // before the start
    {Step::kGet, 1},           {Step::kSeek, 2047},        {Step::kMoveStream, 17},
    {Step::kGet, 4},           {Step::kSeek, 10, 1},       {Step::kGet, 2100},
    {Step::kSeek32, -100, 2},  {Step::kPeekConsume, 500},
};

// Runs the steps over the bytes through a read probe and an in-place one.
void expect_same_steps(const std::string& data) {
    CustomStream read_stream(data);
    magpie::detail::OwnedHandle owned;
    ASSERT_EQ(magpie::detail::open_memory_stream(data.data(), data.size(), nullptr, owned.out()), 0);
    HIOFILE memory = owned.get();
    const std::unique_ptr<FIPROBE, decltype(&FIProbeDestroy)> read_probe(FIProbeCreate(read_stream.handle()),
                                                                       FIProbeDestroy);
    magpie::detail::ProbeGuard guard(memory);
    FIPROBE* a = read_probe.get();
    FIPROBE* b = guard.get();
    ASSERT_TRUE(a && b);
    ASSERT_NE(b->inPlace, nullptr);
    for (const Step& step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "step " << step.kind << " " << step.value);
        switch (step.kind) {
            case Step::kGet:
                for (int64_t i = 0; i < step.value; ++i) ASSERT_EQ(FIProbeGetByte(a), FIProbeGetByte(b));
                break;
            case Step::kPeekConsume: {
                uint32_t na = 0, nb = 0;
                const uint8_t* pa = FIProbePeek(a, &na);
                const uint8_t* pb = FIProbePeek(b, &nb);
                ASSERT_EQ(na, nb);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(pa), na),
                          std::string(reinterpret_cast<const char*>(pb), nb));
                const auto n = static_cast<uint32_t>(std::min<int64_t>(na, step.value));
                FIProbeConsume(a, n);
                FIProbeConsume(b, n);
                break;
            }
            case Step::kSeek:
                ASSERT_EQ(FIProbeSeek(a, step.value, step.whence), FIProbeSeek(b, step.value, step.whence));
                break;
            case Step::kSeek32: {
                const auto offset = static_cast<int32_t>(step.value);
                ASSERT_EQ(FIProbeSeek32(a, offset, step.whence), FIProbeSeek32(b, offset, step.whence));
                break;
            }
            case Step::kSetPosition: {
                const auto target = static_cast<uint32_t>(step.value);
                ASSERT_EQ(FIProbeSetPosition32(a, target), FIProbeSetPosition32(b, target));
                break;
            }
            case Step::kMoveStream:  // someone else moved the handles
                read_stream.pos = step.value;
                ASSERT_EQ(memory->seek64(memory, 0, step.value), 0);
                break;
        }
        EXPECT_EQ(FIProbeTell(a), FIProbeTell(b));
        EXPECT_EQ(a->windowStart, b->windowStart);
        EXPECT_EQ(a->filled, b->filled);
        EXPECT_EQ(a->remaining, b->remaining);
        EXPECT_EQ(a->cursor - a->window, b->cursor - b->window);
        EXPECT_EQ(a->window[0], b->window[0]);  // kept, like the rest, by a fill that delivers nothing
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->window), a->filled),
                  std::string(reinterpret_cast<const char*>(b->window), b->filled));
        int64_t at = -1;
        ASSERT_EQ(memory->tell64(memory, &at), 0);
        EXPECT_EQ(at, read_stream.pos);
    }
}

TEST(ProbeInPlace, MemoryWindowMatchesTheReadWindowStepByStep) {
    // The default window, one that refills more often, and one that holds
    // every input whole.
    for (uint32_t kb : {2u, 1u, 8u}) {
        const WindowKilobytes window(kb);
        for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{2048}, size_t{5000}}) {
            SCOPED_TRACE(::testing::Message() << kb << " KiB window, " << size << " bytes");
            expect_same_steps(counting_bytes(size));
        }
    }
}

// The message-storage test reads the window's first byte to tell a byte
// view of zeros from bytes read: it must be zero until a fill writes it,
// however the probe was made.
TEST(ProbeInPlace, FirstWindowByteIsZeroUntilAFillDeliversData) {
    const std::string data = "\x7f" "ELF and more"s;
    CustomStream empty, full(data);
    HIOFILE memory = nullptr;
    ASSERT_EQ(magpie::detail::open_memory_stream(data.data(), data.size(), nullptr, &memory), 0);
    for (HIOFILE h : {empty.handle(), full.handle(), memory}) {
        FIPROBE* created = FIProbeCreate(h);
        magpie::detail::ProbeGuard guard(h);
        for (FIPROBE* p : {created, guard.get()}) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->window[0], 0);
            ASSERT_EQ(FIProbeSeek(p, 100, 0), 0);  // past the end: the fill delivers nothing
            EXPECT_EQ(FIProbeGetByte(p), kProbeEnd);
            EXPECT_EQ(p->window[0], 0);
            FIProbeSeek(p, 0, 0);
            const uint16_t first = FIProbeGetByte(p);
            EXPECT_EQ(p->window[0], first == kProbeEnd ? 0 : first);
        }
        FIProbeDestroy(created);
    }
    memory->close(memory);
}

TEST(ProbeOptions, GuardTakesALargerWindowFromTheOption) {
    const WindowKilobytes window(8);
    CustomStream s(counting_bytes(9000));
    magpie::detail::ProbeGuard guard(s.handle());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard.get()->windowSize, 8192u);
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(FIProbeGetByte(guard.get()), static_cast<uint8_t>(s.data[i]));
    EXPECT_EQ(s.reads, 1);
    EXPECT_EQ(FIProbeGetByte(guard.get()), static_cast<uint8_t>(s.data[8192]));
}

}  // namespace
