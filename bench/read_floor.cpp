// The floor for a command-line scan: for each path given (or read from a
// list with -f FILE), open the file, read its first bytes in one read, close
// it. The command reads a file's first 64 KiB (or the whole of a smaller
// file) in one read, and a little more of a few large ones, so the floor
// reads as much by default (-b 4096 reads what a minimal sniffer would).
// With -j N the files are shared out to N threads, each taking the next
// file from a common counter, as a parallel scan would. Prints nothing but a
// count, so only the I/O is measured.
//
//   read_floor [-j N] [-b BYTES] -f LIST      read_floor [-j N] [-b BYTES] PATH...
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

constexpr size_t kLargestRead = 1 << 20;

size_t touch(const std::string& path, char* buffer, size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, buffer, bytes);
    ::close(fd);
    return n > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    size_t bytes = 64 * 1024;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "-b" && i + 1 < argc) {
            bytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "-f" && i + 1 < argc) {
            std::ifstream list(argv[++i]);
            for (std::string line; std::getline(list, line);)
                if (!line.empty()) paths.push_back(line);
        } else {
            paths.push_back(arg);
        }
    }
    if (threads == 0) threads = 1;
    if (bytes == 0 || bytes > kLargestRead) bytes = kLargestRead;
    std::atomic<size_t> next{0}, read{0};
    auto work = [&] {
        std::vector<char> buffer(bytes);
        size_t mine = 0;
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < paths.size();)
            mine += touch(paths[i], buffer.data(), bytes);
        read.fetch_add(mine, std::memory_order_relaxed);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    std::printf("%zu\n", read.load());
    return 0;
}
