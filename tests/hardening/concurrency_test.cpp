// Identifications of different inputs on many threads at once answer exactly
// what each answers alone. The library keeps no writable state between calls,
// so any difference (or, under ThreadSanitizer, any race report) is a fault:
// a shared buffer, a lazily filled table, a host service that is not
// reentrant. scripts/sanitize runs this test built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hardening/inputs.h"
#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::hardening {
namespace {

constexpr unsigned kThreads = 8;
constexpr int kRounds = 2;
constexpr uint32_t kFlags = FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT;

// An input identified from memory (a sample built in code) or through
// FIIdFile on its path (a corpus file), so that both the memory and the
// file streams are exercised.
struct Job {
    std::string name;
    std::string bytes;
    std::string path;  // empty for a sample in memory
};

uint16_t identify(const Job& job) {
    uint16_t result = 0;
    if (job.path.empty()) {
        IOMEMSPEC spec{job.bytes.data(), job.bytes.size(), job.name.c_str()};
        HIOFILE h = nullptr;
        if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return 0;
        FIIdHandle(h, kFlags, &result);
        h->close(h);
    } else {
        FIIdFile(IOTYPE_PATH, job.path.c_str(), kFlags, &result);
    }
    return result;
}

// The catalogue as FIGetFirstId / FIGetNextId enumerate it, names included.
std::string catalogue_listing() {
    std::string listing;
    uint16_t cursor = 0, id = 0;
    char name[256];
    for (int more = FIGetFirstId(&cursor, &id, name, sizeof name); more;
         more = FIGetNextId(&cursor, &id, name, sizeof name)) {
        listing += std::to_string(id);
        listing += name;
        listing += '\n';
    }
    return listing;
}

std::vector<Job> jobs() {
    std::vector<Job> list;
    for (const std::string& name : format_names()) {
        Sample s = format_sample(name);
        list.push_back({s.name, std::move(s.bytes), {}});
    }
    for (const std::string& name : hostile_names()) {
        Sample s = hostile_sample(name);
        list.push_back({s.name, std::move(s.bytes), {}});
    }
    for (const std::string& path : corpus_files(512 * 1024)) list.push_back({path, {}, path});
    return list;
}

TEST(Concurrency, ThreadsAnswerAsASingleThreadDoes) {
    ASSERT_EQ(FIInit(), 0);
    const std::vector<Job> list = jobs();
    ASSERT_FALSE(list.empty());
    std::vector<uint16_t> expected;
    for (const Job& job : list) expected.push_back(identify(job));
    const std::string expected_catalogue = catalogue_listing();

    // Each thread starts at its own place in the list, so that different
    // inputs (and different verifiers) run at the same moment, and records
    // what it saw; the comparison happens on the main thread.
    std::vector<std::vector<uint16_t>> seen(kThreads, std::vector<uint16_t>(list.size() * kRounds));
    std::vector<std::string> catalogues(kThreads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            const size_t start = list.size() * t / kThreads;
            for (int round = 0; round < kRounds; ++round)
                for (size_t k = 0; k < list.size(); ++k) {
                    const size_t i = (start + k) % list.size();
                    seen[t][round * list.size() + i] = identify(list[i]);
                }
            catalogues[t] = catalogue_listing();
        });
    }
    for (std::thread& th : threads) th.join();

    int mismatches = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(catalogues[t], expected_catalogue) << "catalogue listing on thread " << t;
        for (int round = 0; round < kRounds; ++round)
            for (size_t i = 0; i < list.size(); ++i) {
                const uint16_t got = seen[t][round * list.size() + i];
                if (got == expected[i]) continue;
                if (++mismatches <= 20)
                    ADD_FAILURE() << list[i].name << ": thread " << t << " answered " << got << ", alone "
                                  << expected[i];
            }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace magpie::hardening
