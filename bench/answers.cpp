// Prints the type ID of many inputs, one per line, so two builds can be
// compared before and after a change that must not alter any answer:
// every corpus file, its prefixes and bit-flipped copies, random buffers of
// many sizes and random buffers behind the first bytes of corpus files; each
// through a memory stream and, every few inputs, through a file on disk.
//
//   build-bench/bench/answers [COUNT] > ids.txt   (then diff two runs)
//   build-bench/bench/answers COUNT N FILE        writes input N to FILE, to look at a difference
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace fs = std::filesystem;

namespace {

uint16_t from_memory(const std::string& data, const char* name) {
    IOMEMSPEC spec{data.data(), data.size(), name};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0) return 0;
    uint16_t id = 0;
    FIIdHandle(h, FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &id);
    h->close(h);
    return id;
}

uint16_t from_file(const std::string& data, const std::string& path) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    uint16_t id = 0;
    FIIdFile(IOTYPE_PATH, path.c_str(), FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &id);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    const bool dump = argc == 4;
    const size_t dump_index = dump ? std::strtoul(argv[2], nullptr, 10) : 0;
    FIInit();
    std::vector<std::string> seeds;
    for (const auto& e : fs::recursive_directory_iterator(MAGPIE_CORPUS_DIR)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::sort(seeds.begin(), seeds.end());
    const std::string tmp = (fs::temp_directory_path() / ("magpie-answers-" + std::to_string(getpid()))).string();
    std::mt19937_64 rng(20261222);
    uint64_t hash = 1469598103934665603ull;
    static const size_t sizes[] = {0, 1, 2, 3, 4, 7, 8, 16, 31, 64, 100, 127, 128, 255, 256, 511, 512,
                                   513, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097, 8192, 65536};
    for (size_t i = 0; i < count; ++i) {
        std::string data;
        const std::string& seed = seeds[rng() % seeds.size()];
        switch (i % 5) {
            case 0:  // a prefix of a corpus file
                data = seed.substr(0, sizes[rng() % std::size(sizes)]);
                break;
            case 1:  // a corpus file with a few bytes changed
                data = seed;
                for (int k = 0; k < 4 && !data.empty(); ++k) data[rng() % std::min<size_t>(data.size(), 4096)] ^= 1u << (rng() % 8);
                break;
            case 2: {  // random bytes, or random text, of some size
                data.resize(sizes[rng() % std::size(sizes)]);
                const bool text = rng() & 1;
                for (char& c : data) c = static_cast<char>(text ? " etaoinshrdlu\r\n\t<>.:=/"[rng() % 23] : rng());
                break;
            }
            case 3: {  // the first bytes of a corpus file, then noise
                data.resize(sizes[rng() % std::size(sizes)]);
                for (char& c : data) c = static_cast<char>(rng());
                data.replace(0, std::min(data.size(), size_t{rng() % 64}), seed.substr(0, data.size()));
                break;
            }
            default:  // the corpus file whole
                data = seed;
                break;
        }
        if (dump) {
            if (i != dump_index) continue;
            std::ofstream(argv[3], std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
            return 0;
        }
        const uint16_t mem = from_memory(data, (i & 8) ? "input.bin" : nullptr);
        const uint16_t file = i % 7 == 0 ? from_file(data, tmp) : mem;
        std::printf("%zu %zu %u %u\n", i, data.size(), mem, file);
        hash = (hash ^ mem) * 1099511628211ull;
        hash = (hash ^ file) * 1099511628211ull;
    }
    std::remove(tmp.c_str());
    std::printf("hash %016llx\n", static_cast<unsigned long long>(hash));
    FIDeInit();
    return 0;
}
