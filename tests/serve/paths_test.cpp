// Identification of files on the server's disk: off unless a folder is
// given, and confined to that folder whatever the path or the links in it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "magpie/magpie.hpp"
#include "render.h"
#include "serve/options.h"
#include "serve/path_guard.h"
#include "serve/serve_process.h"
#include "serve/service.h"

namespace {

namespace fs = std::filesystem;
using magpie::serve::PathGuard;
using magpie::test::ServeProcess;
using Json = nlohmann::ordered_json;
using R = PathGuard::Refusal;

// allowed/ holds files and links; outside/ lies next to it.
class PathTree : public ::testing::Test {
protected:
    // Runs before each test in the fixture, so a test may add files of its own without touching
    // the next one's tree. The process id in the name keeps test processes running side by side
    // apart, and clearing the folder first drops what an interrupted run with the same id left
    // behind.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("magpie-serve-paths-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "allowed" / "sub");
        fs::create_directories(root_ / "outside");
        write("allowed/doc.pdf", "%PDF-1.4\n");
        write("allowed/sub/pic.gif", "GIF89a\x01\x00\x01\x00");
        write("outside/secret.pdf", "%PDF-1.7\n");
        // A relative link target is resolved from the folder that holds the link, so this one
        // climbs out of allowed/ to its neighbour. The next link reaches the same place by an
        // absolute target and through a directory, where the escape lies in the middle of a
        // requested path rather than at its end.
        fs::create_symlink("../outside/secret.pdf", root_ / "allowed" / "out_link.pdf");
        fs::create_symlink(root_ / "outside", root_ / "allowed" / "out_dir");
        fs::create_symlink("sub/pic.gif", root_ / "allowed" / "in_link.gif");
        ::mkfifo((root_ / "allowed" / "fifo").c_str(), 0600);
    }
    // Removal deletes the links themselves and does not follow them, so out_dir inside allowed/
    // does no harm here.
    void TearDown() override { fs::remove_all(root_); }
    // The parent folder must exist already, as the stream does not create it. The temporary stream
    // closes at the end of the statement, so the bytes are in the file before a server or the
    // library reads it.
    void write(const std::string& rel, const std::string& data) {
        std::ofstream(root_ / rel, std::ios::binary) << data;
    }
    std::string allowed() const { return (root_ / "allowed").string(); }
    fs::path root_;
};

TEST_F(PathTree, GuardConfinesToTheFolder) {
    PathGuard guard;
    std::string error;
    ASSERT_TRUE(guard.open_root(allowed(), error)) << error;
    // Paths are tried relative to the root and absolute. "sub/../../outside/secret.pdf" steps into
    // sub, back to allowed, up to the root of the tree and down into outside, so counting only a
    // leading ".." would miss it.
    struct Case {
        std::string path;
        R refusal;
    } cases[] = {
        {"doc.pdf", R::kNone},
        {"sub/pic.gif", R::kNone},
        {"./sub/../doc.pdf", R::kNone},  // ".." that stays inside
        {"in_link.gif", R::kNone},       // a link that stays inside
        {allowed() + "/doc.pdf", R::kNone},
        {"../outside/secret.pdf", R::kOutside},
        {"sub/../../outside/secret.pdf", R::kOutside},
        {"out_link.pdf", R::kOutside},
        {"out_dir/secret.pdf", R::kOutside},
        {(root_ / "outside" / "secret.pdf").string(), R::kOutside},
        {allowed() + "x/doc.pdf", R::kOutside},  // a sibling whose name starts the same
        {"/etc/passwd", R::kOutside},
        {"", R::kOutside},
        {"missing.pdf", R::kMissing},
        {"sub", R::kNotRegular},
        {"fifo", R::kNotRegular},
    };
    for (const Case& c : cases) {
        // Nothing ever writes to the fifo, so a plain blocking open for reading would hang the
        // test at that case instead of failing it.
        PathGuard::Opened o = guard.open(c.path);
        EXPECT_EQ(o.refusal, c.refusal) << c.path << ": " << o.reason;
        // A descriptor comes back exactly when nothing was refused, and the caller owns it: each
        // one is closed here.
        EXPECT_EQ(o.fd >= 0, c.refusal == R::kNone) << c.path;
        if (o.fd >= 0) ::close(o.fd);
    }
}

