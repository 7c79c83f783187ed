/*
 * Keeps the service's counts and renders them as one text page on request. The maps and the
 * histogram share mutex_, which the recording methods hold briefly and text() holds for the whole
 * rendering. The received bytes and the two gauges are atomics changed without that lock, so they
 * may be slightly ahead of the other figures on the same page.
 */
#include "serve/metrics.h"

#include <cstdio>

namespace magpie::serve {

void Metrics::count_request(const std::string& endpoint, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first use of a pair creates its counter at zero, so a series is absent from the page
    // until it has happened once.
    ++requests_[{endpoint, status}];
}

void Metrics::count_refused(const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refused_[reason];
}

void Metrics::observe_identification(double seconds) {
    // Finds the first bound not below the time, before taking the lock. 0.0003 passes 0.00005,
    // 0.0001 and 0.00025 and lands in slot 3 (0.0005), as would 0.0005 itself; 7 seconds passes
    // all the bounds and lands in the extra last slot.
    size_t i = 0;
    while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
    std::lock_guard<std::mutex> lock(mutex_);
    // Slot, sum and count change under one lock, so a page never shows a count that differs from
    // the bucket total.
    ++histogram_[i];
    latency_sum_ += seconds;
    ++latency_count_;
}

std::string Metrics::text() const {
    std::string out;
    char line[512];
    std::lock_guard<std::mutex> lock(mutex_);
    out += "# HELP magpie_http_requests_total Requests answered, by endpoint and status.\n"
           "# TYPE magpie_http_requests_total counter\n";
    for (const auto& [key, n] : requests_) {
        std::snprintf(line, sizeof line, "magpie_http_requests_total{endpoint=\"%s\",status=\"%d\"} %llu\n",
                      key.first.c_str(), key.second, static_cast<unsigned long long>(n));
        out += line;
    }
    out += "# HELP magpie_http_connections_refused_total Connections answered 503 at once, by reason.\n"
           "# TYPE magpie_http_connections_refused_total counter\n";
    for (const auto& [reason, n] : refused_) {
        std::snprintf(line, sizeof line, "magpie_http_connections_refused_total{reason=\"%s\"} %llu\n", reason.c_str(),
                      static_cast<unsigned long long>(n));
        out += line;
    }
    std::snprintf(line, sizeof line,
                  "# HELP magpie_http_received_bytes_total Bytes read from clients.\n"
                  "# TYPE magpie_http_received_bytes_total counter\n"
                  "magpie_http_received_bytes_total %llu\n",
                  static_cast<unsigned long long>(bytes_received_.load()));
    out += line;
    out += "# HELP magpie_identification_seconds Time the library took to identify one input.\n"
           "# TYPE magpie_identification_seconds histogram\n";
    // Each slot holds its own observations alone, while the format wants every bucket to include
    // the smaller ones: slots 2, 0, 3 are printed as 2, 2, 5.
    uint64_t cumulative = 0;
    // Runs one step past the bounds for the overflow slot, which has no entry in kBuckets and is
    // printed as +Inf; its value equals the count printed below.
    for (size_t i = 0; i <= kBuckets.size(); ++i) {
        cumulative += histogram_[i];
        if (i < kBuckets.size())
            std::snprintf(line, sizeof line, "magpie_identification_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i],
                          static_cast<unsigned long long>(cumulative));
        else
            std::snprintf(line, sizeof line, "magpie_identification_seconds_bucket{le=\"+Inf\"} %llu\n",
                          static_cast<unsigned long long>(cumulative));
        out += line;
    }
    std::snprintf(line, sizeof line, "magpie_identification_seconds_sum %.9g\nmagpie_identification_seconds_count %llu\n",
                  latency_sum_, static_cast<unsigned long long>(latency_count_));
    out += line;
    std::snprintf(line, sizeof line,
                  "# HELP magpie_http_requests_in_flight Requests being read, identified or answered.\n"
                  "# TYPE magpie_http_requests_in_flight gauge\n"
                  "magpie_http_requests_in_flight %lld\n"
                  "# HELP magpie_http_open_connections Client connections open, busy or idle.\n"
                  "# TYPE magpie_http_open_connections gauge\n"
                  "magpie_http_open_connections %lld\n",
                  static_cast<long long>(in_flight.load()), static_cast<long long>(open_connections.load()));
    out += line;
    return out;
}

}  // namespace magpie::serve
