// The magpie command, run as a real process over a temporary tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/magpie.hpp"
#include "support/cli_run.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using magpie::test::CliRun;
using magpie::test::magpie;
using magpie::test::preload;
using magpie::test::quote;
using magpie::test::started_library;

// Runs the built command as a child process and judges it by exit status, standard output and
// standard error. CliTree gives each test a fresh tree of six small files, five of them just the
// opening bytes of a format, and removes it afterwards; the corpus tests use real samples and skip
// when there are none. Most runs go through the magpie helper, which takes an argument string and,
// where needed, standard input and environment settings. expect_answers_as_names_arrive forks by
// hand instead, because it has to write names and read answers in turn while the child is still
// running.
class CliTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("magpie-tree-" + std::to_string(::getpid()));
        // The process id keeps test processes running side by side apart; clearing first covers a
        // tree left behind by an earlier process with the same id.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub" / "deeper");
        write("a.gif", "GIF89a\x01\x00\x01\x00"s);
        // The four bytes before IHDR are the chunk length in big-endian order: \r is 13, the size
        // of a PNG header chunk. The s suffix keeps the zeros.
        write("b.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
        write("sub/c.pdf", "%PDF-1.4\n"s);
        write("sub/deeper/d.7z", "7z\xbc\xaf\x27\x1c\0\x04"s);
        write("sub/e.gif", "GIF87a\x01\x00\x01\x00"s);
        write("empty", "");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& rel, const std::string& data) {
        // The temporary stream closes at the end of the statement, so the data is written out
        // before a command is started on it.
        std::ofstream(root_ / rel, std::ios::binary) << data;
    }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    fs::path root_;
};

TEST_F(CliTree, OneLinePerInputInOrder) {
    CliRun r = magpie(quote(path("a.gif")) + " " + quote(path("sub/c.pdf")) + " " + quote(path("empty")));
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind(path("a.gif") + ": GIF", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("PDF"), std::string::npos);
    EXPECT_EQ(lines[2], path("empty") + ": empty");
}

TEST_F(CliTree, BadPathsAreReportedAndTheRestStillIdentified) {
    CliRun r = magpie(quote(path("missing")) + " " + quote(path("sub")) + " " + quote(path("a.gif")));
    // One bad input is enough for exit status 1, although the last file is still identified.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path("missing") + ": No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path("sub") + ": is a directory"), std::string::npos) << r.err;
    // Every input keeps its line, the reason in the answer's place.
    ASSERT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(r.lines()[0], path("missing") + ": cannot read: No such file or directory");
    EXPECT_EQ(r.lines()[1].rfind(path("sub") + ": cannot read: is a directory", 0), 0u) << r.lines()[1];
    EXPECT_NE(r.lines()[2].find("GIF"), std::string::npos);
}

