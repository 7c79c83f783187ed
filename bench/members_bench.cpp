// The member walk's cost against its floor: the sample corpus packed as a
// tar.gz and as a zip, walked with -z's walk, against identifying the same
// files unpacked on disk plus decompressing the archive alone.
//
//     build-bench/bench/members_bench [ROUNDS]
//
// The archives are made in a scratch folder with tar and zip; each figure is
// the median of ROUNDS runs (default 7) in this process, warm cache.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/members.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Every entry's data read and dropped: the decompression alone.
uint64_t decompress_only(const std::string& path) {
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip_seekable(a);
    uint64_t bytes = 0;
    if (archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            while (archive_read_data_block(a, &block, &size, &offset) == ARCHIVE_OK) bytes += size;
    }
    archive_read_free(a);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    const fs::path scratch = fs::temp_directory_path() / ("magpie-members-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const std::string tgz = (scratch / "corpus.tar.gz").string(), zip = (scratch / "corpus.zip").string();
    const std::string make = "cd '" + corpus.string() + "' && tar czf '" + tgz + "' . && zip -qr '" + zip + "' .";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "members_bench: could not pack the corpus with tar and zip\n");
        return 1;
    }
    FIInit();

    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path().string());

    const double unpacked = median_ms(rounds, [&] {
        for (const std::string& f : files) (void)magpie::identify_path(f);
    });
    std::printf("corpus: %zu files; tar.gz %ju bytes, zip %ju bytes\n", files.size(),
                static_cast<uintmax_t>(fs::file_size(tgz)), static_cast<uintmax_t>(fs::file_size(zip)));
    std::printf("%-12s %9s %12s %12s %14s %8s\n", "archive", "members", "walk ms", "floor ms", "(decompress ms)",
                "walk/floor");
    // The floor covers the corpus's own files: the walk is held to the
    // members at the corpus's level (the tar.gz's tar is one level more).
    // The full walk also opens the archives the corpus holds.
    struct Walk {
        const std::string& archive;
        unsigned depth;
        const char* label;
    };
    for (const Walk& w : {Walk{tgz, 2, "tar.gz"}, Walk{zip, 1, "zip"}, Walk{tgz, 8, "tar.gz, all"},
                          Walk{zip, 8, "zip, all"}}) {
        uint64_t members = 0;
        magpie::MemberOptions options;
        options.max_depth = w.depth;
        const double walk = median_ms(rounds, [&] {
            members = 0;
            magpie::walk_members_path(
                w.archive,
                [&](const magpie::Member&) {
                    ++members;
                    return true;
                },
                options);
        });
        const double decompress = median_ms(rounds, [&] { (void)decompress_only(w.archive); });
        const double floor = unpacked + decompress;
        std::printf("%-12s %9ju %12.1f %12.1f %14.1f %8.2f\n", w.label, static_cast<uintmax_t>(members), walk, floor,
                    decompress, walk / floor);
    }
    std::printf("identify unpacked: %.1f ms for %zu files (%.1f us each)\n", unpacked, files.size(),
                1000.0 * unpacked / double(files.size()));
    fs::remove_all(scratch);
    return 0;
}
