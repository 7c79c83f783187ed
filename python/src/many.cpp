#include "many.h"

namespace magpie::python {

PathPool::PathPool(unsigned threads, bool explain) : explain_(explain) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

PathPool::~PathPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void PathPool::start(std::vector<std::string> paths) {
    {
        std::lock_guard lock(mu_);
        batch_.clear();
        batch_.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) batch_[i].path = std::move(paths[i]);
        next_ = 0;
        remaining_ = batch_.size();
        busy_ = true;
    }
    work_ready_.notify_all();
}

std::vector<PathResult> PathPool::finish() {
    std::unique_lock lock(mu_);
    batch_done_.wait(lock, [&] { return remaining_ == 0; });
    busy_ = false;
    return std::move(batch_);
}

void PathPool::work() {
    std::unique_lock lock(mu_);
    while (true) {
        work_ready_.wait(lock, [&] { return stopping_ || next_ < batch_.size(); });
        if (stopping_) return;
        // Paths are taken a few at a time: one identification takes some
        // tens of microseconds, which a lock hand-off per path would eat into.
        const std::size_t first = next_, last = std::min(batch_.size(), next_ + 4);
        next_ = last;
        lock.unlock();
        for (std::size_t i = first; i < last; ++i) {
            PathResult& r = batch_[i];  // the vector is not resized while a batch is out
            if (explain_) {
                r.why.emplace();
                r.id = identify_path_explained(r.path, *r.why);
            } else {
                r.id = identify_path(r.path);
            }
        }
        lock.lock();
        remaining_ -= last - first;
        if (remaining_ == 0) batch_done_.notify_one();
    }
}

}  // namespace magpie::python
