#include "scan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "hashing.h"

namespace magpie::cli {
namespace {

// Kernel file systems whose files report no size and are made as they are
// read; some block until there is something to say (/proc/kmsg,
// trace_pipe) or take what they hand out away from others.
bool on_pseudo_file_system(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// A file read as a stream of unknown length: bounded and with a wait limit.
bool is_stream_file(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return true;
    return st.st_size == 0 && on_pseudo_file_system(fd);
}

Identification unreadable(std::string why) {
    Identification id;
    id.outcome = Outcome::kUnreadable;
    id.error = std::move(why);
    return id;
}

Identification identify_descriptor_as_asked(int fd, const DescriptorOptions& d, Result& r, const ScanOptions& o) {
    return o.explain ? identify_descriptor_explained(fd, r.why, d, o.identify) : identify_descriptor(fd, d, o.identify);
}

// A descriptor the scan has just opened and taken the status of: the
// library need not take either again.
DescriptorOptions opened(const Input& in, const struct stat& st) {
    DescriptorOptions d{in.name};
    d.opened_status = &st;
    return d;
}

// Opens the file without waiting (a FIFO put in place of a file does not
// stall the scan) and decides from the open descriptor what it is.
Identification identify_file(Result& r, const ScanOptions& options) {
    const Input& in = r.input;
    const int fd = ::openat(in.dir ? in.dir->fd() : AT_FDCWD, in.name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        const int error = errno;
        const bool link = ::fstatat(in.dir ? in.dir->fd() : AT_FDCWD, in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(st.st_mode);
        return unreadable(link ? link_failure(error) : std::strerror(error));
    }
    Identification id;
    if (::fstat(fd, &st) != 0) {
        id = unreadable(std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        id = unreadable(options.walking ? "is a directory" : kFolderWithoutWalkReason);
    } else if (!is_stream_file(fd, st)) {
        id = identify_descriptor_as_asked(fd, opened(in, st), r, options);
    } else if (!options.special_files) {
        const char* kind = special_kind(st.st_mode);
        id = unreadable(kind ? kind : "kernel pseudo-file with no size (use --special-files to read it)");
    } else {
        DescriptorOptions d = opened(in, st);
        d.max_bytes = kSpecialFileBytes;
        d.read_timeout_ms = kSpecialFileWaitMs;
        id = identify_descriptor_as_asked(fd, d, r, options);
    }
    if (options.gather && id.ok()) gather_file_facts(fd, st, *options.gather, r.facts);
    ::close(fd);
    return id;
}

// Standard input with its size or digests: they are taken from the bytes
// as identification takes them in, then from the rest of the stream read on
// to its end, so none of it is held whole.
Identification identify_stdin_with_facts(Result& r, const ScanOptions& options) {
    StreamFacts facts(*options.gather);
    DescriptorOptions d;
    d.observe = [&facts](const void* bytes, size_t count) { facts.take(bytes, count); };
    Identification id = identify_descriptor_as_asked(0, d, r, options);
    if (id.ok()) facts.finish(0, r.facts);
    return id;
}

Identification identify_as_kind(Result& r, const ScanOptions& options) {
    switch (r.input.kind) {
        case Input::Kind::kPath: return identify_file(r, options);
        // Standard input is the user's own stream: read as far as
        // identification needs, waiting as long as it takes.
        case Input::Kind::kStdin:
            if (options.gather) return identify_stdin_with_facts(r, options);
            return identify_descriptor_as_asked(0, DescriptorOptions{}, r, options);
        case Input::Kind::kSkip:
        case Input::Kind::kUnfollowedLink: break;
    }
    return unreadable(r.input.error);
}

// The worker side of a scan: identifying threads started as the work needs
// them, up to the number asked for.
class Pool {
public:
    Pool() = default;
    ~Pool() { join(); }

    // Starts one more thread; answers false when the system refuses.
    bool grow(std::function<void()> work) {
        try {
            threads_.emplace_back(std::move(work));
            return true;
        } catch (const std::system_error&) {
            refused_ = true;
        } catch (const std::bad_alloc&) {
            refused_ = true;
        }
        return false;
    }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    size_t size() const { return threads_.size(); }
    bool refused() const { return refused_; }

private:
    std::vector<std::thread> threads_;
    bool refused_ = false;
};

// A scan over several threads. Inputs travel in batches: a worker
// identifies a whole batch between two visits to the shared state, and the
// consumer takes batches in input order. One identification takes some tens
// of microseconds, so handing inputs over one at a time spends more in lock
// hand-offs and wake-ups than in identifying. Batches start small and grow,
// so a short list still spreads over the threads; at most a fixed number are
// in flight, which bounds the memory held. A partial batch goes at once only
// when the producer is about to wait for more input, which is also the one
// moment the consumer flushes the output: a list that arrives slowly is
// answered as it comes, and a fast one is written in large blocks.
class ThreadedScan {
public:
    ThreadedScan(const ScanOptions& options, unsigned jobs) : options_(options), jobs_(jobs) {}

    // Answers nothing when not even the producer's thread could start (the
    // caller then scans on its own thread).
    std::optional<ScanReport> run(const std::function<void(const InputSink&)>& produce,
                                  const std::function<bool(Result&)>& consume) {
        std::thread producer;
        try {
            producer = std::thread([&] { produce_all(produce); });
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        consume_all(consume);
        producer.join();
        pool_.join();
        // Without a worker, the producer identified.
        return ScanReport{std::max(started_, 1u), pool_.refused(), inputs_lost_.load()};
    }

private:
    struct Batch {
        std::vector<Input> inputs;
        std::vector<Result> results;
        bool done = false;
    };
    static constexpr size_t kLargestBatch = 64;

    void work() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_workers_;
            work_ready_.wait(lock, [&] { return next_to_start_ < batches_.size() || done_producing_; });
            --idle_workers_;
            if (next_to_start_ == batches_.size()) return;
            Batch& batch = batches_[next_to_start_++];  // deque references survive pushes and front pops
            lock.unlock();
            run_batch(batch);
            lock.lock();
            batch.done = true;
            if (&batch == &batches_.front()) batch_done_.notify_one();
        }
    }

    void run_batch(Batch& batch) {
        try {
            batch.results.reserve(batch.inputs.size());
            for (Input& in : batch.inputs) {
                if (stop_.load(std::memory_order_relaxed)) break;
                batch.results.push_back(identify_input(std::move(in), options_));
            }
        } catch (const std::bad_alloc&) {
            inputs_lost_ = true;  // the batch's other results are still handed on
        }
    }

    void hand_over() {
        if (pending_.empty()) return;
        bool start_thread = false;
        {
            std::unique_lock lock(mu_);
            space_free_.wait(lock, [&] { return batches_.size() < in_flight() || stop_; });
            batches_.push_back(Batch{std::move(pending_), {}, false});
            start_thread = started_ < jobs_ && !no_more_threads_ && batches_waiting() > idle_workers_;
        }
        pending_ = {};
        if (start_thread) {
            if (pool_.grow([this] { work(); })) ++started_;
            else no_more_threads_ = true;
        }
        if (started_ == 0) {
            // No thread could be started at all: the producer identifies.
            Batch* batch;
            {
                std::lock_guard lock(mu_);
                batch = &batches_[next_to_start_++];
            }
            run_batch(*batch);
            {
                std::lock_guard lock(mu_);
                batch->done = true;
            }
            batch_done_.notify_one();
        } else {
            work_ready_.notify_one();
        }
        // Grow the batches once every thread has had some.
        if (++handed_over_ % jobs_ == 0 && batch_size_ < kLargestBatch) batch_size_ *= 2;
    }

    void set_waiting(bool waiting) {
        {
            std::lock_guard lock(mu_);
            producer_waiting_ = waiting;
        }
        if (waiting) batch_done_.notify_one();
    }

    void produce_all(const std::function<void(const InputSink&)>& produce) {
        bool waiting = false;
        InputSink sink{[&](Input in) {
                           if (waiting) set_waiting(waiting = false);
                           pending_.push_back(std::move(in));
                           if (pending_.size() >= batch_size_) hand_over();
                           return !stop_.load(std::memory_order_relaxed);
                       },
                       [&] {
                           hand_over();
                           set_waiting(waiting = true);
                       }};
        try {
            produce(sink);
            hand_over();
        } catch (...) {
            inputs_lost_ = true;  // what was handed over so far is still answered
        }
        {
            std::lock_guard lock(mu_);
            done_producing_ = true;
        }
        work_ready_.notify_all();
        batch_done_.notify_one();
    }

    void consume_all(const std::function<bool(Result&)>& consume) {
        bool unflushed = false;
        while (true) {
            Batch batch;
            {
                std::unique_lock lock(mu_);
                auto ready = [&] { return (!batches_.empty() && batches_.front().done) || (done_producing_ && batches_.empty()); };
                while (!ready()) {
                    if (producer_waiting_ && unflushed && options_.idle) {
                        lock.unlock();
                        options_.idle();
                        lock.lock();
                        unflushed = false;
                        continue;
                    }
                    batch_done_.wait(lock, [&] { return ready() || (producer_waiting_ && unflushed); });
                }
                if (batches_.empty()) break;
                batch = std::move(batches_.front());
                batches_.pop_front();
                --next_to_start_;  // the popped batch had been taken
            }
            space_free_.notify_one();
            for (Result& r : batch.results) {
                if (stop_.load(std::memory_order_relaxed)) break;
                unflushed = true;
                bool go_on = false;
                try {
                    go_on = consume(r);
                } catch (const std::bad_alloc&) {
                    inputs_lost_ = true;  // no memory left to report this result
                }
                if (!go_on) {
                    std::lock_guard lock(mu_);
                    stop_ = true;
                    space_free_.notify_all();
                }
            }
        }
    }

    size_t in_flight() const { return size_t{jobs_} * 4; }
    // Batches handed over that no worker has taken yet (under mu_). More of
    // them than idle workers to take them is when another thread pays: a
    // test for no idle worker at the moment of a hand-over, made while the
    // first small batches are done as soon as they come, left a long list
    // to the few threads started then.
    size_t batches_waiting() const { return batches_.size() - next_to_start_; }

    const ScanOptions& options_;
    const unsigned jobs_;
    Pool pool_;
    std::mutex mu_;
    std::condition_variable work_ready_, batch_done_, space_free_;
    std::deque<Batch> batches_;  // not yet consumed, in input order
    size_t next_to_start_ = 0;   // index into batches_ of the first not taken by a worker
    bool done_producing_ = false;
    bool producer_waiting_ = false;
    unsigned idle_workers_ = 0;
    std::atomic<bool> stop_{false};
    // The producer's own.
    std::vector<Input> pending_;
    size_t batch_size_ = 1, handed_over_ = 0;
    unsigned started_ = 0;
    bool no_more_threads_ = false;
    std::atomic<bool> inputs_lost_{false};  // set by the producer or the consumer
};

ScanReport scan_here(const ScanOptions& options, const std::function<void(const InputSink&)>& produce,
                     const std::function<bool(Result&)>& consume) {
    InputSink sink{[&](Input in) {
                       Result r = identify_input(std::move(in), options);
                       return consume(r);
                   },
                   options.idle};
    produce(sink);
    return ScanReport{1, false, false};
}

}  // namespace

Result identify_input(Input input, const ScanOptions& options) {
    Result r;
    r.input = std::move(input);
    r.explained = options.explain;
    try {
        r.id = identify_as_kind(r, options);
        if (options.extend) options.extend(r);
        if (options.prepare) options.prepare(r);
    } catch (const std::exception& e) {
        r.id = unreadable(dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what());
        r.members.reset();
        r.text.clear();  // rendered again where the result is taken
    }
    return r;
}

ScanReport scan(const ScanOptions& options, const std::function<void(const InputSink&)>& produce,
                const std::function<bool(Result&)>& consume) {
    if (options.jobs > 1) {
        ThreadedScan threaded(options, options.jobs);
        if (const std::optional<ScanReport> report = threaded.run(produce, consume)) return *report;
    }
    ScanReport report = scan_here(options, produce, consume);
    report.fewer_threads = options.jobs > 1;
    return report;
}

}  // namespace magpie::cli
