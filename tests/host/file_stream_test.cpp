// File streams: every read answers the file's own bytes, whether it is
// served from the head read once at the start or from the file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "host/file_stream.h"
#include "magpie/fi.h"
#include "magpie/host.h"
#include "support/streams.h"

using magpie::test::TempFile;

namespace {

std::string seeded_bytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

struct Read {
    int64_t offset;
    uint32_t size;
};

// Reads at offset through the stream; the bytes delivered.
std::string read_at(HIOFILE h, const Read& r) {
    EXPECT_EQ(h->seek64(h, 0, r.offset), 0);
    std::string out(r.size, '\0');
    uint32_t count = 0xFFFF;
    EXPECT_EQ(h->read(h, out.data(), r.size, &count), 0);
    out.resize(count);
    int64_t position = -1;
    EXPECT_EQ(h->tell64(h, &position), 0);
    EXPECT_EQ(position, r.offset + static_cast<int64_t>(count));
    return out;
}

void expect_reads_answer(HIOFILE h, const std::string& data, const std::vector<Read>& reads) {
    for (const Read& r : reads) {
        const std::string expected =
            r.offset < static_cast<int64_t>(data.size()) ? data.substr(static_cast<size_t>(r.offset), r.size) : "";
        EXPECT_EQ(read_at(h, r), expected) << "offset " << r.offset << ", size " << r.size;
    }
}

void expect_reads_match(const std::string& data, const std::vector<Read>& reads) {
    TempFile file(data, "stream.bin");
    HIOFILE h = nullptr;
    ASSERT_EQ(IOOpen(&h, IOTYPE_PATH, file.path().c_str(), 1), 0);
    expect_reads_answer(h, data, reads);
    h->close(h);
}

std::vector<Read> reads_around_the_head() {
    std::vector<Read> reads = {{0, 1},          {0, 2048},     {2048, 2048},  {65535, 1},    {65535, 2},
                               {65536, 10},     {60000, 10000}, {0, 70000},    {199990, 100}, {200000, 5},
                               {250000, 5},     {12, 0},       {65536, 0}};
    std::mt19937 rng(2);
    for (int i = 0; i < 300; ++i) reads.push_back({static_cast<int64_t>(rng() % 210000), static_cast<uint32_t>(rng() % 9000)});
    return reads;
}

TEST(FileStream, ReadsInsideAcrossAndPastTheHeadAnswerTheFile) {
    expect_reads_match(seeded_bytes(200000, 1), reads_around_the_head());
}

// A descriptor handed over is read in place from an offset on: the head and
// the reads past it are the stream's bytes, not the file's, the reads stop at
// the length given, and the descriptor stays open for its owner.
TEST(FileStream, ADescriptorReadInPlaceFromAnOffset) {
    const std::string prefix = "not part of the stream", data = seeded_bytes(200000, 5);
    TempFile file(prefix + data + "past the length given", "stream.bin");
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    HIOFILE h = nullptr;
    ASSERT_EQ(magpie::detail::open_in_place_stream(fd, false, static_cast<int64_t>(prefix.size()),
                                                   static_cast<int64_t>(data.size()), "/some/folder/stream.bin", &h),
              0);
    expect_reads_answer(h, data, reads_around_the_head());
    char name[260] = {};
    EXPECT_EQ(h->info(h, IOINFO_NAME, name), 0);
    EXPECT_STREQ(name, "stream.bin");
    h->close(h);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST(FileStream, AFileShorterThanTheHeadEndsWhereItEnds) {
    const std::string data = seeded_bytes(3000, 3);
    expect_reads_match(data, {{0, 4096}, {2990, 20}, {3000, 1}, {5000, 10}, {100, 100}, {0, 3000}});
    expect_reads_match("", {{0, 10}, {0, 0}});
}

TEST(FileStream, SuccessiveReadsContinueAcrossTheHead) {
    const std::string data = seeded_bytes(100000, 4);
    TempFile file(data, "stream.bin");
    HIOFILE h = nullptr;
    ASSERT_EQ(IOOpen(&h, IOTYPE_PATH, file.path().c_str(), 1), 0);
    std::string all;
    for (;;) {
        char chunk[7000];
        uint32_t count = 0;
        ASSERT_EQ(h->read(h, chunk, sizeof chunk, &count), 0);
        if (count == 0) break;
        all.append(chunk, count);
    }
    EXPECT_EQ(all, data);
    h->close(h);
}

}  // namespace
