// Identifies a list of paths on a pool of C++ threads while the calling
// Python thread takes the results, in input order, one batch behind.
#pragma once

#include <condition_variable>
#include <cstddef>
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

// A fixed set of threads that works through one batch of paths at a time.
// Nothing here touches Python, so the threads never need the GIL.
class PathPool {
public:
    // explain: record each answer's explanation; members: walk each file's members.
    PathPool(unsigned threads, bool explain, bool members);
    ~PathPool();
    PathPool(const PathPool&) = delete;
    PathPool& operator=(const PathPool&) = delete;

    // Hands a batch to the threads; the previous one must have been taken.
    void start(std::vector<std::string> paths);
    bool busy() const { return busy_; }
    // Blocks until the batch handed over is done and gives its results.
    std::vector<PathResult> finish();

private:
    void work();

    void identify(PathResult& r) const;

    bool explain_, members_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable work_ready_, batch_done_;
    std::vector<PathResult> batch_;
    std::size_t next_ = 0, remaining_ = 0;
    bool busy_ = false, stopping_ = false;
};

}  // namespace magpie::python
