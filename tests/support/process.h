// Runs a shell command and captures its standard output, for tests that
// check magpie's output against other programs (sha256sum, python3's csv).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace magpie::test {

struct Captured {
    int status = -1;
    std::string out;
};

inline Captured capture(const std::string& command) {
    Captured c;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return c;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
    const int raw = ::pclose(p);
    c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return c;
}

// Debian's interpreter, which has the standard library the tests rely on
// (another python3 may come first on PATH).
inline const char* python() { return "/usr/bin/python3"; }

}  // namespace magpie::test
