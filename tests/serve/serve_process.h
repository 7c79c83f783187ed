// `magpie serve` as a real process on an ephemeral 127.0.0.1 port, and a
// raw socket client for the requests a well-behaved client never sends.
#pragma once

#include <sys/types.h>

#include "magpie/magpie.hpp"
#include "render.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace magpie::test {

class ServeProcess {
public:
    // Starts `magpie serve --listen 127.0.0.1:0 ARGS...` and waits (bounded)
    // for the line that says where it listens.
    explicit ServeProcess(const std::vector<std::string>& args = {});
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Standard error so far.
    std::string log() const;
    // Waits until the log holds text, up to limit.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const;

    // Sends SIGTERM and waits up to limit; the exit status, or -1 when the
    // process had not ended (it is then killed).
    int terminate(std::chrono::milliseconds limit);
    // Resident memory and open descriptors of the process.
    long rss_kib() const;
    long open_descriptors() const;

private:
    void read_errors(int fd);

    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string log_;
    bool closed_ = false;
};

// The body POST /identify answers for an identification: the line
// `magpie --json` writes.
inline std::string identify_body(const std::optional<std::string>& path, const Identification& id,
                                 const Explanation* why = nullptr) {
    return render::dump(render::result_json(path, id, why)) + "\n";
}

// Connects to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
// Sends bytes on a new connection and reads until the server closes it or
// limit passes; what came back.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// Reads what arrives on fd until it closes or limit passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit);
// The status code of the first answer in a raw response; 0 when none.
int status_of(const std::string& response);
// The body of the first answer in a raw response.
std::string body_of(const std::string& response);

}  // namespace magpie::test
