/*
 * Moves client connections between one reactor thread, which runs run(), and a fixed set of
 * workers. A new connection waits in idle_; when epoll reports it, dispatch() moves it to queue_,
 * a worker moves it to busy_ while the service answers, and then it returns to idle_ or is closed.
 * mutex_ guards these sets, and whoever takes a connection out of them owns it and must close it.
 * listen() has to succeed before run(), which starts the workers and ends through begin_drain()
 * once a signal arrives.
 */
#include "serve/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serve/request_log.h"

namespace magpie::serve {
namespace {

// Tags for the two descriptors that are not connections.
char kListenTag, kSignalTag;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Writes IPv6 addresses in brackets, as in "[::1]:8080", so that the port stays distinct from the
// address; this is the form --listen takes too. A family other than AF_INET6 is read as IPv4.
std::string describe(const sockaddr_storage& sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

Server::Server(const ServeOptions& options, Service& service, Metrics& metrics)
    : options_(options), service_(service), metrics_(metrics) {
    // 0 asks for a limit derived from the workers: 2 threads give max(256, 128) = 256, 8 threads
    // give 512.
    max_in_flight_ = options.max_in_flight ? options.max_in_flight : std::max(256u, 64 * options.threads);
}

Server::~Server() {
    for (int fd : {listen_fd_, epoll_fd_, signal_fd_})
        if (fd >= 0) ::close(fd);
}

bool Server::listen(std::string& error) {
    // SIGTERM and SIGINT arrive through a descriptor the accepting thread
    // watches; every thread started later inherits the mask.
    sigset_t signals;
    // Blocking has to come before any worker starts: a thread with these signals unblocked could
    // take one by its default action, which ends the process without a drain. SIGPIPE is ignored
    // so that writing to a client that has gone fails with an error instead of killing the
    // service.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    if (const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = options_.host + ": " + ::gai_strerror(rc);
        return false;
    }
    // A host name may resolve to several addresses; they are tried in order and the first that
    // binds and listens wins. error may hold an earlier candidate's failure even on success, so it
    // has meaning when the answer is false.
    for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Lets a restarted service bind while connections of the previous run are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 511) == 0) {
            listen_fd_ = fd;
        } else {
            // The message is built before close(), which could change errno.
            error = options_.host + ":" + port + ": " + std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listen_fd_ < 0) return false;
    // Asked of the kernel because port 0 lets it choose; bound_ then shows the real port.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    bound_ = describe(sa);

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kListenTag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    if (signal_fd_ >= 0) {
        ev.data.ptr = &kSignalTag;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
    }
    return true;
}

// Closing a socket with unread bytes makes the kernel send a reset, which
// can discard an answer still on its way to the client: the sending side is
// shut first, and what already arrived is read away (without waiting).
void Server::linger_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    // At most 4 reads of 16384 bytes, 64 KiB in all: a client that keeps sending cannot hold the
    // closing thread, which may be the reactor.
    char sink[16384];
    for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// Takes over the bare descriptor and closes it. It leaves open_connections alone, so a caller that
// had counted the connection must take it off first, as dispatch() does.
void Server::refuse(int fd, const char* reason) {
    metrics_.count_refused(reason);
    LogEntry e;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Fails when the client has already gone; the log line then has an empty remote.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) e.remote = describe(sa);
    e.endpoint = std::string("refused: ") + reason;
    e.status = 503;
    log_request(e, options_.log_json);
    static const std::string answer = canned_response(503, "the server is busy; retry later", "Retry-After: 1\r\n");
    // One attempt without waiting, since this runs on the reactor thread: a client that cannot
    // take the answer at once goes without it.
    [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    linger_close(fd);
}

// Accepts until the non-blocking listener has nothing left, which ends the loop through the plain
// return.
void Server::accept_all() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        // ECONNABORTED means that client gave up while waiting; others may still be queued behind
        // it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: stop accepting for a moment
            // (the kernel's backlog holds new clients) instead of spinning.
            log_event("cannot accept connections", std::strerror(errno), options_.log_json);
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
            accept_paused_ = true;
            // run() puts the listener back once this time has passed. Left in epoll, it would be
            // reported again immediately, because the waiting clients keep it readable.
            resume_accept_ = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
    }
}

