/*
 * Runs identifications on worker threads and hands the results back in input order. add() appends
 * slots to a deque; work() claims them by advancing started_, fills them with the lock released
 * and marks them done; take() waits for the front slot and pops it. One mutex guards the deque,
 * the counter and both flags, while a claimed slot's result belongs to its thread until done is
 * set.
 */
#include "many.h"

#include <new>

namespace magpie::python {

bool has_members(const Identification& id) { return id.ok() && id.outcome != Outcome::kEmpty; }

// The callback holds out by reference, so the vector must outlive it.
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

PathPool::PathPool(unsigned threads, bool explain, bool members)
    : explain_(explain), members_(members), chunk_(members ? 1 : 4) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

PathPool::~PathPool() {
    {
        std::lock_guard lock(mu_);
        // Threads finish the chunk they hold, then exit; paths not yet started are dropped.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void PathPool::add(std::vector<std::string> paths) {
    if (paths.empty()) return;
    {
        std::lock_guard lock(mu_);
        for (std::string& p : paths) slots_.emplace_back().result.path = std::move(p);
    }
    work_ready_.notify_all();
}

std::size_t PathPool::outstanding() {
    std::lock_guard lock(mu_);
    return slots_.size();
}

PathResult PathPool::take() {
    std::unique_lock lock(mu_);
    front_done_.wait(lock, [&] { return slots_.front().done; });
    PathResult r = std::move(slots_.front().result);
    slots_.pop_front();
    // Popping shifts every index down by one: 5 started of 8 slots becomes 4 of 7.
    --started_;  // the front was started, or it would not be done
    return r;
}

void PathPool::work() {
    std::vector<Slot*> mine;
    std::unique_lock lock(mu_);
    while (true) {
        work_ready_.wait(lock, [&] { return stopping_ || started_ < slots_.size(); });
        if (stopping_) return;
        mine.clear();
        // With chunk_ 4, started_ 6 and 8 slots, this claims slots 6 and 7 and leaves started_ at
        // 8.
        for (; started_ < slots_.size() && mine.size() < chunk_; ++started_) mine.push_back(&slots_[started_]);
        lock.unlock();
        for (Slot* s : mine) identify(s->result);
        lock.lock();
        bool front = false;
        for (Slot* s : mine) {
            s->done = true;
            // A slot finished behind the front needs no wake-up: once it becomes the front, take()
            // finds done already set.
            front = front || s == &slots_.front();
        }
        if (front) front_done_.notify_one();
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
