// In-process identification speed, side by side with libmagic on the same
// buffers: per family of the sample corpus and over the whole mixed set, plus
// the cost of one table walk for input that nothing claims.
//
//   build-bench/bench/magpie_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <magic.h>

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

struct Sample {
    std::string path, family, data;
};

// The corpus manifest: path, extension, folder, families.
const std::vector<Sample>& corpus() {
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
            if (!f) continue;
            Sample s{path, folder, std::string(std::istreambuf_iterator<char>(f), {})};
            out.push_back(std::move(s));
        }
        return out;
    }();
    return samples;
}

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

class Magic {
public:
    explicit Magic(int flags) : cookie_(magic_open(flags)) { magic_load(cookie_, nullptr); }
    ~Magic() { magic_close(cookie_); }
    const char* identify(const std::string& data) { return magic_buffer(cookie_, data.data(), data.size()); }

private:
    magic_t cookie_;
};

std::vector<const Sample*> select(const std::string& family) {
    std::vector<const Sample*> out;
    for (const Sample& s : corpus())
        if (family.empty() || s.family == family) out.push_back(&s);
    return out;
}

void BM_Magpie(benchmark::State& state, std::string family) {
    const auto set = select(family);
    if (set.empty()) return state.SkipWithError("no samples");
    for (auto _ : state)
        for (const Sample* s : set) benchmark::DoNotOptimize(magpie_identify(*s));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
    state.counters["us_per_input"] = benchmark::Counter(static_cast<double>(state.iterations() * set.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::OneK::kIs1000);
}

void BM_Libmagic(benchmark::State& state, std::string family, int flags) {
    const auto set = select(family);
    if (set.empty()) return state.SkipWithError("no samples");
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
    std::mt19937 rng(42);
    if (text) {
        const std::string words = "the quick brown fox jumps over a lazy dog ";
        for (size_t i = 0; i < data.size(); ++i) data[i] = words[i % words.size()];
    } else {
        for (char& c : data) c = static_cast<char>(rng());
    }
    const Sample s{"unclaimed.bin", "", data};
    for (auto _ : state) benchmark::DoNotOptimize(magpie_identify(s));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void register_all() {
    std::map<std::string, size_t> families;
    for (const Sample& s : corpus()) ++families[s.family];
    benchmark::RegisterBenchmark("mixed/magpie", BM_Magpie, std::string());
    benchmark::RegisterBenchmark("mixed/libmagic", BM_Libmagic, std::string(), MAGIC_NONE);
    benchmark::RegisterBenchmark("mixed/libmagic-mime", BM_Libmagic, std::string(), MAGIC_MIME_TYPE);
    for (const auto& [family, count] : families) {
        if (count < 3) continue;  // too few samples to say much per family
        benchmark::RegisterBenchmark(("family/" + family + "/magpie").c_str(), BM_Magpie, family);
        benchmark::RegisterBenchmark(("family/" + family + "/libmagic").c_str(), BM_Libmagic, family, MAGIC_NONE);
    }
    benchmark::RegisterBenchmark("unclaimed/random-4k", BM_UnclaimedWalk, false);
    benchmark::RegisterBenchmark("unclaimed/text-4k", BM_UnclaimedWalk, true);
}

}  // namespace

int main(int argc, char** argv) {
    FIInit();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FIDeInit();
    return 0;
}
