// Identification over open descriptors: pipes read once and in order (with
// the temporary file past the in-memory part), short reads, bounds, waits,
// read failures and files read in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "magpie/magpie.hpp"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Feeds data into a pipe from a thread, step bytes per write, and keeps the
// write end open for linger afterwards (a writer that has gone quiet).
class PipeFeed {
public:
    PipeFeed(std::string data, size_t step = 65536, std::chrono::milliseconds linger = {}) {
        std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writer with EPIPE
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = fds[0];
        writer_ = std::thread([data = std::move(data), step, linger, fd = fds[1]] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t n = ::write(fd, data.data() + at, std::min(step, data.size() - at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // Quiet until the reader closes its end (or linger passes).
            pollfd p{fd, 0, 0};
            ::poll(&p, 1, static_cast<int>(linger.count()));
            ::close(fd);
        });
    }
    ~PipeFeed() {
        ::close(read_end_);
        writer_.join();
    }
    int fd() const { return read_end_; }

private:
    int read_end_ = -1;
    std::thread writer_;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every sample answers through a pipe as it does from memory, with only
// the first 64 KiB held in memory: the larger ones (Office packages,
// compound documents, media with trailers) are read back from the
// temporary file.
TEST(DescriptorStream, PipeAnswersAsMemoryOverTheCorpus) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample corpus at " << corpus;
    magpie::DescriptorOptions small_memory;
    small_memory.memory_bytes = 0;  // the least the stream keeps in memory
    size_t files = 0, spilled = 0;
    for (const auto& e : fs::recursive_directory_iterator(corpus)) {
        if (!e.is_regular_file()) continue;
        const std::string data = slurp(e.path());
        const std::string name = e.path().filename().string();
        const magpie::Identification expected = magpie::identify_buffer(data.data(), data.size(), name);
        PipeFeed feed(data);
        small_memory.name = name;
        const magpie::Identification got = magpie::identify_descriptor(feed.fd(), small_memory);
        EXPECT_EQ(got.id, expected.id) << e.path();
        EXPECT_EQ(got.outcome, expected.outcome) << e.path();
        ++files;
        spilled += data.size() > 65536;
    }
    EXPECT_GT(files, 100u);
    EXPECT_GT(spilled, 10u);
}

// A pipe that hands out three bytes at a time gives the same answers.
TEST(DescriptorStream, ShortReadsDoNotChangeTheAnswer) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample corpus at " << corpus;
    for (const char* sample : {"magika/mitra/tar/hello-ustar.tar", "magika/mitra/tar/hello-gnu.tar",
                               "file-tests/tar.gz/a.tar.gz", "file-tests/7z/spectrum.7z"}) {
        const std::string data = slurp(corpus / sample);
        const magpie::Identification whole = magpie::identify_buffer(data.data(), data.size());
        PipeFeed feed(data, 3);
        EXPECT_EQ(magpie::identify_descriptor(feed.fd()).id, whole.id) << sample;
    }
}

// What is left in a pipe after identification.
std::string read_rest(int fd) {
    std::string rest;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    return rest;
}

// An observer sees each byte the stream takes in once and in order, and
// the descriptor is left just past them, so with what it reads on from
// there it has the whole stream: whether identification took in the start
// only or everything (a ZIP's directory lies at its end).
TEST(DescriptorStream, AnObserverSeesEveryByteTakenInOnceAndInOrder) {
    const fs::path docx = fs::path(MAGPIE_CORPUS_DIR) / "magika/basic/docx/magika_test.docx";
    if (!fs::is_regular_file(docx)) GTEST_SKIP() << "no sample at " << docx;
    std::string long_gif = "GIF89a\x01\x00\x01\x00"s;
    for (size_t i = 0; long_gif.size() < (3u << 20); ++i) long_gif += static_cast<char>(i * 131 + (i >> 9));
    size_t partly_taken = 0, wholly_taken = 0;
    for (const std::string& data : {long_gif, slurp(docx)}) {
        PipeFeed feed(data, 10000);
        std::string seen;
        magpie::DescriptorOptions options;
        options.memory_bytes = 0;
        options.observe = [&seen](const void* bytes, size_t count) {
            seen.append(static_cast<const char*>(bytes), count);
        };
        const magpie::Identification r = magpie::identify_descriptor(feed.fd(), options);
        EXPECT_EQ(r.id, magpie::identify_buffer(data.data(), data.size()).id);
        const std::string rest = read_rest(feed.fd());
        EXPECT_TRUE(seen + rest == data) << seen.size() << " seen, " << rest.size() << " left";
        ++(rest.empty() ? wholly_taken : partly_taken);
    }
    EXPECT_EQ(partly_taken, 1u);
    EXPECT_EQ(wholly_taken, 1u);
}

