// A fuzz target runs one walk of tests/hardening/walkers.h over each input.
// A broken contract the walk reports aborts, so libFuzzer keeps the input as
// a crash just as it does for the sanitizers' findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hardening/walkers.h"
#include "magpie/fi.h"

namespace magpie::fuzz {

inline int run(hardening::Walk (*walker)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
    const hardening::Walk w = walker(data, size);
    if (!w.faults.empty()) {
        for (const std::string& f : w.faults) std::fprintf(stderr, "broken contract: %s\n", f.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace magpie::fuzz

#define MAGPIE_FUZZ_TARGET(walker)                                                 \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                           \
        FIInit();                                                                  \
        return 0;                                                                  \
    }                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
        return magpie::fuzz::run(walker, data, size);                              \
    }
