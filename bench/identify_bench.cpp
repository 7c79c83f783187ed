// In-process identification speed, side by side with libmagic on the same
// buffers: per family of the sample corpus and over the whole mixed set, plus
// the cost of one table walk for input that nothing claims. After the runs a
// table gives libmagic's time per input over magpie's, from the same run.
//
//   build-bench/bench/magpie_bench --benchmark_counters_tabular=true
//   build-bench/bench/magpie_bench --slowest=10   (the slowest corpus inputs)
#include <benchmark/benchmark.h>
#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace fs = std::filesystem;

namespace {

// One corpus file held in memory, so that reading it from disk stays out of the timings. The
// family is the manifest's folder column, and benchmarks are grouped by it.
struct Sample {
    std::string path, family, data;
};

// The corpus manifest: path, extension, folder, families.
const std::vector<Sample>& corpus() {
    // Filled once, on the first call, and constant from then on. That lets select() and
    // print_slowest() keep plain pointers to the samples for the life of the process.
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> out;
        const fs::path root = MAGPIE_CORPUS_DIR;
        std::ifstream manifest(root / "MANIFEST.tsv");
        std::string line;
        std::getline(manifest, line);  // header
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            std::string path, ext, folder, families;
            std::getline(fields, path, '\t');
            std::getline(fields, ext, '\t');
            std::getline(fields, folder, '\t');
            std::getline(fields, families, '\t');
            std::ifstream f(root / path, std::ios::binary);
            // A manifest row whose file won't open is dropped, so it can't count as an empty
            // input.
            if (!f) continue;
            Sample s{path, folder, std::string(std::istreambuf_iterator<char>(f), {})};
            out.push_back(std::move(s));
        }
        return out;
    }();
    return samples;
}

// Opens a memory stream over the sample's bytes, identifies it and closes it, so a timing covers
// the whole round trip, including building the file name. The spec points into name and s.data,
// which both outlive the handle. A failed open gives 0.
uint16_t magpie_identify(const Sample& s) {
    const std::string name = fs::path(s.path).filename().string();
    IOMEMSPEC spec{s.data.data(), s.data.size(), name.c_str()};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0) return 0;
    uint16_t id = 0;
    FIIdHandle(h, FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &id);
    h->close(h);
    return id;
}

// Owns one libmagic cookie with the default database loaded. The flags choose what identify()
// returns, such as a description or a MIME type. That string belongs to the cookie and lasts only
// until its next call.
class Magic {
public:
    explicit Magic(int flags) : cookie_(magic_open(flags)) { magic_load(cookie_, nullptr); }
    ~Magic() { magic_close(cookie_); }
    const char* identify(const std::string& data) { return magic_buffer(cookie_, data.data(), data.size()); }

private:
    magic_t cookie_;
};

// An empty family selects the whole corpus, which is how the mixed benchmarks ask for every
// sample.
std::vector<const Sample*> select(const std::string& family) {
    std::vector<const Sample*> out;
    for (const Sample& s : corpus())
        if (family.empty() || s.family == family) out.push_back(&s);
    return out;
}

void BM_Magpie(benchmark::State& state, std::string family) {
    const auto set = select(family);
    // With no samples there is no time per input to work out, so the run ends before any counter
    // is set and the ratio table has nothing to pick up.
    if (set.empty()) return state.SkipWithError("no samples");
    for (auto _ : state)
        for (const Sample* s : set) benchmark::DoNotOptimize(magpie_identify(*s));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
    // Rate and invert together turn inputs per second into seconds per input, whatever the
    // counter's name says. For example, 1000 iterations over 50 samples in 0.5 s are 100,000
    // inputs a second, stored as 0.00001, which is 10 us.
    state.counters["us_per_input"] = benchmark::Counter(static_cast<double>(state.iterations() * set.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::OneK::kIs1000);
}

void BM_Libmagic(benchmark::State& state, std::string family, int flags) {
    const auto set = select(family);
    if (set.empty()) return state.SkipWithError("no samples");
    // Built before the timed loop, so loading the database isn't charged to the inputs.
    Magic magic(flags);
    for (auto _ : state)
        for (const Sample* s : set) benchmark::DoNotOptimize(magic.identify(s->data));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
    state.counters["us_per_input"] = benchmark::Counter(static_cast<double>(state.iterations() * set.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::OneK::kIs1000);
}

// Input that no record claims pays for the whole walk.
void BM_UnclaimedWalk(benchmark::State& state, bool text) {
    std::string data(4096, '\0');
    // The fixed seed gives the same bytes on each run, which keeps results comparable.
    std::mt19937 rng(42);
    if (text) {
        const std::string words = "the quick brown fox jumps over a lazy dog ";
        // The phrase is 42 characters long, so 4096 bytes hold 97 whole copies and the first 22
        // characters of another.
        for (size_t i = 0; i < data.size(); ++i) data[i] = words[i % words.size()];
    } else {
        for (char& c : data) c = static_cast<char>(rng());
    }
    const Sample s{"unclaimed.bin", "", data};
    for (auto _ : state) benchmark::DoNotOptimize(magpie_identify(s));
    // No us_per_input is set here, so RatioReporter leaves these runs out of its table; they have
    // no libmagic partner to compare with.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keeps each benchmark's time per input and, at the end, prints how many
// times faster magpie was than libmagic on the same set.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only on a terminal, so redirected output carries no escape codes.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("us_per_input");
            // Aggregates such as the mean of repeated runs are passed over. When a benchmark is
            // repeated, the last repetition's figure replaces the earlier ones.
            if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                per_input_[run.benchmark_name()] = it->second.value * 1e6;  // seconds per input
        }
    }
    // Pairs runs purely by name: "mixed/magpie" loses its suffix to give "mixed", whose partners
    // are "mixed/libmagic" and "mixed/libmagic-mime". At 5 us against 40 us the row ends in 8.0x.
    // The names given in register_all() must keep these endings or the rows vanish.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %12s %12s %12s %9s\n", "set", "magpie us", "libmagic us", "mime us", "ratio");
        for (const auto& [name, magpie] : per_input_) {
            const std::string suffix = "/magpie";
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string set = name.substr(0, name.size() - suffix.size());
            const auto magic = per_input_.find(set + "/libmagic");
            const auto mime = per_input_.find(set + "/libmagic-mime");
            // A filter on the command line can leave out the libmagic half, and then the set gets
            // no row. The MIME figure is optional and shows as "-".
            if (magic == per_input_.end() || magpie <= 0) continue;
            std::printf("%-28s %12.2f %12.2f %12s %8.1fx\n", set.c_str(), magpie, magic->second,
                        mime == per_input_.end() ? "-" : std::to_string(mime->second).substr(0, 6).c_str(),
                        magic->second / magpie);
        }
    }

