#include "serve/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace magpie::serve {
namespace {

void address_of(const sockaddr_storage& sa, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

}  // namespace

void SocketStream::begin_request(Clock::time_point deadline, size_t head_budget) {
    deadline_ = deadline;
    head_left_ = head_budget;
    in_head_ = true;
    timed_out_ = false;
    head_overflow_ = false;
    line_ = longest_line_ = 0;
    bytes_in_ = bytes_out_ = 0;
}

// An answer may still be written for a little while after the deadline
// passed, so that a client cut off at the deadline learns why.
constexpr auto kAnswerGrace = std::chrono::seconds(2);

bool SocketStream::wait(short events, Clock::time_point until) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            timed_out_ = true;
            return false;
        }
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;  // re-check the deadline
        return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool SocketStream::is_readable() const { return has_buffered() || wait(POLLIN, deadline_); }

// Writes wait for room themselves; this only says whether they still may.
bool SocketStream::is_writable() const { return Clock::now() < deadline_ + kAnswerGrace; }

int SocketStream::peek() {
    if (!has_buffered() && fill() <= 0) return -1;
    return static_cast<unsigned char>(buffer_[begin_]);
}

ssize_t SocketStream::fill() {
    // What was written goes out before waiting for the client (an interim
    // 100 Continue, above all).
    if (!pending_.empty() && !flush()) return -1;
    begin_ = end_ = 0;
    // The socket does not block: the read is tried first (the connection
    // was handed over because it is readable) and waited for only when
    // nothing is there.
    for (;;) {
        if (Clock::now() >= deadline_) {
            timed_out_ = true;
            return -1;
        }
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait(POLLIN, deadline_)) return -1;
            continue;
        }
        if (n <= 0) return n;
        end_ = static_cast<size_t>(n);
        return n;
    }
}

ssize_t SocketStream::read(char* ptr, size_t size) {
    if (in_head_) {
        // The head is read a byte at a time; past its budget the request
        // is refused rather than the header fields kept growing.
        if (head_left_ == 0) {
            head_overflow_ = true;
            return -1;
        }
        size = std::min(size, head_left_);
    }
    if (!has_buffered()) {
        const ssize_t n = fill();
        if (n <= 0) return n;
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    if (in_head_) {
        head_left_ -= n;
        for (size_t i = 0; i < n; ++i) {
            line_ = ptr[i] == '\n' ? 0 : line_ + 1;
            longest_line_ = std::max(longest_line_, line_);
        }
    }
    begin_ += n;
    bytes_in_ += n;
    return static_cast<ssize_t>(n);
}

bool SocketStream::send_all(const char* data, size_t size) {
    const auto until = deadline_ + kAnswerGrace;
    while (size > 0) {
        if (Clock::now() >= until) return false;
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait(POLLOUT, until)) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes_out_ += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SocketStream::flush() {
    const bool ok = send_all(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
    constexpr size_t kGather = 16 * 1024;
    if (pending_.size() + size > kGather && !flush()) return -1;
    if (size <= kGather) {
        pending_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    if (remote_port_ < 0) {  // asked on every request; it never changes
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_of(sa, remote_ip_, remote_port_);
    }
    ip = remote_ip_;
    port = remote_port_;
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_of(sa, ip, port);
}

}  // namespace magpie::serve
