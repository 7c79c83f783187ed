// The service's endpoints over real HTTP on 127.0.0.1, checked against what
// the command and the C++ API answer for the same input.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "magpie/magpie.hpp"
#include "render.h"
#include "serve/serve_process.h"
#include "support/binary_builders.h"
#include "support/cli_run.h"
#include "support/zip_writer.h"

namespace {

using magpie::test::ServeProcess;
using Json = nlohmann::ordered_json;

std::string example(const char* name) { return std::string(MAGPIE_SOURCE_DIR) + "/examples/" + name; }

// A file that can't be read gives an empty string instead of an error, so a missing example shows
// up later, as an answer that does not match the command's.
std::string slurp(const std::string& path) { return magpie::test::read_file(path).value_or(""); }

// A minimal word-processing package: the content types and the main part.
std::string small_docx() {
    // Nothing here varies between calls, so callers build the package anew wherever they need it
    // and count on getting the same bytes.
    return magpie::test::ZipWriter()
        .add("[Content_Types].xml",
             "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>")
        .add("_rels/.rels",
             "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
             "officeDocument\" Target=\"word/document.xml\"/></Relationships>")
        .add("word/document.xml",
             "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
             "main\"><w:body/></w:document>")
        .bytes();
}

// One server process serves every test of this suite, so its log and counters hold the traces of
// whichever tests ran before. Tests here may look for an entry or a minimum, but not for exact
// totals; a test that needs a fresh log or other flags starts its own ServeProcess, as ServeLog
// does.
class Endpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ServeProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported with its log, not as a string of failed connections.
    void SetUp() override { ASSERT_TRUE(server_->started()) << server_->log(); }
    // Each call makes a new client with a connection of its own, so no test inherits a kept-alive
    // connection from an earlier request. The results stay valid after the temporary client is
    // gone, since they own their response.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server_->port());
        // Ten seconds and no microseconds: a server that hangs gives a null result, which the
        // ASSERT_TRUE on it reports, instead of blocking the run.
        c.set_read_timeout(10, 0);
        return c;
    }
    static ServeProcess* server_;
};

ServeProcess* Endpoints::server_ = nullptr;

// The body of POST /identify is the very line `magpie --json` writes.
TEST_F(Endpoints, IdentifyAnswersTheCommandsJsonObject) {
    for (const char* name : {"tiny.pdf", "pixel.gif", "hello.txt"}) {
        const std::string path = example(name);
        // The leading space lets the flag be appended to "--json" as it stands; the empty string
        // is the run without it, which *explain below tells apart by its first character.
        for (const char* explain : {"", " --explain"}) {
            const auto cli = magpie::test::magpie("--json" + std::string(explain) + " " + magpie::test::quote(path));
            ASSERT_EQ(cli.status, 0) << cli.err;
            // The name sent is the full path, because the command prints the path it was given and
            // the two outputs must agree on it. append_query_params escapes it for the URL.
            httplib::Params params = {{"name", path}};
            if (*explain) params.emplace("explain", "1");
            auto res = client().Post(httplib::append_query_params("/identify", params), slurp(path),
                                     "application/octet-stream");
            ASSERT_TRUE(res) << name;
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            // Compared as text, not as parsed JSON, so key order, spacing and the end of the line
            // have to agree too.
            EXPECT_EQ(res->body, cli.out) << name << explain;
        }
    }
}

TEST_F(Endpoints, NameComesFromTheQueryOrTheContentDisposition) {
    const std::string docx = small_docx();
    const magpie::Identification expected = magpie::identify_buffer(docx.data(), docx.size(), "report.docx");
    // The expected body is built in this process from the library's own answer; the query, the
    // header and the form upload must each reproduce it exactly.
    const std::string want = magpie::test::identify_body("report.docx", expected);

    auto by_query = client().Post("/identify?name=report.docx", docx, "application/octet-stream");
    ASSERT_TRUE(by_query);
    EXPECT_EQ(by_query->body, want);

    httplib::Headers disposition = {{"Content-Disposition", "attachment; filename=\"report.docx\""}};
    auto by_header = client().Post("/identify", disposition, docx, "application/octet-stream");
    ASSERT_TRUE(by_header);
    EXPECT_EQ(by_header->body, want);

    // The name is taken from the part's filename, the third value; "file" is only the form field.
    httplib::MultipartFormDataItems form = {{"file", docx, "report.docx", "application/octet-stream"}};
    auto by_form = client().Post("/identify", form);
    ASSERT_TRUE(by_form);
    EXPECT_EQ(by_form->body, want);

    // Without a name there is no path member.
    auto unnamed = client().Post("/identify", docx, "application/octet-stream");
    // The id is compared with a library call that gets no name either, so both sides judge the
    // bytes alone.
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(Json::parse(unnamed->body).contains("path"));
    EXPECT_EQ(Json::parse(unnamed->body)["id"], magpie::identify_buffer(docx.data(), docx.size()).id);
}

