/*
 * Runs the command as a child process for tests and talks to it over plain sockets. The
 * constructor puts the child's standard error on a pipe, and a reader thread copies that pipe into
 * log_, from which the port number is then parsed. mutex_ guards log_ and closed_, and changed_ is
 * signalled when either changes. The socket helpers do not use the class; they need just a port or
 * a descriptor.
 */
#include "serve/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace magpie::test {

using Clock = std::chrono::steady_clock;

ServeProcess::ServeProcess(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of executed children; the copy that dup2 puts on
    // descriptor 2 does not carry the flag. A stray write end would hold back the end of file the
    // reader waits for.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {MAGPIE_CLI_PATH, "serve", "--listen", "127.0.0.1:0"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, so it must not change from here on. Building
    // them before the fork leaves the child with system calls alone, which matters when the parent
    // has other threads.
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], 2);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (pid_ < 0) {
        ::close(pipe_fds[0]);
        return;
    }
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_errors(fd); });
    // "listening: 127.0.0.1:PORT", or its JSON form with --log-json.
    if (!wait_for_log("listening", std::chrono::seconds(10)) || !wait_for_log("127.0.0.1:", std::chrono::seconds(1)))
        return;
    const std::string text = log();
    const std::string marker = "127.0.0.1:";
    port_ = std::atoi(text.c_str() + text.find(marker, text.find("listening")) + marker.size());
}

ServeProcess::~ServeProcess() {
    // Stopped as a service is, so that it removes what it made; killed
    // when it does not end in time.
    if (pid_ > 0 && terminate(std::chrono::seconds(3)) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The reader stops at end of file, so the child has to be gone before this join.
    if (reader_.joinable()) reader_.join();
}

void ServeProcess::read_errors(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    // Reached when the child dies early too, so that wait_for_log gives up at once instead of
    // sitting out its limit.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string ServeProcess::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Searches the whole log each time, so text split over two reads is still found. The second search
// tells a match from a wake-up caused by closed_.
bool ServeProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos || closed_; }) &&
           log_.find(text) != std::string::npos;
}

int ServeProcess::terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Keeps later calls from signalling a process id already reaped. Death by signal 15
            // gives 128 + 15 = 143, so -1 stays distinct from a real status.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= end) return -1;  // the destructor kills it
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long ServeProcess::rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long ServeProcess::open_descriptors() const {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[16384];
    for (;;) {
        // The time left shrinks with each pass, so a peer that trickles data cannot stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading it all
        sent += static_cast<size_t>(n);
    }
    std::string out = read_until_closed(fd, limit);
    ::close(fd);
    return out;
}

int status_of(const std::string& response) {
    // In "HTTP/1.1 200" the code starts at index 9, and 12 characters are the least that hold its
    // three digits.
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.c_str() + 9);
}

std::string body_of(const std::string& response) {
    const size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    const size_t at = response.find("Content-Length: ");
    // The match is exact, case included, and 16 is its length. A match beyond head_end lies in the
    // body and is ignored; the length is then 0 and the result empty. substr cuts a length larger
    // than what arrived.
    const size_t length = at == std::string::npos || at > head_end ? 0 : std::strtoul(response.c_str() + at + 16, nullptr, 10);
    return response.substr(head_end + 4, length);
}

}  // namespace magpie::test
