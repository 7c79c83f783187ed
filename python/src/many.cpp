#include "many.h"

#include <new>

namespace magpie::python {

bool has_members(const Identification& id) { return id.ok() && id.outcome != Outcome::kEmpty; }

MemberCallback append_to(std::vector<Member>& out) {
    return [&out](const Member& m) {
        out.push_back(m);
        return true;
    };
}

std::vector<Member> path_members(const std::string& path, const Identification& id) {
    std::vector<Member> out;
    if (has_members(id)) walk_members_path(path, id, append_to(out));
    return out;
}

PathPool::PathPool(unsigned threads, bool explain, bool members) : explain_(explain), members_(members) {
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
        for (std::size_t i = first; i < last; ++i) identify(batch_[i]);  // not resized while a batch is out
        lock.lock();
        remaining_ -= last - first;
        if (remaining_ == 0) batch_done_.notify_one();
    }
}

void PathPool::identify(PathResult& r) const {
    if (explain_) {
        r.why.emplace();
        r.id = identify_path_explained(r.path, *r.why);
    } else {
        r.id = identify_path(r.path);
    }
    if (!members_) return;
    try {
        r.members = path_members(r.path, r.id);
    } catch (const std::bad_alloc&) {
        // Nothing may leave a pool thread; the walk itself stops where its
        // memory runs out, so this is only the final hand-over failing.
        r.members.emplace();
    }
}

}  // namespace magpie::python
