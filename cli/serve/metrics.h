// Counters of the service in the Prometheus text exposition format:
// requests by endpoint and status, bytes received, the identification
// latency histogram, requests in flight and open connections.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace magpie::serve {

class Metrics {
public:
    void count_request(const std::string& endpoint, int status);
    void add_bytes_received(uint64_t n) { bytes_received_.fetch_add(n, std::memory_order_relaxed); }
    void observe_identification(double seconds);
    void count_refused(const char* reason);

    std::atomic<int64_t> in_flight{0};
    std::atomic<int64_t> open_connections{0};

    std::string text() const;

private:
    // Upper bounds in seconds; a small identification takes tens of
    // microseconds, a large container some milliseconds.
    static constexpr std::array<double, 16> kBuckets = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                         0.025,   0.05,   0.1,     0.25,   0.5,   1.0,    2.5,    5.0};
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    std::map<std::string, uint64_t> refused_;
    std::array<uint64_t, kBuckets.size() + 1> histogram_{};
    double latency_sum_ = 0;
    uint64_t latency_count_ = 0;
    std::atomic<uint64_t> bytes_received_{0};
};

}  // namespace magpie::serve