// An observer that throws cannot follow the stream: the input is
// unreadable, and the exception goes no further.
TEST(DescriptorStream, AnObserverThatThrowsMakesTheInputUnreadable) {
    PipeFeed feed("%PDF-1.4\n"s + std::string(200000, ' '));
    magpie::DescriptorOptions options;
    options.observe = [](const void*, size_t) { throw std::runtime_error("no room"); };
    magpie::Identification r;
    EXPECT_NO_THROW(r = magpie::identify_descriptor(feed.fd(), options));
    EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable);
}

// A writer that goes quiet without closing: the wait ends the data and the
// bytes that came decide.
TEST(DescriptorStream, AWaitLongerThanTheTimeoutEndsTheData) {
    PipeFeed feed("GIF89a\x01\x00\x01\x00"s, 65536, std::chrono::milliseconds(3000));
    magpie::DescriptorOptions options;
    options.read_timeout_ms = 100;
    const auto start = std::chrono::steady_clock::now();
    const magpie::Identification r = magpie::identify_descriptor(feed.fd(), options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(r.id, 1503u);
}

// An endless device is read to the bound and no further.
TEST(DescriptorStream, AnEndlessStreamStopsAtTheBound) {
    const int fd = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    magpie::DescriptorOptions options;
    options.max_bytes = 1 << 20;
    const magpie::Identification r = magpie::identify_descriptor(fd, options);
    ::close(fd);
    const std::string zeros(options.max_bytes, '\0');
    EXPECT_EQ(r.id, magpie::identify_buffer(zeros.data(), zeros.size()).id);
    EXPECT_EQ(r.outcome, magpie::Outcome::kIdentified);
}

// Reads that fail are no identification: a file and a pipe end opened for
// writing only, whose every read fails.
TEST(DescriptorStream, FailedReadsAreUnreadable) {
    const fs::path file = fs::temp_directory_path() / ("magpie-wronly-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "%PDF-1.4\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (const int fd : {::open(file.c_str(), O_WRONLY), fds[1]}) {
        const magpie::Identification r = magpie::identify_descriptor(fd);
        EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable) << fd;
        EXPECT_EQ(r.error, "Bad file descriptor");
        ::close(fd);
    }
    ::close(fds[0]);
    fs::remove(file);
    EXPECT_EQ(magpie::identify_descriptor(-1).outcome, magpie::Outcome::kUnreadable);
}

// When the temporary file cannot be made, an input longer than the memory
// part is reported, not judged on its start alone.
TEST(DescriptorStream, NoRoomForTheTemporaryFileIsReported) {
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    ::setenv("TMPDIR", "/nonexistent-magpie-dir", 1);
    std::string zip = "PK\x03\x04"s + std::string(300000, 'x');
    PipeFeed feed(zip);
    magpie::DescriptorOptions options;
    options.memory_bytes = 0;
    const magpie::Identification r = magpie::identify_descriptor(feed.fd(), options);
    if (saved) ::setenv("TMPDIR", before.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable);
    EXPECT_EQ(r.error, "No such file or directory");
}

// A regular file is read from the descriptor's offset, in place; an empty
// one is empty.
TEST(DescriptorStream, RegularFilesFromTheirOffset) {
    const fs::path file = fs::temp_directory_path() / ("magpie-offset-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "junk%PDF-1.4\n";
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    magpie::DescriptorOptions options;
    options.name = "x.pdf";
    EXPECT_EQ(magpie::identify_descriptor(fd, options).id, 1557u);
    ::close(fd);
    std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
    const int empty = ::open(file.c_str(), O_RDONLY);
    EXPECT_EQ(magpie::identify_descriptor(empty).outcome, magpie::Outcome::kEmpty);
    ::close(empty);
    fs::remove(file);
}

}  // namespace
