// Identification when the input misbehaves: reads that fail, files far
// larger than 32 bits can count, streams that deliver a few bytes at a time,
// special files in place of regular ones, and callers' streams whose open
// operations answer oddly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "magpie/fi.h"
#include "magpie/host.h"
#include "magpie/magpie.hpp"
#include "support/custom_stream.h"
#include "support/generated_stream.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using magpie::test::CustomStream;
using magpie::test::GeneratedStream;

namespace {

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("magpie-faults-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

uint16_t fi_id_file(const std::string& path, uint16_t* result) {
    return FIIdFile(IOTYPE_PATH, path.c_str(), FIFLAG_ALLOW_TEXT, result);
}

// --- read failures -------------------------------------------------------------

TEST(ReadFailures, AStreamThatFailsIsUnreadableNeverText) {
    // Every read fails, or the reads fail once the first window has been
    // read and the text analysis wants more: the bytes that did come are no
    // ground for an answer.
    for (uint64_t fail_from : {uint64_t{0}, uint64_t{4096}}) {
        GeneratedStream s("", "plain words on a line\n", 1 << 20, "");
        s.fail_from = fail_from;
        const magpie::Identification r = magpie::identify_handle(s.handle());
        EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable) << fail_from;
        EXPECT_EQ(r.error, "Input/output error");

        GeneratedStream c("", "plain words on a line\n", 1 << 20, "");
        c.fail_from = fail_from;
        uint16_t result = 0;
        EXPECT_EQ(FIIdHandle(c.handle(), FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &result), -1);
        EXPECT_EQ(result, FI_UNKNOWN);
    }
}

TEST(ReadFailures, AStreamThatDoesNotTellIsJudgedOnWhatItGave) {
    // A caller's stream that does not answer the read-failure query keeps
    // the old rule: a failed read looks like the end of the data.
    CustomStream s("%PDF-1.4\n%%EOF\n");
    const magpie::Identification r = magpie::identify_handle(s.handle());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.id, 1557);
}

// --- sizes past 32 bits ------------------------------------------------------------

TEST_F(ScratchDir, FilesOfFourGibibytesOrMoreAreNotEmpty) {
    const std::string big = path("sparse.bin");
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ::ftruncate(fd, (off_t{4} << 30) + 128) == 0;
        ::close(fd);
        if (!sized) GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file";
    }
    const magpie::Identification r = magpie::identify_path(big);
    EXPECT_EQ(r.outcome, magpie::Outcome::kIdentified);
    EXPECT_NE(r.status(), FISTATUS_EMPTY);

    uint16_t result = 0;
    testing::internal::CaptureStdout();
    const uint16_t status = fi_id_file(big, &result);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(status, FISTATUS_EMPTY);
    EXPECT_EQ(printed, "");  // no "File is Empty" line
}

TEST(HugeStreams, IdentificationReadsABoundedAmount) {
    // Eight GiB that nothing claims, in the shapes that reach the scans
    // running to the end: zeros, text, and 128-byte records of padding
    // (the layout-trailer check walks records near the end).
    struct Row {
        const char* what;
        std::string filler;
    } rows[] = {
        {"zeros", std::string(128, '\0')},
        {"text", "the quick brown fox jumps over the lazy dog\n"s},
        {"padded records", std::string(127, 'a') + "\x1a"s},
    };
    for (const Row& row : rows) {
        GeneratedStream s("", row.filler, uint64_t{8} << 30, "");
        const magpie::Identification r = magpie::identify_handle(s.handle());
        EXPECT_TRUE(r.ok()) << row.what;
        EXPECT_NE(r.outcome, magpie::Outcome::kEmpty) << row.what;
        EXPECT_LT(s.delivered, uint64_t{4} << 20) << row.what << ": " << s.delivered << " bytes read";
    }
}

// --- short reads ---------------------------------------------------------------

