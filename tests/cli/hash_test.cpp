// --hash against the coreutils digests, with size and modification time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace magpie::test;
using magpie::test::magpie;  // the command, not the namespace

// The reference tool for each algorithm, as it prints "DIGEST  PATH".
const std::map<std::string, std::string> kReference = {
    {"md5", "md5sum"}, {"sha1", "sha1sum"}, {"sha256", "sha256sum"}, {"sha512", "sha512sum"}, {"blake2b", "b2sum"},
};

std::string reference_digest(const std::string& algorithm, const fs::path& file) {
    const auto out = capture(kReference.at(algorithm) + " " + quote(file.string()));
    return out.out.substr(0, out.out.find(' '));
}

struct PipedRun {
    int status = -1;
    std::string out;
    long max_rss_kib = 0;
};

// Runs the command with the file's bytes written to its standard input
// through a pipe (so nothing can be read in place), and measures the peak
// resident memory it reached.
PipedRun run_piped(const std::vector<std::string>& args, const fs::path& input, const fs::path& output) {
    std::vector<char*> argv{const_cast<char*>(MAGPIE_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a command that stops reading ends the writer with EPIPE
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(fds[0], 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    std::ifstream in(input, std::ios::binary);
    std::string block(1 << 20, '\0');
    while (pid > 0 && in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const char* at = block.data();
        for (size_t left = static_cast<size_t>(in.gcount()); left > 0;) {
            const ssize_t n = ::write(fds[1], at, left);
            if (n <= 0) break;
            at += n;
            left -= static_cast<size_t>(n);
        }
    }
    ::close(fds[1]);
    PipedRun r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kib = usage.ru_maxrss;
    std::ifstream got(output, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(got), {});
    return r;
}

class Hashes : public ::testing::Test {
protected:
    void SetUp() override {
        // Larger than the read block, and not a multiple of it.
        std::string big(3 * (1 << 20) + 17, '\0');
        std::mt19937 rng(7);
        for (char& c : big) c = static_cast<char>(rng());
        dir_.write("big.bin", big);
        dir_.write("empty", "");
    }

    // A few real files from the sample corpus, and the generated ones.
    std::vector<fs::path> files() const {
        std::vector<fs::path> v = {dir_ / "big.bin", dir_ / "empty"};
        const fs::path corpus = MAGPIE_CORPUS_DIR;
        for (const char* rel : {"file-tests/7z/spectrum.7z", "file-tests/bmp", "file-tests/cab"}) {
            const fs::path p = corpus / rel;
            if (fs::is_regular_file(p))
                v.push_back(p);
            else if (fs::is_directory(p))
                for (const auto& e : fs::directory_iterator(p))
                    if (e.is_regular_file()) {
                        v.push_back(e.path());
                        break;
                    }
        }
        return v;
    }
    ScratchDir dir_{"magpie-hash"};
};

TEST_F(Hashes, EveryAlgorithmMatchesItsReferenceOnRealFiles) {
    const std::vector<fs::path> inputs = files();
    std::string args = "--json -j4 --hash md5,sha1 --hash sha256 --hash SHA512,blake2b";
    for (const fs::path& f : inputs) args += " " + quote(f.string());
    CliRun r = magpie(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        ASSERT_EQ(j.at("path"), inputs[i].string());
        for (const auto& [algorithm, tool] : kReference)
            EXPECT_EQ(j.at(algorithm), reference_digest(algorithm, inputs[i])) << algorithm << " " << inputs[i];
        struct stat st {};
        ASSERT_EQ(::stat(inputs[i].c_str(), &st), 0);
        EXPECT_EQ(j.at("size"), static_cast<uint64_t>(st.st_size));
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&st.st_mtim.tv_sec));
        EXPECT_EQ(j.at("mtime"), iso);
    }
}

TEST_F(Hashes, StandardInputIsDigestedToo) {
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00", 10);
    CliRun r = magpie("--json --hash sha256 -", gif);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.lines().at(0));
    dir_.write("same", gif);
    EXPECT_EQ(j.at("sha256"), reference_digest("sha256", dir_ / "same"));
    EXPECT_EQ(j.at("size"), 10);
}

// A long stream on standard input is digested as it goes by: the digests
// and the size are those of every byte, and the memory it takes stays far
// below the stream's length.
TEST_F(Hashes, AStreamOnStandardInputIsDigestedWithoutBeingHeld) {
    constexpr size_t kLength = 64u << 20;
    {
        std::ofstream f(dir_ / "stream.bin", std::ios::binary);
        std::mt19937_64 rng(11);
        std::string block(1 << 20, '\0');
        for (size_t done = 0; done < kLength; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const PipedRun r = run_piped({"--json", "--hash", "sha256,md5", "-"}, dir_ / "stream.bin", dir_ / "out");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("sha256"), reference_digest("sha256", dir_ / "stream.bin"));
    EXPECT_EQ(j.at("md5"), reference_digest("md5", dir_ / "stream.bin"));
    EXPECT_EQ(j.at("size"), kLength);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory back in quarantine
    EXPECT_LT(r.max_rss_kib, static_cast<long>(kLength / 2 / 1024)) << "peak resident memory, KiB";
#endif
}

// Another program replaces an input just after the command opened it: the
// size, time and digest are still those of the file identified, in every
// output that carries them, since they come from the same open descriptor.
TEST_F(Hashes, FactsDescribeTheFileIdentifiedEvenWhenItIsReplacedMeanwhile) {
    const std::string pdf = "%PDF-1.4\n" + std::string(5000, ' ') + "\n%%EOF\n";
    dir_.write("original", pdf);
    const std::string digest = reference_digest("sha256", dir_ / "original");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    const std::string shim = "MAGPIE_REPLACE_NAME=victim.pdf MAGPIE_REPLACE_WITH=" + dir_.arg("replacement") +
                             " " + preload(MAGPIE_REPLACE_ON_OPEN);
    for (const char* form : {"--json --stat --hash sha256", "--csv --hash sha256"}) {
        dir_.write("victim.pdf", pdf);
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "victim.pdf").c_str(), old_times, 0), 0);
        dir_.write("replacement", "GIF89a" + std::string(100, '\0'));
        const CliRun r = magpie(std::string(form) + " " + dir_.arg("victim.pdf"), {}, shim);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(fs::exists(dir_ / "replacement")) << "the file was not replaced";
        EXPECT_NE(r.out.find("PDF"), std::string::npos) << form << "\n" << r.out;
        EXPECT_NE(r.out.find(digest), std::string::npos) << form << "\n" << r.out;
        EXPECT_NE(r.out.find("2001-09-09T01:46:40Z"), std::string::npos) << form << "\n" << r.out;
        EXPECT_NE(r.out.find(std::to_string(pdf.size())), std::string::npos) << form << "\n" << r.out;
    }
}

TEST_F(Hashes, OnlyWhatWasAskedForAndUnknownNamesAreUsageErrors) {
    const auto plain = nlohmann::json::parse(magpie("--json " + dir_.arg("big.bin")).lines().at(0));
    EXPECT_FALSE(plain.contains("size"));
    EXPECT_FALSE(plain.contains("mtime"));
    const auto j = nlohmann::json::parse(magpie("--json --stat " + dir_.arg("big.bin")).lines().at(0));
    EXPECT_EQ(j.at("size"), 3 * (1 << 20) + 17);
    EXPECT_TRUE(j.contains("mtime"));
    for (const auto& [algorithm, tool] : kReference) EXPECT_FALSE(j.contains(algorithm)) << algorithm;
    CliRun bad = magpie("--hash crc32 " + dir_.arg("big.bin"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("crc32"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

}  // namespace
