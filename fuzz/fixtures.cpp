// Writes the test suite's generated inputs (the format samples and the
// hostile inputs of tests/hardening) into a folder, one file each under its
// own name, for fuzz/make_seeds to lay out as seeds.
//
//   fuzz_fixtures OUT_DIR
#include <filesystem>
#include <fstream>
#include <iostream>

#include "hardening/inputs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_fixtures OUT_DIR\n";
        return 2;
    }
    namespace h = magpie::hardening;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    auto write = [&](const h::Sample& s) {
        std::ofstream out(dir / s.name, std::ios::binary);
        out.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
        return static_cast<bool>(out);
    };
    bool ok = true;
    for (const std::string& name : h::format_names()) ok = write(h::format_sample(name)) && ok;
    for (const std::string& name : h::hostile_names()) ok = write(h::hostile_sample(name)) && ok;
    if (!ok) std::cerr << "fuzz_fixtures: cannot write into " << dir << "\n";
    return ok ? 0 : 1;
}