TEST(ShortReads, ACallersStreamGivesTheSameAnswersAsTheLibrarysOwn) {
    // Every sample of the corpus, read through a caller's stream that
    // delivers at most 3 bytes a read and hands the archive views on to the
    // library, answers as the same bytes in memory do. Compound files are
    // left out: only the library's own streams open as storages.
    size_t compared = 0;
    for (const auto& e : fs::recursive_directory_iterator(MAGPIE_CORPUS_DIR)) {
        if (!e.is_regular_file() || e.path().filename() == "MANIFEST.tsv" || e.path().filename() == "README.md")
            continue;
        const std::string bytes = slurp(e.path());
        const std::string name = e.path().filename().string();
        magpie::Explanation why;
        const magpie::Identification expected =
            magpie::identify_buffer_explained(bytes.data(), bytes.size(), name, why);
        if (why.storage) continue;
        CustomStream s(bytes);
        s.name = name;
        s.max_read = 3;
        s.delegate_views = true;
        const magpie::Identification got = magpie::identify_handle(s.handle());
        EXPECT_EQ(got.id, expected.id) << e.path();
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

TEST(ShortReads, OfficePackagesThroughACallersStreamNeedTheViews) {
    // Without the default open operation a caller's stream cannot offer the
    // ZIP view, and an Office package is only a ZIP archive.
    for (const auto& e : fs::recursive_directory_iterator(MAGPIE_CORPUS_DIR)) {
        if (e.path().extension() != ".docx") continue;
        const std::string bytes = slurp(e.path());
        const magpie::Identification expected = magpie::identify_buffer(bytes.data(), bytes.size());
        CustomStream plain(bytes);
        CustomStream delegating(bytes);
        delegating.delegate_views = true;
        EXPECT_NE(magpie::identify_handle(plain.handle()).id, expected.id) << e.path();
        EXPECT_EQ(magpie::identify_handle(delegating.handle()).id, expected.id) << e.path();
        return;
    }
    GTEST_SKIP() << "no .docx in the corpus";
}

// --- callers' open operations --------------------------------------------------

TEST(CallerStreams, SuccessWithoutAHandleIsNoChild) {
    // A storage whose open operation answers 0 and no handle for every
    // child it lists.
    CustomStream s("any bytes");
    s.storage = true;
    s.null_children = true;
    for (const char* child : {"WordDocument", "Workbook", "PowerPoint Document", "\x05SummaryInformation", "\x07"
                                                                                                          "DRMContent"})
        s.children.push_back(child);
    const magpie::Identification r = magpie::identify_handle(s.handle());
    EXPECT_TRUE(r.ok());
}

TEST(CallerStreams, AViewOpenThatLeavesTheStreamInPlaceIsNoView) {
    // An open operation that answers 0 for the ZIP and cabinet views but
    // hands back the stream itself: the stream must be neither taken for a
    // view nor closed.
    struct Sloppy : CustomStream {
        bool closed = false;
        explicit Sloppy(std::string b) : CustomStream(std::move(b)) {
            close = [](HIOFILE h) {
                static_cast<Sloppy*>(h)->closed = true;
                return 0;
            };
            open = [](HIOFILE*, uint32_t, void*, uint32_t) -> int32_t { return 0; };
        }
    };
    for (const std::string& bytes : {"PK\x03\x04"s + std::string(40, '\0'), "MSCF\0\0\0\0"s + std::string(40, '\0')}) {
        Sloppy s(bytes);
        const magpie::Identification r = magpie::identify_handle(s.handle());
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(s.closed);
    }
}

// --- special files and paths ------------------------------------------------------

TEST_F(ScratchDir, SpecialFilesAreReportedWithoutBeingRead) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path;
        const char* reason;
    } rows[] = {
        {fifo, "is a FIFO"},
        {"/dev/urandom", "is a character device"},
        {"/dev/zero", "is a character device"},
        {dir_.string(), "is a directory"},
    };
    for (const Row& row : rows) {
        // A FIFO with no writer would block an ordinary open for ever.
        const magpie::Identification r = magpie::identify_path(row.path);
        EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable) << row.path;
        EXPECT_EQ(r.error, row.reason) << row.path;
        uint16_t result = 7;
        EXPECT_EQ(fi_id_file(row.path, &result), FISTATUS_FAILED) << row.path;
    }
}

TEST(SpecialFiles, GeneratedProcessFilesAreNotRead) {
    // The kernel log waits for messages (and hands each to one reader only);
    // files of that kind report no size.
    if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
    const magpie::Identification r = magpie::identify_path("/proc/self/status");
    EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable);
    EXPECT_EQ(r.error, "is a generated file with no size");
}

TEST(Paths, AnEmbeddedNulIsAnError) {
    const std::string cut = "/etc/hostname\0zzz"s;
    const magpie::Identification r = magpie::identify_path(cut);
    EXPECT_EQ(r.outcome, magpie::Outcome::kUnreadable);
    EXPECT_EQ(r.error, "the path holds a NUL byte");
}

}  // namespace
