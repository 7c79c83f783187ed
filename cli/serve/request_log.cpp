/*
 * Writes one line to standard error for each request or event, as a JSON object or as plain text,
 * as the caller asks on each call. Both functions build the complete line first and pass it to
 * emit, and no state is kept between calls.
 */
#include "serve/request_log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "render.h"

namespace magpie::serve {
namespace {

std::string timestamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // gmtime_r fills this local value, not a shared static one, so threads can take timestamps at
    // the same time.
    tm t{};
    ::gmtime_r(&tv.tv_sec, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// One write per line, so lines of different threads never interleave.
void emit(std::string line) {
    // The newline joins the text before the write, so it cannot be separated from its line.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void log_request(const LogEntry& e, bool json) {
    if (json) {
        render::Json j = {{"time", timestamp()},   {"remote", e.remote},     {"method", e.method},
                          {"target", e.target},    {"endpoint", e.endpoint}, {"status", e.status},
                          {"bytes_in", e.bytes_in}, {"bytes_out", e.bytes_out},
                          {"ms", e.seconds * 1000.0}};
        emit(render::dump(j));
        return;
    }
    // Just numbers go through the fixed buffer; text of any length is joined as strings below.
    // 0.0123456 seconds appears as 12.346ms.
    char tail[128];
    std::snprintf(tail, sizeof tail, " %d in=%llu out=%llu %.3fms", e.status, static_cast<unsigned long long>(e.bytes_in),
                  static_cast<unsigned long long>(e.bytes_out), e.seconds * 1000.0);
    const std::string request =
        e.method.empty() ? "-" : render::printable(e.method + " " + e.target + " " + e.version);
    emit(timestamp() + " " + e.remote + " \"" + request + "\"" + tail);
}

void log_event(const std::string& event, const std::string& detail, bool json) {
    if (json) {
        emit(render::dump(render::Json{{"time", timestamp()}, {"event", event}, {"detail", detail}}));
        return;
    }
    // The plain form has no timestamp and drops the colon when detail is empty; the JSON form
    // keeps both fields.
    emit("magpie serve: " + event + (detail.empty() ? "" : ": " + detail));
}

}  // namespace magpie::serve