// An empty body is an input with an answer of its own, not a bad request: the HTTP status stays
// 200 and the result is told in the body, as JSON from one endpoint and as a MIME type from the
// other.
TEST_F(Endpoints, EmptyBodyIsReportedEmpty) {
    auto res = client().Post("/identify", "", "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body)["status"], 10);
    auto mime = client().Put("/detect/stream", "", "application/octet-stream");
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->body, "inode/x-empty");
}

TEST_F(Endpoints, MembersComeAsTheCommandListsThem) {
    // A ZIP holding a Word package and a PDF: the answer carries the
    // members as `magpie -z --json` writes them, after the input's own line.
    const std::string zip =
        magpie::test::ZipWriter().add("report.docx", small_docx()).add("tiny.pdf", slurp(example("tiny.pdf"))).bytes();
    auto res = client().Post("/identify?members=1&name=bundle.zip", zip, "application/zip");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json answer = Json::parse(res->body);
    ASSERT_TRUE(answer["members"].is_array());

    // The process id keeps test runs that go on at the same time out of each other's folder.
    const std::string dir = ::testing::TempDir() + "/serve-members-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/bundle.zip";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command opens the file.
    std::ofstream(path, std::ios::binary) << zip;
    const auto cli = magpie::test::magpie("-z --json " + magpie::test::quote(path));
    // Removed before the checks below, since a failing ASSERT returns at once and would leave the
    // folder behind.
    std::filesystem::remove_all(dir);
    std::vector<Json> lines;
    std::istringstream in(cli.out);
    for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
    // The command writes one line for the input and then one per member, so two members make three
    // lines, and member 0 is compared with lines[1]. The size check keeps i + 1 within lines.
    ASSERT_EQ(lines.size(), answer["members"].size() + 1) << cli.out;
    for (size_t i = 0; i < answer["members"].size(); ++i) {
        Json expected = lines[i + 1];
        expected["parent"][0] = "bundle.zip";  // the name given, where the command has the path
        EXPECT_EQ(answer["members"][i], expected) << i;
    }
    EXPECT_EQ(answer["members"][0]["member"], "report.docx");
    // Two calls give two separate strings; the size of one fits the data of the other because
    // their contents are equal, and both live until the whole expression has been evaluated.
    EXPECT_EQ(answer["members"][0]["id"], magpie::identify_buffer(small_docx().data(), small_docx().size()).id);
}

// PUT /detect/stream: the MIME type as plain text, as `magpie -b -i` prints it.
TEST_F(Endpoints, DetectStreamAnswersTheMimeTypeAsText) {
    for (const char* name : {"tiny.pdf", "pixel.gif", "hello.txt"}) {
        const auto cli = magpie::test::magpie("-b -i " + magpie::test::quote(example(name)));
        auto res = client().Put("/detect/stream", slurp(example(name)), "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
        // The service sends the bare type, while the command ends its line with a newline, which
        // is added here before comparing.
        EXPECT_EQ(res->body + "\n", cli.out) << name;
    }
}

TEST_F(Endpoints, CatalogueAsJson) {
    auto all = client().Get("/types");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->status, 200);
    const Json list = Json::parse(all->body);
    const auto types = magpie::all_types();
    ASSERT_EQ(list.size(), types.size());
    // A sample of the catalogue: entries 0, 37, 74 and so on. The sizes were found equal above, so
    // each index is valid in both lists, and equal entries also show that the order is the same.
    for (size_t i = 0; i < types.size(); i += 37) EXPECT_EQ(list[i], magpie::render::type_json(types[i]));

    auto one = client().Get("/types/1557");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(Json::parse(one->body), magpie::render::type_json(magpie::type_info(1557)));

    struct Case {
        const char* path;
        // A well-formed number with no type behind it, 65000, is a 404. 70000, which is above the
        // 16-bit maximum of 65535, gets a 400 like the letters and the negative number.
        int status;
    } cases[] = {{"/types/65000", 404}, {"/types/abc", 400}, {"/types/70000", 400}, {"/types/-1", 400}};
    for (const Case& c : cases) {
        auto res = client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_TRUE(Json::parse(res->body).contains("error")) << c.path;
    }
}

