// The floor for a command-line scan: for each path given (or read from a
// list with -f FILE), open the file, read its first 4096 bytes, close it.
// Prints nothing but a count, so only the I/O is measured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

size_t touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t read = 0;
    if (argc == 3 && std::string(argv[1]) == "-f") {
        std::ifstream list(argv[2]);
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) read += touch(line);
    } else {
        for (int i = 1; i < argc; ++i) read += touch(argv[i]);
    }
    std::printf("%zu\n", read);
    return 0;
}