void Server::admit(int fd) {
    // The count grows here alone, on the reactor thread, while workers can just lower it, so
    // testing first and adding later cannot exceed the limit.
    if (metrics_.open_connections.load() >= static_cast<int64_t>(options_.max_connections)) {
        refuse(fd, "connections");
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection* c = new (std::nothrow) Connection(fd);
    if (!c) {
        refuse(fd, "memory");
        return;
    }
    metrics_.open_connections.fetch_add(1);
    // A connection that sends nothing is idle from the start.
    watch_idle(c, options_.idle_timeout);
    epoll_event ev{};
    // EPOLLONESHOT disarms the descriptor after one event, so a connection is not dispatched twice
    // while it is queued or being served; the worker arms it again. EPOLLRDHUP also reports a
    // client that closes its side.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        {
            // close_connection() requires that no set still holds the connection; left in idle_,
            // it would be a dangling pointer for the next sweep.
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.erase(c);
        }
        close_connection(c);
    }
}

void Server::watch_idle(Connection* c, double secs) {
    std::lock_guard<std::mutex> lock(mutex_);
    c->idle_until = Clock::now() + seconds(secs);
    idle_.insert(c);
}

// Called on a connection no set holds any more, so no other thread can
// reach it; the mutex is not needed (nor held, to keep the closing's
// system calls out of everyone's way).
void Server::close_connection(Connection* c) {
    linger_close(c->fd);
    delete c;
    metrics_.open_connections.fetch_sub(1);
}

void Server::dispatch(Connection* c) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.erase(c);
    // Waiting and running requests share one limit: with 256 allowed and 1 worker, 1 is served,
    // 255 wait and the next gets a 503.
    if (queue_.size() + busy_.size() >= max_in_flight_) {
        // Released first so that workers do not wait on the mutex during the logging and sending
        // in refuse().
        lock.unlock();
        // refuse() closes the descriptor, so the object is deleted directly; close_connection()
        // would close it a second time.
        const int fd = c->fd;
        delete c;
        metrics_.open_connections.fetch_sub(1);
        refuse(fd, "requests");
        return;
    }
    queue_.push_back(c);
    // Stored while the lock is held, so an older sum cannot overwrite a newer one.
    metrics_.in_flight.store(static_cast<int64_t>(queue_.size() + busy_.size()));
    lock.unlock();
    work_ready_.notify_one();
}

void Server::expire_idle(bool all) {
    const auto now = Clock::now();
    std::vector<Connection*> expired;
    {
        // Expired connections leave idle_ under the lock and are closed after it, so the system
        // calls do not hold up the workers. With all set, the deadlines are ignored.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (all || now >= (*it)->idle_until) {
                expired.push_back(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection* c : expired) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
        close_connection(c);
    }
}

void Server::worker() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Waking with an empty queue means stopping_ is set. Connections still queued at that
        // point are served before the worker leaves.
        if (queue_.empty()) return;
        Connection* c = queue_.front();
        queue_.pop_front();
        // Leaves queue_ and enters busy_ under one lock, so drained() cannot find both empty while
        // a request is between them.
        busy_.insert(c);
        // True on the request that reaches the keep-alive limit: with a limit of 100, on the
        // 100th. serve_one() then answers false and the connection is closed.
        const bool last = ++c->served >= options_.keep_alive_requests;
        lock.unlock();

        bool keep = service_.serve_one(c->stream, last);
        // Requests the client sent back to back are served at once.
        while (keep && c->stream.has_buffered() && !service_.draining())
            keep = service_.serve_one(c->stream, ++c->served >= options_.keep_alive_requests);

        lock.lock();
        busy_.erase(c);
        metrics_.in_flight.store(static_cast<int64_t>(queue_.size() + busy_.size()));
        // Tested under the same lock as the insertion below. Either the worker sees the drain and
        // closes, or the connection is in idle_ before begin_drain() empties that set.
        bool closing = !keep || service_.draining();
        if (!closing) {
            // Watched again; the reactor may take it back the moment the
            // descriptor is armed, so it is in the idle set first.
            c->idle_until = Clock::now() + seconds(options_.idle_timeout);
            idle_.insert(c);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.ptr = c;
            // Arming again also reports bytes that arrived while the descriptor was disarmed, so a
            // request sent in between is not lost. On failure the lock has been held since the
            // insertion, so the erase cannot meet a connection another thread took.
            if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
                idle_.erase(c);
                closing = true;
            }
        }
        lock.unlock();
        if (closing) close_connection(c);
    }
}