TEST_F(Endpoints, HealthAndMetrics) {
    auto health = client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(Json::parse(health->body)["status"], "ok");

    // Gives the counters an identification to show even when this test runs alone; the labelled
    // line for identify with status 200 is looked for below.
    client().Post("/identify", "hello", "text/plain");
    auto metrics = client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    // rfind with position 0 matches only at the start, so further parameters may follow the
    // version.
    EXPECT_EQ(metrics->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string& m = metrics->body;
    // The sample names end in the space before their value: the name and labels must match in
    // full, while the value is left open because it depends on the tests run before.
    for (const char* needle :
         {"magpie_http_requests_total{endpoint=\"identify\",status=\"200\"} ", "magpie_http_received_bytes_total ",
          "magpie_identification_seconds_bucket{le=\"+Inf\"} ", "magpie_identification_seconds_count ",
          "# TYPE magpie_identification_seconds histogram"})
        EXPECT_NE(m.find(needle), std::string::npos) << needle;
    // The metrics request itself is in flight (an earlier connection may
    // still be closing).
    const size_t gauge = m.find("\nmagpie_http_requests_in_flight ");
    ASSERT_NE(gauge, std::string::npos);
    // 32 is the length of the text searched for: the newline, the 30 characters of the name and
    // the space. atoi thus starts at the value and stops at the end of its line. Change the name
    // and this offset must change with it. The leading newline keeps the search off comment lines,
    // where the name does not come first.
    EXPECT_GE(std::atoi(m.c_str() + gauge + 32), 1);
}

TEST_F(Endpoints, WrongMethodsAndPathsGetJsonErrors) {
    struct Case {
        const char* method;
        const char* path;
        // A known path with the wrong method is a 405 and an unknown path a 404. GET on /identify
        // is expected to be a 400, though PUT on the same path is a 405.
        int status;
    } cases[] = {{"DELETE", "/types", 405}, {"GET", "/detect/stream", 405}, {"PUT", "/identify", 405},
                 {"GET", "/nowhere", 404},  {"POST", "/healthz", 405},      {"GET", "/identify", 400}};
    for (const Case& c : cases) {
        const std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        const std::string response = magpie::test::raw_exchange(server_->port(), request);
        EXPECT_EQ(magpie::test::status_of(response), c.status) << c.method << " " << c.path;
        EXPECT_TRUE(Json::parse(magpie::test::body_of(response)).contains("error")) << response;
        // HTTP requires a 405 to name the methods the path does take; the line break in front
        // makes sure Allow is a header field of its own.
        if (c.status == 405) EXPECT_NE(response.find("\r\nAllow: "), std::string::npos) << response;
    }
}

// Requests no well-behaved client sends: each gets a 4xx with a JSON error
// (or, for bytes that are not HTTP at all, a 400), and the server goes on.
TEST_F(Endpoints, MalformedRequestsGetA4xxWithJson) {
    // Each field is at most 11 bytes, but the 4000 together come to 42,890, so the request is
    // refused for the amount of its fields and not for any single one.
    const std::string many_fields = [] {
        std::string s = "GET /healthz HTTP/1.1\r\n";
        for (int i = 0; i < 4000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    }();
    struct Case {
        const char* what;
        // A std::string, because the NUL and TLS cases hold zero bytes: their explicit lengths, 26
        // and 11, keep what follows the first zero, where a plain literal would be cut.
        std::string bytes;
        // Set per case, as the answers differ: 411 for a missing length, 414 for the target, 431
        // for the fields, and 501 for a transfer coding the server does not implement.
        int status;
    } cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"no target", "GET\r\n\r\n", 400},
        {"unknown version", "GET /healthz HTTP/9.9\r\n\r\n", 400},
        {"NUL in the target", std::string("GET /he\0althz HTTP/1.1\r\n\r\n", 26), 400},
        {"TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(200, '\x07'), 400},
        {"length not a number", "POST /identify HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"negative length", "POST /identify HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"two lengths", "POST /identify HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"length and chunked", "POST /identify HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
        {"bad chunk size", "POST /identify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"unknown coding", "POST /identify HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"no length", "POST /identify HTTP/1.1\r\n\r\n", 411},
        {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"one huge field", "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
        {"one long field", "GET /healthz HTTP/1.1\r\nX-Long: " + std::string(9000, 'b') + "\r\n\r\n", 431},
        {"many fields", many_fields, 431},
        {"body on a GET", "GET /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"chunked GET", "GET /types HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        const std::string response = magpie::test::raw_exchange(server_->port(), c.bytes);
        EXPECT_EQ(magpie::test::status_of(response), c.status) << c.what << ": " << response;
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is no object; the case then fails with its response printed and the remaining cases
        // still run.
        const Json body = Json::parse(magpie::test::body_of(response), nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << c.what << ": " << response;
        // After a request whose limits can't be trusted, the server can't tell where the next one
        // would begin, so the connection has to end.
        EXPECT_NE(response.find("Connection: close"), std::string::npos) << c.what;
    }
    auto health = client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A client that asks before sending its body hears 100 Continue first.
TEST_F(Endpoints, ExpectContinueGetsItsInterimAnswer) {
    // A raw socket, so that the test decides when the body goes out and can see the interim answer
    // by itself.
    const int fd = magpie::test::connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /identify?name=a.pdf HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n"
                             "Expect: 100-continue\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has closed into a failed send; without it SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char interim[64] = {};
    const ssize_t n = ::recv(fd, interim, sizeof interim - 1, 0);
    // The body has not been sent yet, so nothing but the interim answer may have arrived and the
    // match can be exact. A failed recv returns -1, which is taken as length 0, not cast to a huge
    // size.
    EXPECT_EQ(std::string(interim, n > 0 ? static_cast<size_t>(n) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
    // These 9 bytes are the Content-Length announced above; with fewer the server would go on
    // waiting for the rest.
    ASSERT_EQ(::send(fd, "%PDF-1.4\n", 9, MSG_NOSIGNAL), 9);
    const std::string response = magpie::test::read_until_closed(fd, std::chrono::seconds(3));
    ::close(fd);
    EXPECT_EQ(magpie::test::status_of(response), 200) << response;
    EXPECT_EQ(magpie::test::body_of(response), magpie::test::identify_body("a.pdf", magpie::identify_buffer("%PDF-1.4\n", 9, "a.pdf")));
}

TEST_F(Endpoints, PipelinedRequestsAreAnsweredInOrder) {
    // Both requests are handed over together, before any answer is read. The second asks for the
    // connection to be closed, which marks the end of the responses.
    const std::string response = magpie::test::raw_exchange(
        server_->port(),
        "GET /types/1557 HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t first = response.find("\"id\":1557");
    const size_t second = response.find("\"status\":\"ok\"");
    ASSERT_NE(first, std::string::npos) << response;
    ASSERT_NE(second, std::string::npos) << response;
    EXPECT_LT(first, second);
}

TEST_F(Endpoints, OneLogLinePerRequestWithoutBodyContent) {
    const std::string secret = "body-content-that-must-not-be-logged";
    auto res = client().Post("/identify?name=note.txt", secret, "text/plain");
    ASSERT_TRUE(res);
    // The log is written by another process and may lag behind the response, so the line is
    // awaited. Only once it is there does the missing body text below prove anything.
    ASSERT_TRUE(server_->wait_for_log("\"POST /identify?name=note.txt HTTP/1.1\" 200", std::chrono::seconds(5)))
        << server_->log();
    EXPECT_EQ(server_->log().find(secret), std::string::npos);
}

// Runs a server of its own: it needs the --log-json flag, and the exact count at the end needs a
// log no other test has written to.
TEST(ServeLog, JsonLinesWithLogJson) {
    ServeProcess server({"--log-json"});
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    ASSERT_TRUE(c.Get("/types/1557"));
    ASSERT_TRUE(server.wait_for_log("\"/types/1557\"", std::chrono::seconds(5)));
    std::istringstream lines(server.log());
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line that is not JSON makes parse throw, which fails the test.
        const Json j = Json::parse(line);  // every line is JSON, events too
        // Only request lines carry a target; events such as startup are parsed but not counted.
        if (j.contains("target")) {
            ++requests;
            EXPECT_EQ(j["target"], "/types/1557");
            EXPECT_EQ(j["status"], 200);
            // The endpoint is a fixed label, without the number that was asked for; the target
            // keeps the path itself.
            EXPECT_EQ(j["endpoint"], "type");
        }
    }
    EXPECT_EQ(requests, 1);
}

}  // namespace