TEST_F(PathTree, RefusedWithoutTheOption) {
    ServeProcess server;
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    // The file exists and is readable, so only the absent option can account for the 403. The
    // helper percent-encodes the path for the query.
    auto res = c.Get(httplib::append_query_params("/identify", {{"path", allowed() + "/doc.pdf"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_NE(Json::parse(res->body)["error"].get<std::string>().find("--allow-path-under"), std::string::npos);
}

TEST_F(PathTree, ServedUnderTheFolderOnly) {
    ServeProcess server({"--allow-path-under", allowed()});
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    auto get = [&](const std::string& path) {
        return c.Get(httplib::append_query_params("/identify", {{"path", path}}));
    };
    auto ok = get("sub/pic.gif");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    const std::string file = allowed() + "/sub/pic.gif";
    // The body carries the path as the client asked for it, while the library is given the full
    // path because the test does not run inside the folder.
    EXPECT_EQ(ok->body, magpie::test::identify_body("sub/pic.gif", magpie::identify_path(file)));

    // Over HTTP the guard's refusals become statuses: outside the folder is 403, missing is 404,
    // and a directory, which is not a regular file, is 422.
    struct Case {
        const char* path;
        int status;
    } cases[] = {{"../outside/secret.pdf", 403}, {"out_link.pdf", 403}, {"out_dir/secret.pdf", 403},
                 {"/etc/passwd", 403},           {"missing.pdf", 404},  {"sub", 422}};
    for (const Case& cs : cases) {
        auto res = get(cs.path);
        ASSERT_TRUE(res) << cs.path;
        EXPECT_EQ(res->status, cs.status) << cs.path << ": " << res->body;
        EXPECT_TRUE(Json::parse(res->body).contains("error"));
    }
}

// The extension of the file's own name takes part, as for the command.
TEST_F(PathTree, TheFileNameLendsItsExtension) {
    write("allowed/plain.txt", "just some words in a line of text\n");
    write("allowed/plain.csv", "a,b,c\n1,2,3\n");
    ServeProcess server({"--allow-path-under", allowed()});
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    for (const char* name : {"plain.txt", "plain.csv", "doc.pdf"}) {
        auto res = c.Get(httplib::append_query_params("/identify", {{"path", name}, {"explain", "1"}}));
        ASSERT_TRUE(res);
        // Declared inside the loop so that each file's explanation starts empty.
        magpie::Explanation why;
        const auto want = magpie::identify_path_explained(allowed() + "/" + name, why);
        EXPECT_EQ(res->body, magpie::test::identify_body(name, want, &why)) << name;
    }
}

TEST(ServeOptions, ListenSizesAndDispositions) {
    magpie::serve::ServeOptions o;
    std::string error;
    EXPECT_TRUE(magpie::serve::parse_listen("0.0.0.0:9000", o, error));
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 9000);
    EXPECT_TRUE(magpie::serve::parse_listen("[::1]:81", o, error));
    EXPECT_EQ(o.host, "::1");
    EXPECT_TRUE(magpie::serve::parse_listen("8081", o, error));
    EXPECT_EQ(o.port, 8081);
    // In turn: no port, a port above 65535, no host, no colon after the bracket, and a port that
    // is not a number.
    for (const char* bad : {"host:", "host:70000", ":80", "[::1]80", "a:b"}) EXPECT_FALSE(magpie::serve::parse_listen(bad, o, error)) << bad;

    // Suffixes count in powers of 1024, in either case: 4K is 4 * 1024 = 4096. The last entry
    // would be about 1.07e23 bytes, past the 1.8e19 that 64 bits hold, and must be refused rather
    // than wrap to a small limit.
    struct Size {
        const char* text;
        bool ok;
        uint64_t value;
    } sizes[] = {{"100", true, 100},      {"4K", true, 4096},        {"256M", true, 256u << 20},
                 {"1GiB", true, 1u << 30}, {"2g", true, 2ull << 30}, {"", false, 0},
                 {"K", false, 0},          {"5X", false, 0},          {"99999999999999G", false, 0}};
    for (const Size& s : sizes) {
        uint64_t v = 0;
        EXPECT_EQ(magpie::serve::parse_size(s.text, v), s.ok) << s.text;
        // The value is compared only on success; what a failed parse leaves in it is not pinned
        // down.
        if (s.ok) EXPECT_EQ(v, s.value) << s.text;
    }

    // An empty name means the header gave none. Backslash escapes inside quotes are undone, the
    // extended filename* is percent-decoded (%C3%AF becomes the bytes C3 AF) and wins over the
    // plain filename beside it, and xfilename must not match merely because it ends in "filename".
    struct Disposition {
        const char* header;
        const char* name;
    } dispositions[] = {{"attachment; filename=\"report.docx\"", "report.docx"},
                        {"attachment; filename=plain.pdf", "plain.pdf"},
                        {"form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"", "a \"b\".txt"},
                        {"attachment; filename*=UTF-8''na%C3%AFve.odt; filename=\"naive.odt\"", "na\xC3\xAFve.odt"},
                        {"inline", ""},
                        {"attachment; xfilename=\"no.txt\"", ""}};
    for (const Disposition& d : dispositions) EXPECT_EQ(magpie::serve::disposition_file_name(d.header), d.name) << d.header;
}

}  // namespace
