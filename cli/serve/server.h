// Connections: one thread accepts them and watches the idle ones; a fixed
// set of workers serves requests. Idle connections hold no worker, every
// queue is bounded (past it: 503 with Retry-After), and SIGTERM or SIGINT
// stop the accepting and drain the requests in flight within a deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "serve/metrics.h"
#include "serve/options.h"
#include "serve/service.h"
#include "serve/socket_stream.h"

namespace magpie::serve {

class Server {
public:
    Server(const ServeOptions& options, Service& service, Metrics& metrics);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the address actually bound goes to bound().
    bool listen(std::string& error);
    const std::string& bound() const { return bound_; }

    // Serves until SIGTERM or SIGINT and the drain that follows. Answers
    // false when the drain deadline cut requests short.
    bool run();

private:
    struct Connection {
        explicit Connection(int fd) : fd(fd), stream(fd) {}
        int fd;
        SocketStream stream;
        Clock::time_point idle_until{};
        unsigned served = 0;
    };

    void accept_all();
    void admit(int fd);
    void dispatch(Connection* c);
    void refuse(int fd, const char* reason);
    static void linger_close(int fd);
    void watch_idle(Connection* c, double seconds);
    void expire_idle(bool all);
    void close_connection(Connection* c);
    void worker();
    void begin_drain();
    bool drained();
    void cut_busy();

    const ServeOptions& options_;
    Service& service_;
    Metrics& metrics_;
    unsigned max_in_flight_;
    int listen_fd_ = -1, epoll_fd_ = -1, signal_fd_ = -1;
    std::string bound_;
    bool accept_paused_ = false;
    Clock::time_point resume_accept_{};
    Clock::time_point drain_deadline_{};
    bool draining_ = false;

    std::mutex mutex_;  // guards everything below
    std::condition_variable work_ready_;
    std::deque<Connection*> queue_;
    std::unordered_set<Connection*> idle_, busy_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace magpie::serve
