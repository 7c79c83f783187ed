#include "scan.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace magpie::cli {
namespace {

// Standard input is read whole into memory, then identified as a buffer.
bool read_stdin(std::string& data, std::string& error) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result identify_input(Input input, const ScanOptions& options) {
    Result r;
    r.input = std::move(input);
    r.explained = options.explain;
    switch (r.input.kind) {
        case Input::Kind::kSkip:
            r.id.outcome = Outcome::kUnreadable;
            r.id.error = r.input.error;
            break;
        case Input::Kind::kStdin: {
            std::string data, error;
            if (!read_stdin(data, error)) {
                r.id.outcome = Outcome::kUnreadable;
                r.id.error = error;
                break;
            }
            r.id = options.explain ? identify_buffer_explained(data.data(), data.size(), {}, r.why, options.identify)
                                   : identify_buffer(data.data(), data.size(), {}, options.identify);
            if (options.gather) options.gather(r, &data);
            break;
        }
        case Input::Kind::kPath:
            r.id = options.explain ? identify_path_explained(r.input.path, r.why, options.identify)
                                   : identify_path(r.input.path, options.identify);
            if (options.gather && r.id.ok()) options.gather(r, nullptr);
            break;
    }
    if (options.extend) options.extend(r);
    return r;
}

void scan(const ScanOptions& options, const std::function<void(const std::function<bool(Input)>&)>& produce,
          const std::function<void(Result&)>& consume) {
    const unsigned jobs = options.jobs == 0 ? 1 : options.jobs;
    if (jobs == 1) {
        produce([&](Input in) {
            Result r = identify_input(std::move(in), options);
            consume(r);
            return true;
        });
        return;
    }

    // Inputs travel in batches: a worker identifies a whole batch between
    // two visits to the shared state, and the consumer takes batches in
    // input order. One identification takes some tens of microseconds, so
    // handing inputs over one at a time spent more time in lock hand-offs
    // and wake-ups than in identifying. Batches start small and grow, so a
    // short list still spreads over the threads; at most a fixed number of
    // batches is in flight, which bounds the memory held. When no batch is
    // waiting for a thread, the inputs gathered so far go at once, so a list
    // that arrives slowly (a pipe fed as files turn up) is not held back
    // until a batch fills.
    struct Batch {
        std::vector<Input> inputs;
        std::vector<Result> results;
        bool done = false;
    };
    constexpr size_t kLargestBatch = 64;
    const size_t in_flight = size_t{jobs} * 4;
    std::deque<Batch> batches;  // not yet consumed, in input order
    size_t next_to_start = 0;   // index into batches of the first not taken by a worker
    std::mutex mu;
    std::condition_variable work_ready, batch_done, space_free;
    bool done_producing = false;
    std::atomic<size_t> waiting{0};  // batches handed over that no thread has taken yet

    auto worker = [&] {
        std::unique_lock lock(mu);
        while (true) {
            work_ready.wait(lock, [&] { return next_to_start < batches.size() || done_producing; });
            if (next_to_start == batches.size()) return;
            Batch& batch = batches[next_to_start++];  // deque references survive pushes and front pops
            waiting.store(batches.size() - next_to_start, std::memory_order_relaxed);
            lock.unlock();
            batch.results.reserve(batch.inputs.size());
            for (Input& in : batch.inputs) batch.results.push_back(identify_input(std::move(in), options));
            lock.lock();
            batch.done = true;
            if (&batch == &batches.front()) batch_done.notify_one();
        }
    };

    std::thread producer([&] {
        std::vector<Input> pending;
        size_t batch_size = 1, produced = 0;
        auto hand_over = [&] {
            {
                std::unique_lock lock(mu);
                space_free.wait(lock, [&] { return batches.size() < in_flight; });
                batches.push_back(Batch{std::move(pending), {}, false});
                waiting.store(batches.size() - next_to_start, std::memory_order_relaxed);
            }
            work_ready.notify_one();
            pending = {};
            // Grow the batches once every thread has had some.
            if (++produced % jobs == 0 && batch_size < kLargestBatch) batch_size *= 2;
        };
        produce([&](Input in) {
            pending.push_back(std::move(in));
            if (pending.size() >= batch_size || waiting.load(std::memory_order_relaxed) == 0) hand_over();
            return true;
        });
        if (!pending.empty()) hand_over();
        {
            std::lock_guard lock(mu);
            done_producing = true;
        }
        work_ready.notify_all();
        batch_done.notify_one();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back(worker);

    while (true) {
        Batch batch;
        {
            std::unique_lock lock(mu);
            auto ready = [&] { return (!batches.empty() && batches.front().done) || (done_producing && batches.empty()); };
            if (!ready() && options.idle) {
                lock.unlock();
                options.idle();
                lock.lock();
            }
            batch_done.wait(lock, ready);
            if (batches.empty()) break;
            batch = std::move(batches.front());
            batches.pop_front();
            --next_to_start;  // the popped batch had been taken, so waiting stays
        }
        space_free.notify_one();
        for (Result& r : batch.results) consume(r);
    }
    producer.join();
    for (auto& w : workers) w.join();
}

}  // namespace magpie::cli
