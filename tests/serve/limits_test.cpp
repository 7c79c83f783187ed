// The service under clients that misbehave or crowd it: bodies over the
// cap, slow and vanishing clients, more requests than it takes at once,
// sustained load, and a drain on SIGTERM. All traffic stays on 127.0.0.1;
// every loop and wait is bounded.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "magpie/magpie.hpp"
#include "render.h"
#include "serve/serve_process.h"
#include "support/binary_builders.h"

namespace {

using magpie::test::ServeProcess;
using magpie::test::connect_loopback;
using magpie::test::raw_exchange;
using magpie::test::read_until_closed;
using magpie::test::status_of;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string post_head(size_t length, const char* target = "/identify") {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A declared length over the cap is refused at once: the server does not
// wait for a body that never comes.
TEST(ServeLimits, BodyOverTheCapIsRefusedUnread) {
    ServeProcess server({"--max-body", "1K"});
    ASSERT_TRUE(server.started()) << server.log();
    const auto start = Clock::now();
    const std::string response = raw_exchange(server.port(), post_head(1000000000000), 5s);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(status_of(response), 413) << response;
    EXPECT_TRUE(Json::parse(magpie::test::body_of(response)).contains("error"));

    // With Expect: 100-continue the client is told before it sends anything.
    const std::string expect = raw_exchange(
        server.port(), "PUT /detect/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 5s);
    EXPECT_EQ(status_of(expect), 413) << expect;

    // A chunked body carries no length: it is cut where it passes the cap.
    std::string chunked = "POST /identify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i) chunked += "200\r\n" + std::string(512, 'a') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(status_of(raw_exchange(server.port(), chunked)), 413);

    // At the cap exactly, the body is taken.
    httplib::Client c("127.0.0.1", server.port());
    auto at_cap = c.Post("/identify", std::string(1024, 'a'), "text/plain");
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->status, 200);
}

// A compressed body is identified as it decompresses, and the cap counts
// the decompressed bytes: a small body that inflates past it is refused.
TEST(ServeLimits, CompressedBodiesAreCappedAsTheyInflate) {
    ServeProcess server({"--max-body", "64K"});
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    c.set_compress(true);  // Content-Encoding: gzip
    const std::string pdf = "%PDF-1.4\n" + std::string(1000, ' ');
    auto small = c.Post("/identify?name=a.pdf", pdf, "application/pdf");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, magpie::test::identify_body("a.pdf", magpie::identify_buffer(pdf.data(), pdf.size(), "a.pdf")));
    auto bomb = c.Post("/identify", std::string(8 << 20, '\0'), "application/octet-stream");
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->status, 413);
    // It was refused as it inflated, not for the length it declared.
    ASSERT_TRUE(server.wait_for_log("\" 413 in=", 3s));
    const std::string log = server.log();
    EXPECT_LT(std::atol(log.c_str() + log.find("\" 413 in=") + 9), 64 * 1024) << log;
}

// A client that sends its body a byte at a time holds one worker until the
// request deadline, and no more; the others are served meanwhile.
TEST(ServeLimits, SlowClientIsDroppedAtTheDeadlineWhileOthersAreServed) {
    ServeProcess server({"--threads", "2", "--request-timeout", "3"});
    ASSERT_TRUE(server.started()) << server.log();
    const int slow = connect_loopback(server.port());
    ASSERT_GE(slow, 0);
    const auto began = Clock::now();
    ASSERT_TRUE(send_all(slow, post_head(100)));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 8 && !stop; ++i) {
            if (!send_all(slow, "a")) break;
            std::this_thread::sleep_for(500ms);
        }
    });
    httplib::Client c("127.0.0.1", server.port());
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        auto res = c.Get("/healthz");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_LT(Clock::now() - start, 1s);  // not held behind the slow client
        std::this_thread::sleep_for(100ms);
    }
    const std::string response = read_until_closed(slow, 6s);
    const auto waited = Clock::now() - began;
    stop = true;
    trickle.join();
    ::close(slow);
    EXPECT_EQ(status_of(response), 408) << response;
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 5s);
}

TEST(ServeLimits, SlowHeadIsDroppedAtTheDeadline) {
    ServeProcess server({"--request-timeout", "1"});
    ASSERT_TRUE(server.started()) << server.log();
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, "GET /healthz HTTP/1.1\r\nX-Slow: "));
    const auto start = Clock::now();
    for (int i = 0; i < 6 && send_all(fd, "a"); ++i) std::this_thread::sleep_for(300ms);
    const std::string response = read_until_closed(fd, 3s);
    ::close(fd);
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(status_of(response), 408) << response;
}