void Server::begin_drain() {
    if (draining_) {
        // SIGTERM and SIGINT read in the same batch also count as two signals, so the deadline is
        // then immediate.
        drain_deadline_ = Clock::now();  // a second signal: stop now
        return;
    }
    draining_ = true;
    // Set before the idle connections are closed, so that workers finishing from now on close
    // theirs instead of adding to idle_.
    service_.set_draining();
    drain_deadline_ = Clock::now() + seconds(options_.drain_timeout);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    ::close(listen_fd_);
    // Keeps run() from accepting or re-arming the listener, and the destructor from closing the
    // descriptor again.
    listen_fd_ = -1;
    expire_idle(true);
    std::lock_guard<std::mutex> lock(mutex_);
    log_event("draining", std::to_string(queue_.size() + busy_.size()) + " requests in flight", options_.log_json);
}

bool Server::drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() && busy_.empty();
}

// Past the drain deadline: the connections still busy are shut down, which
// makes their reads and writes fail at once.
void Server::cut_busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down but not closed: the worker still uses the descriptor and closes it, and a number
    // freed here could be reused for another file meanwhile.
    for (Connection* c : busy_) ::shutdown(c->fd, SHUT_RDWR);
    for (Connection* c : queue_) ::shutdown(c->fd, SHUT_RDWR);
}

bool Server::run() {
    const unsigned threads = options_.threads ? options_.threads : 1;
    for (unsigned i = 0; i < threads; ++i) {
        // std::thread reports a failed start as std::system_error. The service goes on with the
        // workers it has, and gives up if there are none.
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::system_error& e) {
            if (workers_.empty()) {
                log_event("cannot start a worker thread", e.what(), options_.log_json);
                return false;
            }
            log_event("fewer worker threads than asked", std::to_string(workers_.size()), options_.log_json);
            break;
        }
    }
    bool cut = false;
    epoll_event events[64];
    auto last_sweep = Clock::now();
    for (;;) {
        // The 100 ms timeout keeps the loop turning without events, for the idle sweep, the pause
        // in accepting and the drain deadline. An interrupted wait gives -1 and skips the batch.
        const int n = ::epoll_wait(epoll_fd_, events, 64, 100);
        int signals = 0;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &kListenTag) {
                if (listen_fd_ >= 0) accept_all();
            } else if (tag == &kSignalTag) {
                signalfd_siginfo info;
                while (::read(signal_fd_, &info, sizeof info) == sizeof info) ++signals;
            } else {
                dispatch(static_cast<Connection*>(tag));
            }
        }
        // After the batch: a drain closes idle connections, and the batch
        // may still have named one of them.
        for (int i = 0; i < signals; ++i) begin_drain();
        const auto now = Clock::now();
        if (accept_paused_ && now >= resume_accept_ && listen_fd_ >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &kListenTag;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
            accept_paused_ = false;
        }
        if (now - last_sweep >= std::chrono::milliseconds(100)) {
            expire_idle(draining_);
            last_sweep = now;
        }
        if (draining_) {
            // Tested before the deadline, so requests that finish just in time count as a complete
            // drain.
            if (drained()) break;
            if (now >= drain_deadline_) {
                cut = true;
                cut_busy();
                break;
            }
        }
    }
    {
        // Set under the mutex: otherwise a worker that had just found nothing to do, but was not
        // yet asleep, could miss the notification and leave join() waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    // After the joins no worker can add to idle_ any more, so this sweep is final.
    expire_idle(true);
    // Connections the workers left waiting when they stopped.
    for (Connection* c : queue_) close_connection(c);
    queue_.clear();
    log_event(cut ? "stopped at the drain deadline" : "stopped", "", options_.log_json);
    return !cut;
}

}  // namespace magpie::serve
