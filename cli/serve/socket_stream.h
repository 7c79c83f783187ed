// The byte stream of one client connection as the HTTP layer reads and
// writes it: reads are buffered across requests (so pipelined requests are
// kept), small writes are gathered until the answer is flushed, every read
// and write waits no longer than the request's deadline, and the request
// head may use no more than its byte budget.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace magpie::serve {

using Clock = std::chrono::steady_clock;

class SocketStream final : public httplib::Stream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}

    // Starts a request: its deadline, and the budget of its head (request
    // line and header fields), which end_head() closes.
    void begin_request(Clock::time_point deadline, size_t head_budget);
    void end_head() { in_head_ = false; }

    // Sends what write() gathered; false when the client cannot take it.
    bool flush();
    // The next byte without taking it (waiting for it as a read would); -1
    // at the end of the stream or on failure.
    int peek();
    // Whether bytes of a request are already buffered (pipelined).
    bool has_buffered() const { return begin_ < end_; }
    bool deadline_passed() const { return timed_out_; }
    bool head_overflowed() const { return head_overflow_; }
    // The longest line of the request head so far.
    size_t longest_head_line() const { return longest_line_; }
    // Bytes of the request taken from the client, and bytes written to it,
    // since begin_request.
    uint64_t bytes_in() const { return bytes_in_; }
    uint64_t bytes_out() const { return bytes_out_; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

private:
    // Waits for the socket to be ready for events until the deadline;
    // false when it is not (deadline passed, error, hang-up without data).
    bool wait(short events, Clock::time_point until) const;
    ssize_t fill();
    bool send_all(const char* data, size_t size);

    int fd_;
    Clock::time_point deadline_{};
    size_t head_left_ = 0;
    bool in_head_ = false;
    mutable bool timed_out_ = false;
    bool head_overflow_ = false;
    size_t line_ = 0, longest_line_ = 0;
    uint64_t bytes_in_ = 0, bytes_out_ = 0;
    char buffer_[8192];
    size_t begin_ = 0, end_ = 0;
    // An answer's status line, header fields and a small body leave in one
    // segment rather than one per write.
    std::string pending_;
    mutable std::string remote_ip_;
    mutable int remote_port_ = -1;
};

}  // namespace magpie::serve