// Clients that vanish mid-body leave nothing behind: descriptors (sockets
// and spilled bodies alike) return to where they were.
TEST(ServeLimits, AbruptDisconnectsMidBodyLeaveNothingBehind) {
    ServeProcess server({"--spill-above", "2K", "--threads", "4"});
    ASSERT_TRUE(server.started()) << server.log();
    httplib::Client c("127.0.0.1", server.port());
    ASSERT_TRUE(c.Get("/healthz"));
    const long before = server.open_descriptors();
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        send_all(fd, post_head(1 << 20) + std::string(i % 2 ? 100 : 8192, 'x'));
        if (i % 3 == 0) {  // a reset rather than an orderly close
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
    }
    // A spilled body that arrives whole is identified as from memory, its
    // name's extension included (a PDF named .ai is another type).
    const std::string big = "%PDF-1.4\n" + std::string(64 * 1024, ' ');
    const magpie::Identification named = magpie::identify_buffer(big.data(), big.size(), "big.ai");
    ASSERT_NE(named.id, magpie::identify_buffer(big.data(), big.size()).id);
    auto res = c.Post("/identify?name=big.ai", big, "application/pdf");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, magpie::test::identify_body("big.ai", named));
    long after = 0;
    for (int i = 0; i < 50; ++i) {  // the workers notice the closes within moments
        after = server.open_descriptors();
        if (after <= before) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(after, before);
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A spilled body is identified through its own descriptor: the answer is
// the one from memory (named, unnamed, explained), and nothing is ever made
// in the spill folder that outlives the request, or the service.
TEST(ServeLimits, SpilledBodiesAnswerAsFromMemoryAndLeaveTheFolderEmpty) {
    namespace fs = std::filesystem;
    magpie::test::ScratchDir scratch;
    const std::string dir = scratch.path("spill");
    fs::create_directories(dir);
    const auto folder_is_empty = [&] { return fs::is_empty(dir); };
    ServeProcess server({"--spill-above", "2K", "--spill-dir", dir});
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(folder_is_empty());
    httplib::Client c("127.0.0.1", server.port());
    const std::string pdf = "%PDF-1.4\n" + std::string(64 * 1024, ' ');
    const std::string text(8 * 1024, 'a');
    struct Case {
        std::string query, name, body;
        bool explain;
    };
    for (const Case& k : {Case{"/identify?name=big.ai", "big.ai", pdf, false},
                          Case{"/identify", "", pdf, false},
                          Case{"/identify?name=notes.csv&explain=1", "notes.csv", text, true},
                          Case{"/identify?name=odd.d-c", "odd.d-c", text, false}}) {
        magpie::Explanation why;
        const magpie::Identification want =
            k.explain ? magpie::identify_buffer_explained(k.body.data(), k.body.size(), k.name, why)
                      : magpie::identify_buffer(k.body.data(), k.body.size(), k.name);
        auto res = c.Post(k.query, k.body, "application/octet-stream");
        ASSERT_TRUE(res) << k.query;
        const std::optional<std::string> path = k.name.empty() ? std::nullopt : std::optional<std::string>(k.name);
        EXPECT_EQ(res->body, magpie::test::identify_body(path, want, k.explain ? &why : nullptr)) << k.query;
        EXPECT_TRUE(folder_is_empty()) << k.query;
    }
    EXPECT_EQ(server.terminate(5000ms), 0);
    EXPECT_TRUE(folder_is_empty());
    // A folder bodies could not spill to is refused at the start.
    for (const std::string& bad : {scratch.path("missing"), scratch.path("spill/../not-a-folder")}) {
        std::ofstream(scratch.path("not-a-folder")) << "x";
        ServeProcess refused({"--spill-dir", bad});
        EXPECT_FALSE(refused.started()) << bad;
        EXPECT_NE(refused.log().find("--spill-dir"), std::string::npos) << refused.log();
    }
}

// Past the in-flight cap the answer is 503 with Retry-After at once, not a
// place in an unbounded queue.
TEST(ServeLimits, PastTheInFlightCapTheAnswerIs503) {
    ServeProcess server({"--threads", "1", "--max-in-flight", "1"});
    ASSERT_TRUE(server.started()) << server.log();
    const int busy = connect_loopback(server.port());
    ASSERT_TRUE(send_all(busy, post_head(10)));  // holds the only worker for its body
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    const std::string refused = raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(status_of(refused), 503) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos);
    EXPECT_TRUE(Json::parse(magpie::test::body_of(refused)).contains("error"));
    // The held request still completes.
    ASSERT_TRUE(send_all(busy, "0123456789"));
    const std::string done = read_until_closed(busy, 500ms);
    ::close(busy);
    EXPECT_EQ(status_of(done), 200) << done;
}

