/*
 * Runs the report command: parses the arguments, feeds each input to an Aggregator line by line,
 * and writes the rendered page. Inputs are streamed through a fixed buffer, so their length does
 * not decide the memory used. An input that fails is reported and passed over, and the page is
 * still made from the rest. A page for a named file is built under a temporary name and renamed at
 * the end, so readers of that path see the old page or the complete new one.
 */
#include "command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "html.h"

namespace magpie::report {
namespace {

// A result line is a few hundred bytes; anything far longer is not one of
// ours, and is skipped rather than held in memory whole.
constexpr size_t kLongestLine = 1 << 20;

// Closes the stream on every way out of the loop body that opened it, but leaves stdin open, as it
// was not opened here.
struct File {
    std::FILE* f;
    ~File() {
        if (f && f != stdin) std::fclose(f);
    }
};

// Feeds every line of the stream to the aggregator. False on a read error.
bool read_lines(std::FILE* in, Aggregator& data) {
    // Holds the part of a line carried over from one buffer to the next. overlong means the
    // current line has been given up and its bytes are dropped until the newline.
    std::string line;
    bool overlong = false;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            if (!overlong) line.append(buf + start, i - start);
            if (overlong)
                data.add_line("\x01");  // counted as a line that is not a result
            else
                data.add_line(line);
            line.clear();
            overlong = false;
            start = i + 1;
        }
        if (!overlong) line.append(buf + start, n - start);
        // Checked once per buffer, which bounds the held text at the limit plus one 64 KiB buffer.
        if (line.size() > kLongestLine) {
            overlong = true;
            line.clear();
        }
    }
    // The last line may lack a newline and is still counted.
    if (overlong)
        data.add_line("\x01");
    else if (!line.empty())
        data.add_line(line);
    // fread returns 0 at the end of input and on an error alike; only ferror tells them apart.
    return !std::ferror(in);
}

std::string now_iso() { return render::iso8601_utc(static_cast<int64_t>(std::time(nullptr))); }

std::string written_time(std::FILE* f) {
    struct stat st {};
    // Standard input redirected from a regular file also gets that file's time; a pipe has no
    // useful one, so the current time stands in.
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return now_iso();
    return render::iso8601_utc(static_cast<int64_t>(st.st_mtim.tv_sec));
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode identify the file itself, so another spelling of the path or a link to it
    // is caught. If either path cannot be examined, as with an output that does not exist yet, the
    // answer is false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool write_page(const std::string& path, const std::string& page, std::string& error) {
    if (path == "-") {
        // The flush is part of the test because buffered output may fail only when it is really
        // written.
        if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
            error = std::string("standard output: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // The temporary file lies beside the target because rename cannot move a file across file
    // systems.
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < page.size()) {
        // write may take only part of the data, so the loop goes on from what was accepted, and an
        // interrupted call is simply repeated.
        const ssize_t w = ::write(fd, page.data() + done, page.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // The message is built before the cleanup calls, which may change errno.
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // mkstemp makes the file private; a report is an ordinary document.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // close can report a delayed write error, so it is checked before the rename lets the new page
    // replace the old one.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Returns 0 on success, 1 when an input or the page failed, and 2 for wrong usage.
int report_main(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string output = "report.html";
    Limits limits;
    CLI::App app{"magpie report: one HTML page about a collection, from the JSON lines of one or more runs",
                 "magpie report"};
    app.add_option("results", inputs, "JSON-lines files written by magpie --json (- reads standard input)")->required();
    app.add_option("-o,--output", output, "where to write the page (default report.html; - for standard output)");
    app.add_option("--files-per-format", limits.files_per_format, "paths listed under each format (default 50)");
    app.add_option("--rows", limits.table_rows,
                   "rows of the unidentified, mismatch and unreadable tables (default 1000)");
    app.footer(
        "\nA path found in several runs counts once, from the run named last. A run whose file starts with\n"
        "the line of `magpie --version --json` names what produced it:\n"
        "  { magpie --version --json; magpie -r --json --stat DIR; } > run.jsonl\n"
        "(--stat or --hash records the sizes and times the byte, size and year charts need)\n");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives as an exception too, with code 0, so it must not be turned
        // into a usage error.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    for (const std::string& in : inputs)
        if (output != "-" && in != "-" && same_file(in, output)) {
            std::fprintf(stderr, "magpie report: %s: is one of the inputs; not overwriting it\n", output.c_str());
            return 2;
        }

    // Paths are deduplicated only with several inputs, which saves the fingerprint table for a
    // single one.
    Aggregator data(limits, inputs.size() > 1);
    bool failed = false;
    // The runs are read last to first, so a path seen again keeps the
    // record of the run named last (usually the latest scan).
    for (size_t k = inputs.size(); k-- > 0;) {
        const std::string& in = inputs[k];
        File f{in == "-" ? stdin : std::fopen(in.c_str(), "rb")};
        if (!f.f) {
            std::fprintf(stderr, "magpie report: %s: %s\n", in.c_str(), std::strerror(errno));
            failed = true;
            continue;
        }
        Run& run = data.begin_run(in == "-" ? "standard input" : in, written_time(f.f));
        // Runs are stored in reverse, so each one records its place on the command line.
        run.order = static_cast<unsigned>(k);
        if (!read_lines(f.f, data)) {
            std::fprintf(stderr, "magpie report: %s: %s\n", in.c_str(), std::strerror(errno));
            failed = true;
        }
    }
    std::string error;
    if (!write_page(output, render_html(data, {now_iso(), render::version_json()}), error)) {
        std::fprintf(stderr, "magpie report: %s\n", error.c_str());
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace magpie::report