private:
    std::map<std::string, double> per_input_;
};

// Times every corpus input alone (the best of several identifications) and
// prints the slowest.
void print_slowest(size_t count) {
    struct Timed {
        double us;
        const Sample* sample;
        uint16_t id;
    };
    std::vector<Timed> timed;
    for (const Sample& s : corpus()) {
        double best = 1e30;
        uint16_t id = 0;
        // The minimum of 15 tries drops the cold first pass and those the system interrupted,
        // leaving a figure close to the input's own cost.
        for (int i = 0; i < 15; ++i) {
            const auto start = std::chrono::steady_clock::now();
            id = magpie_identify(s);
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        timed.push_back({best, &s, id});
    }
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.us > b.us; });
    std::printf("%10s %6s %10s  %s\n", "us", "id", "bytes", "input");
    // A count above the corpus size prints every input, and 0 prints just the heading.
    for (size_t i = 0; i < count && i < timed.size(); ++i)
        std::printf("%10.1f %6u %10zu  %s\n", timed[i].us, timed[i].id, timed[i].sample->data.size(),
                    timed[i].sample->path.c_str());
}

// ZIP packages are timed per family however few samples a family has: a
// package's cost is set by its kind (its parts), not by its sample.
bool zip_package(const Sample& s) { return s.data.compare(0, 4, "PK\x03\x04") == 0; }

void register_all() {
    std::map<std::string, size_t> families;
    std::map<std::string, bool> packages;
    for (const Sample& s : corpus()) {
        ++families[s.family];
        // One ZIP sample is enough to mark the family, whatever order the samples come in.
        packages[s.family] = packages[s.family] || zip_package(s);
    }
    benchmark::RegisterBenchmark("mixed/magpie", BM_Magpie, std::string());
    benchmark::RegisterBenchmark("mixed/libmagic", BM_Libmagic, std::string(), MAGIC_NONE);
    benchmark::RegisterBenchmark("mixed/libmagic-mime", BM_Libmagic, std::string(), MAGIC_MIME_TYPE);
    for (const auto& [family, count] : families) {
        // A family of two samples is skipped unless at least one of them is a ZIP package.
        if (count < 3 && !packages[family]) continue;  // too few samples to say much per family
        benchmark::RegisterBenchmark(("family/" + family + "/magpie").c_str(), BM_Magpie, family);
        benchmark::RegisterBenchmark(("family/" + family + "/libmagic").c_str(), BM_Libmagic, family, MAGIC_NONE);
    }
    benchmark::RegisterBenchmark("unclaimed/random-4k", BM_UnclaimedWalk, false);
    benchmark::RegisterBenchmark("unclaimed/text-4k", BM_UnclaimedWalk, true);
}

}  // namespace

int main(int argc, char** argv) {
    FIInit();
    // The prefix is 10 characters long, so the number starts at argv[1] + 10. This mode never
    // starts the benchmark library, and works only when the option stands alone.
    if (argc == 2 && std::strncmp(argv[1], "--slowest=", 10) == 0) {
        print_slowest(std::strtoul(argv[1] + 10, nullptr, 10));
        FIDeInit();
        return 0;
    }
    // Registration has to come before the run, which sees only the benchmarks already registered.
    // It also loads the corpus, ahead of any timing.
    register_all();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    FIDeInit();
    return 0;
}
