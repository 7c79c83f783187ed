// The command over files whose reads fail as on a bad disk (a preloaded shim
// makes them fail with EIO): they are reported as unreadable, never
// identified from the bytes that did not come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/cli_run.h"

namespace fs = std::filesystem;

namespace {

using magpie::test::CliRun;
using magpie::test::magpie;
using magpie::test::quote;

class BadDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("magpie-EIO-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path corpus = MAGPIE_CORPUS_DIR;
        fs::copy_file(corpus / "file-tests/pdf/mailman-admin.pdf", dir_ / "report.pdf");
        fs::copy_file(corpus / "file-tests/xlsx/calculation.xlsx", dir_ / "sheet.xlsx");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the command with reads of this folder's files failing from the
    // given offset on. The sanitizer runtime is told not to mind the shim
    // loading ahead of it.
    CliRun run(const std::string& args, long from) {
        const std::string env = "MAGPIE_EIO_MARK=magpie-EIO- MAGPIE_EIO_FROM=" + std::to_string(from) +
                                " LD_PRELOAD=" + quote(MAGPIE_EIO_SHIM) +
                                " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
        return magpie("--json " + args, {}, env);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(BadDisk, FailedReadsAreUnreadableWhereverTheyFall) {
    // From the first byte, and partway: the package's directory lies at its
    // end, past the first 4 KiB.
    for (long from : {0L, 4096L}) {
        for (const char* name : {"report.pdf", "sheet.xlsx"}) {
            if (from > 0 && std::string(name) == "report.pdf") continue;  // decided within its first bytes
            const CliRun r = run(quote(path(name)), from);
            EXPECT_EQ(r.status, 1) << name << " from " << from << ": " << r.out;
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << name << ": " << r.err;
            EXPECT_EQ(r.out.find("\"id\""), std::string::npos) << name << ": " << r.out;
        }
    }
}

TEST_F(BadDisk, TheShimLeavesOtherFilesAlone) {
    const CliRun r = run(quote(path("sheet.xlsx")), 1L << 40);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"id\":"), std::string::npos) << r.out;
}

}  // namespace
