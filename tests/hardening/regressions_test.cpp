// Replays every input a fuzz target once crashed on (fuzz/regressions/
// <target>/) through the same walk, here in the test suite, so that the
// sanitizer build reports a finding that comes back. Inputs whose fix is
// still pending live in a pending/ folder below and are not replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "hardening/walkers.h"

namespace magpie::hardening {
namespace {

namespace fs = std::filesystem;

const struct {
    const char* target;
    Walk (*walker)(const uint8_t*, size_t);
} kTargets[] = {
    {"fuzz_identify", walk_identification}, {"fuzz_compound_file", walk_compound_file},
    {"fuzz_zip", walk_zip},                 {"fuzz_cab", walk_cabinet},
    {"fuzz_xml", walk_xml},                 {"fuzz_xml_paths", walk_xml_paths},
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HardeningRegressions, SavedFuzzFindingsStayFixed) {
    const fs::path root = fs::path(MAGPIE_SOURCE_DIR) / "fuzz" / "regressions";
    for (const auto& t : kTargets) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / t.target, ec)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
            SCOPED_TRACE(entry.path().string());
            const Walk w = walk(t.walker, read_file(entry.path()));
            for (const std::string& fault : w.faults) ADD_FAILURE() << fault;
        }
    }
}

}  // namespace
}  // namespace magpie::hardening
