// Identifies a list of paths on a pool of C++ threads while the calling
// Python thread takes the results, in input order, one batch behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "magpie/magpie.hpp"
#include "magpie/members.hpp"

namespace magpie::python {

struct PathResult {
    std::string path;  // as the operating system spells it
    Identification id;
    std::optional<Explanation> why;
    std::optional<std::vector<Member>> members;  // walked when the pool was asked to
};

// Whether an input identified as id has members to walk: as in the
// command, an unreadable or empty one has none.
bool has_members(const Identification& id);
// A walk's callback that keeps every member in out, in the walk's order.
MemberCallback append_to(std::vector<Member>& out);
// Every member of the file at path, already identified as id, within the
// walk's default budgets, as the command's -z lists them.
std::vector<Member> path_members(const std::string& path, const Identification& id);

// A fixed set of threads that identifies paths in the order they are added
// while the caller takes the results in that same order. There is no
// barrier between batches: the threads work on whatever is queued, so one
// slow input (a large archive's walk) holds up only its own result, not the
// threads. Nothing here touches Python, so the threads never need the GIL.
class PathPool {
public:
    // explain: record each answer's explanation; members: walk each file's members.
    PathPool(unsigned threads, bool explain, bool members);
    ~PathPool();
    PathPool(const PathPool&) = delete;
    PathPool& operator=(const PathPool&) = delete;

    // Queues paths behind those already added.
    void add(std::vector<std::string> paths);
    // Paths added and not yet taken.
    std::size_t outstanding();
    // Blocks until the oldest outstanding path is done and gives its result;
    // there must be one.
    PathResult take();

private:
    struct Slot {
        PathResult result;
        bool done = false;
    };

    void work();
    void identify(PathResult& r) const;

    bool explain_, members_;
    // Paths are taken a few at a time without members: one identification
    // takes some tens of microseconds, which a lock hand-off per path would
    // eat into. A walk takes longer, and a path held behind a slow one waits.
    std::size_t chunk_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable work_ready_, front_done_;
    // The outstanding paths in input order. A deque, since its elements stay
    // where they are as it grows at the back and shrinks at the front: a
    // thread works on its slots without the lock.
    std::deque<Slot> slots_;
    std::size_t started_ = 0;  // slots_[0, started_) are handed to a thread
    bool stopping_ = false;
};

}  // namespace magpie::python
