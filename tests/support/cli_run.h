// Runs the magpie command as a real process: arguments through the shell,
// standard input from a string, both output channels captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace magpie::test {

struct CliRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// The string as one shell word.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line (without redirections of its own) with
// stdin_data on standard input and both output channels captured.
inline CliRun run_shell(const std::string& command, const std::string& stdin_data = {}) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("magpie-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
    std::ofstream(in, std::ios::binary) << stdin_data;
    const std::string cmd = command + " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
    CliRun r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove_all(dir);
    return r;
}

// Runs `magpie ARGS` (ARGS already shell words) with stdin_data on standard
// input; env, when given, is shell words put before the command
// ("NAME=value ...").
// The environment that preloads a shim into the command: the sanitizers'
// runtime, in a sanitizer build, is told not to mind the shim loading
// ahead of it.
inline std::string preload(const std::string& shim) {
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" LD_PRELOAD=" + quote(shim) + " ";
}

inline CliRun magpie(const std::string& args, const std::string& stdin_data = {}, const std::string& env = {}) {
    return run_shell(env + quote(MAGPIE_CLI_PATH) + " " + args, stdin_data);
}

// Whether the dynamic linker started a library while the command ran with
// LD_DEBUG=libs in its environment (its lines name every object whose
// initialiser it calls).
inline bool started_library(const CliRun& r, const std::string& soname) {
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        if (line.find("calling init: ") != std::string::npos && line.ends_with("/" + soname)) return true;
    return false;
}

}  // namespace magpie::test
