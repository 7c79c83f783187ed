// The floor for a command-line scan: for each path given (or read from a
// list with -f FILE), open the file, read its first 4096 bytes, close it.
// With -j N the files are shared out to N threads, each taking the next
// file from a common counter, as a parallel scan would. Prints nothing but a
// count, so only the I/O is measured.
//
//   read_floor [-j N] -f LIST      read_floor [-j N] PATH...
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
    unsigned threads = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "-f" && i + 1 < argc) {
            std::ifstream list(argv[++i]);
            for (std::string line; std::getline(list, line);)
                if (!line.empty()) paths.push_back(line);
        } else {
            paths.push_back(arg);
        }
    }
    if (threads == 0) threads = 1;
    std::atomic<size_t> next{0}, read{0};
    auto work = [&] {
        size_t mine = 0;
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < paths.size();) mine += touch(paths[i]);
        read.fetch_add(mine, std::memory_order_relaxed);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    std::printf("%zu\n", read.load());
    return 0;
}
