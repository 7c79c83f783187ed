/*
 * Gives each temporary file a folder of its own, made by mkdtemp, so that the file can keep
 * exactly the name the test asked for.
 */
#include "support/streams.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace magpie::test {

TempFile::TempFile(const std::string& data, const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/magpie-test-XXXXXX";
    // mkdtemp replaces the X's in place, so dir holds the real folder name from here on.
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    path_ = dir + "/" + name;
    std::ofstream out(path_, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path_);
}

TempFile::~TempFile() {
    // The file goes first, as rmdir removes only an empty folder.
    std::remove(path_.c_str());
    const auto slash = path_.rfind('/');
    if (slash != std::string::npos) rmdir(path_.substr(0, slash).c_str());
}

}  // namespace magpie::test
