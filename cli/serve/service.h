// The HTTP layer: every endpoint, the checks a request passes before its
// body is read, errors as JSON, one log line and the counters per request.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "serve/metrics.h"
#include "serve/options.h"
#include "serve/path_guard.h"
#include "serve/socket_stream.h"

namespace magpie::serve {

class Service {
public:
    Service(const ServeOptions& options, Metrics& metrics, const PathGuard& paths);
    ~Service();

    // Reads, answers and logs one request from the stream. last: the
    // connection closes after it. Answers whether the connection may carry
    // another request; never throws.
    bool serve_one(SocketStream& stream, bool last);

    void set_draining() { draining_ = true; }
    bool draining() const { return draining_; }

private:
    bool serve_request(SocketStream& stream, bool last);

    class Core;
    std::unique_ptr<Core> core_;
    const ServeOptions& options_;
    Metrics& metrics_;
    std::atomic<bool> draining_{false};
};

// The file name a Content-Disposition value gives: filename*= (UTF-8,
// percent-encoded) before filename= (quoted or a token).
std::string disposition_file_name(const std::string& value);

// A complete answer written straight to a socket, for refusals made before
// any request is read (too many connections or requests).
std::string canned_response(int status, const std::string& message, const char* extra_headers = "");

}  // namespace magpie::serve
