// Identifies one input, for instruction counts under callgrind
// (bench/callgrind.sh). The input is a file, or one of the fixed unclaimed
// inputs: random-4k (seeded random bytes) or text-4k (repeated words). A
// first identification binds the libraries' symbols and initialises the XML
// parser; callgrind counts only the second, in counted_identify, which is
// what every identification after the first costs.
//
//   identify_once random-4k | text-4k | PATH
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace {

std::string input(const std::string& what) {
    std::string data(4096, '\0');
    if (what == "random-4k") {
        std::mt19937 rng(42);
        for (char& c : data) c = static_cast<char>(rng());
    } else if (what == "text-4k") {
        const std::string words = "the quick brown fox jumps over a lazy dog ";
        for (size_t i = 0; i < data.size(); ++i) data[i] = words[i % words.size()];
    } else {
        std::ifstream f(what, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(f), {});
    }
    return data;
}

uint16_t identify(const std::string& data) {
    IOMEMSPEC spec{data.data(), data.size(), "input.bin"};
    HIOFILE h = nullptr;
    uint16_t id = 0;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) == 0) {
        FIIdHandle(h, FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &id);
        h->close(h);
    }
    return id;
}

}  // namespace

extern "C" __attribute__((noinline)) uint16_t counted_identify(const std::string& data) { return identify(data); }

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: identify_once random-4k | text-4k | PATH\n");
        return 2;
    }
    FIInit();
    const std::string data = input(argv[1]);
    identify(data);
    std::printf("%u\n", counted_identify(data));
    FIDeInit();
    return 0;
}