TEST(ServeLimits, PastTheConnectionCapTheAnswerIs503) {
    ServeProcess server({"--max-connections", "2"});
    ASSERT_TRUE(server.started()) << server.log();
    const int a = connect_loopback(server.port()), b = connect_loopback(server.port());
    std::this_thread::sleep_for(200ms);
    const std::string third = raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
    EXPECT_EQ(status_of(third), 503) << third;
    ::close(a);
    ::close(b);
}

// Sustained load: every answer right, memory flat once warm.
TEST(ServeLoad, TwentyThousandRequestsOverSixtyFourConnections) {
    ServeProcess server({"--threads", "4"});
    ASSERT_TRUE(server.started()) << server.log();
    struct Input {
        std::string name, bytes, want;
    };
    std::vector<Input> inputs;
    for (const char* name : {"tiny.pdf", "pixel.gif", "hello.txt"}) {
        Input in;
        in.name = name;
        in.bytes = magpie::test::read_file(std::string(MAGPIE_SOURCE_DIR) + "/examples/" + name).value_or("");
        in.want = magpie::test::identify_body(in.name, magpie::identify_buffer(in.bytes.data(), in.bytes.size(), in.name));
        inputs.push_back(std::move(in));
    }
    constexpr int kConnections = 64, kPerConnection = 20000 / kConnections;
    std::atomic<int> right{0}, wrong{0};
    auto run = [&](int per_connection) {
        std::vector<std::thread> clients;
        for (int t = 0; t < kConnections; ++t)
            clients.emplace_back([&, t] {
                httplib::Client c("127.0.0.1", server.port());
                c.set_keep_alive(true);
                c.set_tcp_nodelay(true);
                for (int i = 0; i < per_connection; ++i) {
                    const Input& in = inputs[static_cast<size_t>(t + i) % inputs.size()];
                    auto res = c.Post("/identify?name=" + in.name, in.bytes, "application/octet-stream");
                    if (res && res->status == 200 && res->body == in.want) ++right;
                    else ++wrong;
                }
            });
        for (std::thread& t : clients) t.join();
    };
    run(kPerConnection / 10);
    const long warm = server.rss_kib();
    right = wrong = 0;
    run(kPerConnection);
    const long after = server.rss_kib();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load(), kConnections * kPerConnection);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory back in quarantine
    EXPECT_LT(after - warm, 16 * 1024) << "resident memory grew from " << warm << " to " << after << " KiB";
#else
    (void)warm;
    (void)after;
#endif
}

// SIGTERM: no new connections, the request in flight is answered, the
// process ends within the drain deadline.
TEST(ServeDrain, SigtermFinishesTheRequestInFlight) {
    ServeProcess server({"--drain-timeout", "5"});
    ASSERT_TRUE(server.started()) << server.log();
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, post_head(9) + "%PDF-"));
    std::this_thread::sleep_for(200ms);
    std::thread finish([&] {
        ASSERT_TRUE(server.wait_for_log("draining", 3s));
        EXPECT_LT(connect_loopback(server.port()), 0) << "still accepting while draining";
        send_all(fd, "1.4\n");
    });
    const int status = server.terminate(4s);
    finish.join();
    const std::string response = read_until_closed(fd, 1s);
    ::close(fd);
    EXPECT_EQ(status, 0) << server.log();
    EXPECT_EQ(status_of(response), 200) << response;
    EXPECT_NE(response.find("\"id\":1557"), std::string::npos) << response;
}

TEST(ServeDrain, ARequestThatNeverEndsIsCutAtTheDeadline) {
    ServeProcess server({"--drain-timeout", "1"});
    ASSERT_TRUE(server.started()) << server.log();
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, post_head(100) + "abc"));
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    const int status = server.terminate(4s);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(status, 1) << server.log();
    ::close(fd);
}

TEST(ServeDrain, ASecondSignalStopsAtOnce) {
    ServeProcess server({"--drain-timeout", "60"});
    ASSERT_TRUE(server.started()) << server.log();
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, post_head(100) + "abc"));
    std::this_thread::sleep_for(200ms);
    ::kill(server.pid(), SIGINT);
    ASSERT_TRUE(server.wait_for_log("draining", 3s));
    const auto start = Clock::now();
    EXPECT_EQ(server.terminate(3s), 1) << server.log();
    EXPECT_LT(Clock::now() - start, 2s);
    ::close(fd);
}

}  // namespace
