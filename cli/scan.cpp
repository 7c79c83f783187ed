#include "scan.h"

#include <unistd.h>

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
            break;
        }
        case Input::Kind::kPath:
            r.id = options.explain ? identify_path_explained(r.input.path, r.why, options.identify)
                                   : identify_path(r.input.path, options.identify);
            break;
    }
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

    // A ring of window slots: input n goes to slot n % window; the producer
    // waits while the oldest unconsumed input is a whole window behind.
    const size_t window = size_t{jobs} * 16;
    std::vector<std::optional<Result>> slots(window);
    std::deque<std::pair<size_t, Input>> queue;
    std::mutex mu;
    std::condition_variable cv;
    size_t produced = 0, consumed = 0;
    bool done_producing = false;

    auto worker = [&] {
        while (true) {
            std::pair<size_t, Input> job;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return !queue.empty() || done_producing; });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            Result r = identify_input(std::move(job.second), options);
            {
                std::lock_guard lock(mu);
                slots[job.first % window] = std::move(r);
            }
            cv.notify_all();
        }
    };

    std::thread producer([&] {
        produce([&](Input in) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return produced - consumed < window; });
            queue.emplace_back(produced++, std::move(in));
            lock.unlock();
            cv.notify_all();
            return true;
        });
        {
            std::lock_guard lock(mu);
            done_producing = true;
        }
        cv.notify_all();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back(worker);

    while (true) {
        std::optional<Result> next;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return slots[consumed % window].has_value() || (done_producing && consumed == produced); });
            if (!slots[consumed % window].has_value()) break;
            next = std::move(slots[consumed % window]);
            slots[consumed % window].reset();
        }
        consume(*next);
        {
            std::lock_guard lock(mu);
            ++consumed;
        }
        cv.notify_all();
    }
    producer.join();
    for (auto& w : workers) w.join();
}

}  // namespace magpie::cli
