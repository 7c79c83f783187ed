// One line per request on standard error, as text or as JSON. Lines carry
// the request line, status, byte counts and time, never body content.
#pragma once

#include <cstdint>
#include <string>

namespace magpie::serve {

struct LogEntry {
    std::string remote;     // address:port
    std::string method;     // empty when the request line could not be read
    std::string target;
    std::string version;
    std::string endpoint;
    int status = 0;         // 0: no answer could be written
    uint64_t bytes_in = 0, bytes_out = 0;
    double seconds = 0;
};

void log_request(const LogEntry& e, bool json);
// A service event (listening, draining, a resource running out).
void log_event(const std::string& event, const std::string& detail, bool json);

}  // namespace magpie::serve