TEST_F(CliTree, UnreadableFileIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("secret", "GIF89a");
    // TearDown can still delete the file, since removal needs rights on the folder and not on the
    // file.
    fs::permissions(root_ / "secret", fs::perms::none);
    CliRun r = magpie(quote(path("secret")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(CliTree, RecursiveWalkIsSortedAndStableUnderJobs) {
    CliRun one = magpie("-r -j1 " + quote(root_.string()));
    CliRun many = magpie("-r -j8 " + quote(root_.string()));
    EXPECT_EQ(one.status, 0) << one.err;
    // Whole outputs are compared, so eight threads must not change the order of the lines either.
    EXPECT_EQ(one.out, many.out);
    auto lines = one.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind(path("a.gif"), 0), 0u);
    // Index 3, because a.gif, b.png and empty sort before sub.
    EXPECT_EQ(lines[3].rfind(path("sub/c.pdf"), 0), 0u);
    EXPECT_EQ(lines[4].rfind(path("sub/deeper/d.7z"), 0), 0u);  // a folder sorts among the files
}

TEST_F(CliTree, OutputForms) {
    const std::string gif = quote(path("a.gif"));
    // -b drops the path and leaves the bare answer, whichever form of answer is chosen.
    EXPECT_EQ(magpie("-b " + gif).out, "GIF image\n");
    EXPECT_EQ(magpie("-b -i " + gif).out, "image/gif\n");
    EXPECT_EQ(magpie("-b --id " + gif).out, "1503\n");
    EXPECT_EQ(magpie("-i " + gif).out, path("a.gif") + ": image/gif\n");
}

TEST_F(CliTree, JsonLinesParseAndCarryTheFacts) {
    // A raw newline in the name would split the object over two lines, and a raw quote or control
    // byte would make it invalid JSON.
    write("we\"ird\nname\x01.gif", "GIF89a\x01\x00"s);
    // The bytes FF FE are not valid UTF-8, which the parser below rejects, so the command cannot
    // copy them through unchanged.
    write("bad\xff\xfe.gif", "GIF89a\x01\x00"s);
    CliRun r = magpie("--json -r --explain " + quote(root_.string()) + " " + quote(path("missing")));
    EXPECT_EQ(r.status, 1);
    size_t objects = 0, errors = 0;
    for (const auto& line : r.lines()) {
        auto j = nlohmann::json::parse(line);  // throws, failing the test, on invalid JSON
        ++objects;
        // An object for a failed input carries the reason and none of the identification fields
        // checked below.
        if (j.contains("error")) {
            ++errors;
            continue;
        }
        EXPECT_TRUE(j.contains("id") && j.contains("name") && j.contains("mime") && j.contains("status") &&
                    j.contains("family") && j.contains("container") && j.contains("explain"));
    }
    // Six files of the tree, the two oddly named ones and the missing path: 6 + 2 + 1.
    EXPECT_EQ(objects, 9u);
    EXPECT_EQ(errors, 1u);
}

TEST_F(CliTree, SummaryCountsFormats) {
    CliRun r = magpie("-r --json --summary " + quote(root_.string()));
    auto lines = r.lines();
    ASSERT_FALSE(lines.empty());
    // The summary is the last line, after the objects for the single inputs.
    auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["inputs"], 6);
    EXPECT_EQ(summary["empty"], 1);
    int gifs = 0;
    for (const auto& row : summary["summary"])
        if (row["id"] == 1503) gifs = row["count"];
    // a.gif and sub/e.gif count together, as GIF89a and GIF87a share the id 1503.
    EXPECT_EQ(gifs, 2);
}

TEST_F(CliTree, FilesFromWithNulsAndBlankLines) {
    // Appending '\0' as a char keeps it in the string; both names end in NUL, the separator that
    // -0 asks for.
    const std::string list = path("a.gif") + '\0' + path("sub/c.pdf") + '\0';
    CliRun r = magpie("--files-from - -0 -b --id", list);
    EXPECT_EQ(r.out, "1503\n1557\n");
    // The doubled newline leaves a blank entry, which must be skipped and not reported as an
    // unreadable path.
    write("list.txt", path("a.gif") + "\n\n" + path("b.png") + "\n");
    r = magpie("--files-from " + quote(path("list.txt")) + " -b --id");
    EXPECT_EQ(r.out, "1503\n1574\n");
    write("none.txt", "");
    // An empty list is a valid run with nothing to do, whereas giving no inputs at all is a usage
    // error with status 2.
    r = magpie("--files-from " + quote(path("none.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// A list fed through a pipe as files turn up gets each answer before the
// next name is written, on one thread or several: results are not held back
// in the output buffer or until a batch of inputs fills. (The poll only
// guards against a hang.)
void expect_answers_as_names_arrive(const std::string& jobs, const std::vector<std::string>& names) {
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // The child has to drop its own copy of the write end, or its standard input would never
        // reach the end of the list.
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        ::execl(MAGPIE_CLI_PATH, "magpie", jobs.c_str(), "--files-from", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // A read may bring more than one line; what follows the first newline stays here for the next
    // call.
    std::string pending;
    auto next_line = [&]() -> std::string {
        while (pending.find('\n') == std::string::npos) {
            pollfd p{from_child[0], POLLIN, 0};
            // The texts returned on a timeout or a closed pipe do not start with an input's name,
            // so the caller's prefix check fails on them.
            if (::poll(&p, 1, 30000) <= 0) return "(no answer)";
            char buf[512];
            const ssize_t n = ::read(from_child[0], buf, sizeof buf);
            if (n <= 0) return "(closed)";
            pending.append(buf, static_cast<size_t>(n));
        }
        const size_t end = pending.find('\n');
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
    };
    // Each name is written only after the previous answer was read. A command that waited for more
    // input would get none, and the poll would time out.
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string entry = name + "\n";
        ASSERT_EQ(::write(to_child[1], entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
        const std::string line = next_line();
        EXPECT_EQ(line.rfind(name + ":", 0), 0u) << jobs << ", input " << i << ": " << line;
        // Stops at the first miss, as every further wait could take 30 seconds; leaving the loop,
        // not the function, still closes the pipes and reaps the child.
        if (line.rfind(name + ":", 0) != 0) break;
    }
    ::close(to_child[1]);
    // Closing the write end just before this tells the child that the list is over; otherwise
    // waitpid would wait for ever.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child[0]);
    // Also catches a failed exec, which ends the child with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << jobs;
}

TEST_F(CliTree, SlowListIsAnsweredAsItArrives) {
    std::vector<std::string> names;
    // Two different files alternate, so an answer that was late or repeated would carry the wrong
    // name and be noticed.
    for (int i = 0; i < 12; ++i) names.push_back(path(i % 2 ? "a.gif" : "sub/c.pdf"));
    for (const char* jobs : {"-j1", "-j4"}) expect_answers_as_names_arrive(jobs, names);
}

TEST_F(CliTree, StandardInputIsIdentified) {
    CliRun r = magpie("- -b --id", "%PDF-1.7\n"s);
    EXPECT_EQ(r.out, "1557\n");
}

TEST_F(CliTree, SpecialFilesAreReportedNotRead) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CliRun r = magpie(quote(fifo));  // would block forever if it were opened
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FIFO"), std::string::npos) << r.err;
}

// Status 2 is for a command line that cannot be run, apart from the 1 given when an input fails.
TEST(Cli, UsageErrorsExitTwo) {
    EXPECT_EQ(magpie("--no-such-option x").status, 2);
    EXPECT_EQ(magpie("").status, 2);
    EXPECT_EQ(magpie("-j 0 x").status, 2);
    EXPECT_EQ(magpie("--help").status, 0);
}

TEST(Cli, ListPrintsTheCatalogue) {
    CliRun r = magpie("--list");
    EXPECT_EQ(r.status, 0);
    size_t count = 0;
    uint16_t id = 0;
    char name[256];
    uint16_t cursor = 0;
    // The expected count is taken from the library's own enumeration, so the test need not change
    // when the catalogue grows.
    for (int more = FIGetFirstId(&cursor, &id, name, sizeof name); more; more = FIGetNextId(&cursor, &id, name, sizeof name))
        ++count;
    EXPECT_EQ(r.lines().size(), count);
    CliRun j = magpie("--list --json");
    EXPECT_EQ(j.lines().size(), count);
    EXPECT_NO_THROW(nlohmann::json::parse(j.lines().front()));
}

// A scan starts without the libraries only some runs need: the service's
// HTTP and TLS libraries (the service is its own program, run in the
// command's place) and libcrypto (loaded by the first digest, which comes
// out as it should).
TEST(CliStart, LibrariesOnlySomeRunsNeedAreNotLoaded) {
    const fs::path dir = fs::temp_directory_path() / ("magpie-start-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt", std::ios::binary) << "hi\n";
    const std::string file = quote((dir / "a.txt").string());
    // LD_DEBUG=libs makes the dynamic loader log the libraries it searches for and initialises;
    // started_library looks for a name in that log.
    const CliRun scan = magpie(file, {}, "LD_DEBUG=libs ");
    EXPECT_EQ(scan.status, 0);
    for (const char* library : {"libcpp-httplib.so.0.11", "libssl.so.3", "libcrypto.so.3"})
        EXPECT_FALSE(started_library(scan, library)) << library;

    const CliRun hashed = magpie("--hash sha256 --json " + file, {}, "LD_DEBUG=libs ");
    ASSERT_EQ(hashed.status, 0) << hashed.out;
    // Also proves the check above is not empty: the same search does find the library once a
    // digest is asked for.
    EXPECT_TRUE(started_library(hashed, "libcrypto.so.3"));
    EXPECT_EQ(nlohmann::json::parse(hashed.lines().at(0)).at("sha256"),
              "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4");
    // Without libcrypto on the system the file is still identified and the
    // digest said to be unavailable.
    const CliRun missing = magpie("--hash sha256 --json " + file, {},
                                  preload(MAGPIE_REFUSE_LIBRARY) + "MAGPIE_REFUSED_LIBRARY=libcrypto ");
    // A digest that cannot be made is not a failed input: the status stays 0, the id is given, and
    // hash_error takes the place of sha256.
    EXPECT_EQ(missing.status, 0) << missing.err;
    const auto line = nlohmann::json::parse(missing.lines().at(0));
    EXPECT_EQ(line.at("id"), 4022);
    EXPECT_FALSE(line.contains("sha256"));
    EXPECT_EQ(line.at("hash_error"), "hash algorithm unavailable");
    fs::remove_all(dir);
}

// `magpie serve` runs the service program (the service's own suites run it
// so throughout); a command whose service program is missing says so
// instead of starting anything else.
TEST(CliStart, ServeRunsTheServiceProgram) {
    const CliRun help = magpie("serve --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("magpie serve"), std::string::npos) << help.out;

    const fs::path dir = fs::temp_directory_path() / ("magpie-alone-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Only the command is copied, so there is no service program beside it. Overwriting allows for
    // a copy left by an earlier run.
    fs::copy_file(MAGPIE_CLI_PATH, dir / "magpie", fs::copy_options::overwrite_existing);
    const CliRun alone = magpie::test::run_shell(quote((dir / "magpie").string()) + " serve --help");
    EXPECT_EQ(alone.status, 1);
    // Appending an empty component gives the folder with a trailing slash, so the message must
    // name a path inside the command's own folder.
    EXPECT_NE(alone.err.find("magpie serve: cannot run " + (dir / "").string()), std::string::npos) << alone.err;
    EXPECT_EQ(alone.out, "");
    fs::remove_all(dir);
}

// Real-world samples: every file gets a line and nothing crashes.
TEST(CliCorpus, EveryFileGetsALine) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample corpus at " << corpus;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) ++files;
    CliRun r = magpie("-r --json -j4 " + quote(corpus.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (const auto& line : r.lines()) {
        auto j = nlohmann::json::parse(line);
        // Stricter than one line for each file: none of the samples may be reported as unreadable.
        EXPECT_FALSE(j.contains("error")) << line;
        ++lines;
    }
    EXPECT_EQ(lines, files);
}

// The command reads each file through the descriptor it opened (status and
// head taken once, reads in place); its answers over the samples, on one
// thread and on several, are the library's own for the same paths.
TEST(CliCorpus, AnswersAreTheLibrarysForThePath) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample corpus at " << corpus;
    // Lines are matched by the path they carry and not by position, so both thread counts go
    // through the same comparison.
    for (const char* jobs : {"-j1", "-j6"}) {
        CliRun r = magpie(std::string("-r --json ") + jobs + " " + quote(corpus.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& line : r.lines()) {
            const auto j = nlohmann::json::parse(line);
            const std::string path = j.at("path");
            // The path is taken from the output itself, so it has to survive the JSON round trip
            // exactly for the library to open the same file.
            const magpie::Identification want = magpie::identify_path(path);
            EXPECT_EQ(j.at("id").get<unsigned>(), want.id) << jobs << " " << path;
            EXPECT_EQ(j.at("status").get<int>(), static_cast<int>(want.status())) << jobs << " " << path;
        }
    }
}

}  // namespace
