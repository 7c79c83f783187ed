// The command under faults: broken output channels, failing lists, special
// and pseudo-files, deep trees, odd names, resource limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_run.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using magpie::test::CliRun;
using magpie::test::magpie;
using magpie::test::quote;

const std::string kMagpie = quote(MAGPIE_CLI_PATH);

// Runs a bash script (MAGPIE names the command) with both channels captured.
CliRun shell(const std::string& script) {
    return magpie::test::run_shell("MAGPIE=" + kMagpie + " bash -c " + quote(script));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CliFaults : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("magpie-faults-" + std::to_string(::getpid()));
        std::system(("rm -rf " + quote(root_.string())).c_str());
        fs::create_directories(root_);
        write("a.gif", "GIF89a\x01\x00\x01\x00"s);
        write("b.pdf", "%PDF-1.4\n"s);
        write("empty", "");
    }
    // rm copes with trees deeper than the path-length limit.
    void TearDown() override { std::system(("rm -rf " + quote(root_.string())).c_str()); }
    void write(const std::string& rel, const std::string& data) {
        std::ofstream(root_ / rel, std::ios::binary) << data;
    }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    fs::path root_;
};

// A full disk, a closed standard output and a reader that went away (with
// SIGPIPE ignored, as some parents leave it) each stop the scan with the
// reason and exit 1.
TEST_F(CliFaults, WriteErrorsStopTheScan) {
    const std::string gif = quote(path("a.gif"));
    struct Case {
        std::string script, reason;
    } cases[] = {
        {"$MAGPIE " + gif + " >/dev/full", "write error: No space left on device"},
        {"$MAGPIE " + gif + " >&-", "write error: Bad file descriptor"},
        {"$MAGPIE --list >/dev/full", "write error: No space left on device"},
        // Far more output than a pipe holds, so the writes meet the closed end.
        {"trap '' PIPE; yes " + gif + " | head -n 20000 > list; $MAGPIE --files-from list 2>err | head -c 1 >/dev/null;"
         " status=${PIPESTATUS[0]}; cat err >&2; exit $status",
         "write error: Broken pipe"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        CliRun r = shell("cd " + quote(root_.string()) + " && " + c.script);
        EXPECT_EQ(r.status, 1) << c.script << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << c.script << "\n" << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
    }
}

TEST_F(CliFaults, ListsThatCannotBeReadExitOne) {
    struct Case {
        std::string args, redirect, reason;
    } cases[] = {
        {"--files-from " + quote(root_.string()), "", root_.string() + ": Is a directory"},
        {"--files-from -", "<&-", "standard input: Bad file descriptor"},
        {"--files-from " + quote(path("missing")), "", path("missing") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        CliRun r = shell("$MAGPIE " + c.args + " " + c.redirect);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_TRUE(contains(r.err, c.reason)) << c.args << "\n" << r.err;
    }
}

TEST_F(CliFaults, StandardInputNamedTwiceIsAUsageError) {
    for (const char* args : {"- -", "--files-from - -", "- x --files-from -"}) {
        CliRun r = magpie(args, "GIF89a");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(contains(r.err, "standard input")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Every input gets exactly one line in every form, in input order, so a
// list pairs with its answers line by line.
TEST_F(CliFaults, EveryInputGetsOneLineInEveryForm) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directories(root_ / "dir");
    const std::vector<std::string> inputs = {path("a.gif"), path("missing"), path("dir"), path("fifo"), path("empty")};
    std::string list;
    for (const auto& p : inputs) list += p + "\n";
    list += "a.gif\0junk\n"s;  // a NUL cannot be in a name: that line is an error of its own
    write("list", list);
    for (const char* form : {"", "-b", "-i", "--id", "--json", "--explain"}) {
        CliRun r = magpie(std::string(form) + " --files-from " + quote(path("list")));
        EXPECT_EQ(r.status, 1) << form;
        size_t lines = 0;
        for (const auto& line : r.lines()) lines += line.rfind("  ", 0) != 0;  // not an explanation's line
        EXPECT_EQ(lines, inputs.size() + 1) << form << "\n" << r.out;
    }
    CliRun text = magpie("--files-from " + quote(path("list")));
    const auto lines = text.lines();
    EXPECT_EQ(lines[1], path("missing") + ": cannot read: No such file or directory");
    EXPECT_EQ(lines[3], path("fifo") + ": cannot read: FIFO (named pipe) (use --special-files to read it)");
    EXPECT_EQ(lines[5], "a.gif\\000junk: cannot read: the name holds a NUL byte");
    CliRun brief = magpie("-b --files-from " + quote(path("list")));
    EXPECT_EQ(brief.lines()[1], "cannot read: No such file or directory");
}

TEST_F(CliFaults, EmptyFilesAreInodeXEmptyInEveryForm) {
    EXPECT_EQ(magpie("-b -i " + quote(path("empty"))).out, "inode/x-empty\n");
    const auto j = nlohmann::json::parse(magpie("--json " + quote(path("empty"))).out);
    EXPECT_EQ(j["mime"], "inode/x-empty");
    EXPECT_EQ(j["status"], 10);
}

// Names that are not UTF-8 stay apart: escaped bytes in text, raw bytes in
// JSON's path_b64 (only then). C1 controls are escaped in text as C0 ones are.
TEST_F(CliFaults, NamesThatAreNotUtf8StayApart) {
    write("bad\xff.gif", "GIF89a\x01\x00"s);
    write("bad\xfe.gif", "GIF89a\x01\x00"s);
    write("c1\xc2\x9b.gif", "GIF89a\x01\x00"s);
    write("caf\xc3\xa9.gif", "GIF89a\x01\x00"s);
    CliRun text = magpie("-r -j1 " + quote(root_.string()));
    EXPECT_TRUE(contains(text.out, "/bad\\376.gif: GIF")) << text.out;
    EXPECT_TRUE(contains(text.out, "/bad\\377.gif: GIF"));
    EXPECT_TRUE(contains(text.out, "/c1\\302\\233.gif: GIF"));
    EXPECT_TRUE(contains(text.out, "/caf\xc3\xa9.gif: GIF"));  // well-formed UTF-8 stays as it is
    CliRun json = magpie("--json -r -j1 " + quote(root_.string()));
    std::vector<std::string> raw;
    for (const auto& line : json.lines()) {
        const auto j = nlohmann::json::parse(line);
        const std::string p = j["path"];
        if (p.find("/bad") != std::string::npos) {
            ASSERT_TRUE(j.contains("path_b64")) << line;
            raw.push_back(j["path_b64"]);
        } else {
            EXPECT_FALSE(j.contains("path_b64")) << line;
        }
    }
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_NE(raw[0], raw[1]);
    // The base64 of the raw path, checked for the last bytes: "d\xfe.gif".
    const std::string tail = root_.string() + "/bad\xfe.gif";
    std::string decoded;
    {
        static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        uint32_t bits = 0;
        int count = 0;
        for (char c : raw[0]) {
            if (c == '=') break;
            bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
            if ((count += 6) >= 8) decoded += static_cast<char>((bits >> (count -= 8)) & 0xFF);
        }
    }
    EXPECT_EQ(decoded, tail);
}

// Links to folders met in a walk are not followed and not failures: one
// summary line, or one line each with -v. A loop of links is named.
TEST_F(CliFaults, LinksInAWalk) {
    fs::create_directories(root_ / "real");
    fs::create_symlink(root_ / "real", root_ / "to-real");
    fs::create_symlink("/usr", root_ / "to-usr");
    CliRun r = magpie("-r " + quote(root_.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "2 symbolic links to folders not followed")) << r.err;
    EXPECT_FALSE(contains(r.out, "to-usr"));
    CliRun verbose = magpie("-r -v " + quote(root_.string()));
    EXPECT_TRUE(contains(verbose.err, path("to-usr") + ": symbolic link to a folder, not followed")) << verbose.err;
    EXPECT_TRUE(contains(verbose.err, path("to-real") + ": symbolic link to a folder, not followed"));

    fs::create_symlink(root_ / "loop-b", root_ / "loop-a");
    fs::create_symlink(root_ / "loop-a", root_ / "loop-b");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    CliRun loops = magpie(quote(path("loop-a")) + " " + quote(path("dangling")) + " -r " + quote(root_.string()));
    EXPECT_EQ(loops.status, 1);
    EXPECT_TRUE(contains(loops.out, path("loop-a") + ": cannot read: symbolic link loop\n")) << loops.out;
    EXPECT_TRUE(contains(loops.out, path("dangling") + ": cannot read: broken symbolic link\n"));
}

TEST(Cli, VersionIsNotVerbose) {
    for (const char* flag : {"--version", "-V"}) {
        CliRun r = magpie(flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("magpie ", 0), 0u) << flag << ": " << r.out;
    }
    EXPECT_EQ(magpie("-v").status, 2);  // -v is --verbose and needs inputs
}

// A walk goes past the path-length limit (entries are opened relative to
// their folder) and stops, with a line, at the documented depth.
TEST_F(CliFaults, DeepTreesAreWalkedByDescriptor) {
    const std::string name(200, 'd');
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string deep = root_.string();
    for (int level = 0; level < 30; ++level) {  // some 6,000 bytes of path
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        deep += "/" + name;
    }
    const int file = ::openat(fd, "deep.gif", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(file, "GIF89a\x01\x00\x01\x00", 10), 10);
    ::close(file);
    ::close(fd);
    ASSERT_GT(deep.size(), 4096u);
    CliRun r = magpie("-r -b --id " + quote(root_.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1503\n1557\n1503\n1999\n");  // a.gif, b.pdf, the deep one, empty
}

TEST_F(CliFaults, DepthBeyondTheLimitIsReported) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    for (unsigned level = 0; level < 2050; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    CliRun r = magpie("-r -b " + quote(path("d")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "cannot read: folder nested more than 2048 levels deep")) << r.out.substr(0, 200);
}

// Special files are read only when asked: FIFOs (as they are written) and
// process substitutions with -s; kernel pseudo-files that report no size
// are not opened for reading unless asked, so /proc/kmsg neither blocks
// nor loses its messages.
TEST_F(CliFaults, SpecialFilesAreReadWhenAsked) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    CliRun fifo = shell("(printf '%%PDF-1.4\\n' > " + quote(path("fifo")) + ") & $MAGPIE -s -b " + quote(path("fifo")));
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fifo.out, "Adobe PDF document\n");
    CliRun substitution = shell("$MAGPIE --special-files -b --id <(printf 'GIF89a\\001\\000\\001\\000')");
    EXPECT_EQ(substitution.out, "1503\n") << substitution.err;
    CliRun refused = shell("$MAGPIE -b <(printf 'GIF89a')");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "cannot read: FIFO (named pipe) (use --special-files to read it)\n");

    const auto start = std::chrono::steady_clock::now();
    CliRun proc = magpie("/proc/kmsg /proc/self/status");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(proc.status, 1);
    for (const auto& line : proc.lines()) EXPECT_TRUE(contains(line, "kernel pseudo-file")) << line;
    EXPECT_EQ(magpie("-s -b /proc/self/status").out, "7-bit ASCII text\n");
    // A walk of a process's own folder: pseudo-files, links to pipes and
    // folders, tasks; it ends.
    const auto walk_start = std::chrono::steady_clock::now();
    CliRun walk = magpie("-r -q /proc/self/");
    EXPECT_LT(std::chrono::steady_clock::now() - walk_start, std::chrono::seconds(10));
    EXPECT_EQ(walk.status, 1);
    EXPECT_GT(walk.lines().size(), 20u);
}

// Thread creation refused by the system (as under a thread or memory
// limit) leaves fewer threads, said once, and every input still answered;
// with no thread at all the scan runs on the main one.
TEST(CliLimits, RefusedThreadsLeaveFewerThreads) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample corpus at " << corpus;
    const std::string args = " $MAGPIE -r -q -j 16 " + quote(corpus.string());
    // (a sanitizer's runtime would otherwise insist on coming first)
    const std::string preload = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=" +
                                quote(MAGPIE_REFUSE_THREADS);
    CliRun all = shell(args);
    for (const char* allowed : {"0", "1", "3"}) {
        CliRun r = shell(preload + " MAGPIE_THREADS_ALLOWED=" + allowed + args);
        EXPECT_EQ(r.status, all.status) << allowed << ": " << r.err;
        EXPECT_TRUE(r.out == all.out) << allowed;
        size_t notes = 0;
        for (size_t at = 0; (at = r.err.find("the system refused threads", at)) != std::string::npos; ++at) ++notes;
        EXPECT_EQ(notes, 1u) << allowed << ": " << r.err;
    }
    // One input needs no thread at all.
    CliRun one = shell(preload + " MAGPIE_THREADS_ALLOWED=0 $MAGPIE -j 8 " +
                       quote((corpus / "README.md").string()));
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
}

// Standard input is streamed, not held: far more of it than the address
// space allows is answered (the tail goes to the temporary file).
TEST(CliLimits, LongStandardInputUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    CliRun r = shell("(printf 'PK\\003\\004'; head -c 150000000 /dev/zero) | (ulimit -v 100000; $MAGPIE -b -)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines().size(), 1u) << r.out;
}

}  // namespace
