// magpie: identify files by their content.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "inputs.h"
#include "magpie/fi.h"
#include "magpie/magpie.hpp"
#include "render.h"
#include "scan.h"

namespace {

using magpie::cli::Input;
using magpie::cli::Result;
using magpie::render::Json;
using magpie::render::dump;
using magpie::render::mime_or_default;
using magpie::render::printable;

struct Settings {
    std::vector<std::string> paths;
    magpie::cli::InputOptions inputs;
    magpie::cli::ScanOptions scan;
    bool json = false;
    bool brief = false;
    bool mime = false;
    bool numeric = false;
    bool summary = false;
    bool list = false;
    bool quiet = false;
    bool verbose = false;
    bool no_text_fallback = false;
};

const char kExamples[] = R"(
Examples:
  magpie report.pdf photo.jpg            one line per file: "PATH: NAME"
  magpie -r -j8 --summary ~/Documents    walk a folder on 8 threads, then count formats
  magpie --json -i upload.bin            JSON lines with ID, name, MIME type and status
  find . -type f -print0 | magpie --files-from - -0 --mime-type
  curl -s https://example.org/x | magpie -          identify standard input
  magpie --list                          every type ID magpie knows

Every input gets one line; one that cannot be read gets "PATH: cannot read: REASON"
(in JSON, an object with "error"), and the reason on standard error too.
Exit status: 0 when every input was read, 1 when any could not be (or the list or the
output failed), 2 for a usage error.
)";

// Standard output, written in large blocks: a write per result costs more
// than the identification of a small file. A terminal gets each line as it
// comes, as people watch it. A failed write is remembered and ends the scan.
class Output {
public:
    static constexpr size_t kBlock = 64 * 1024;

    void add(std::string_view text) {
        if (error_) return;
        buffer_ += text;
        if (buffer_.size() >= kBlock || terminal_) flush();
    }
    bool flush() {
        size_t done = 0;
        while (!error_ && done < buffer_.size()) {
            const ssize_t n = ::write(1, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error_ = n < 0 ? errno : EIO;
            else done += static_cast<size_t>(n);
        }
        buffer_.clear();
        return !error_;
    }
    int error() const { return error_; }

private:
    std::string buffer_;
    int error_ = 0;
    bool terminal_ = ::isatty(1) != 0;
};

class Reporter {
public:
    Reporter(const Settings& s, Output& out) : s_(s), out_(out), tty_(::isatty(2) && !s.quiet), start_(Clock::now()) {}

    // The lines an input gets on standard output; runs on the identifying
    // threads, so it reads nothing but the result and the settings.
    std::string render(const Result& r) const {
        if (r.input.kind == Input::Kind::kUnfollowedLink) return {};
        if (s_.json) {
            const Json j = r.id.ok() ? magpie::render::result_json(r.input.path, r.id, r.explained ? &r.why : nullptr)
                                     : magpie::render::error_json(r.input.path, r.id.error);
            return dump(j) + "\n";
        }
        std::string line = s_.brief ? std::string() : printable(r.input.path) + ": ";
        if (!r.id.ok()) line += magpie::render::text_error(r.id.error);
        else if (s_.numeric) line += std::to_string(r.id.id);
        else if (s_.mime) line += mime_or_default(r.id);
        else line += magpie::render::text_answer(r.id);
        line += '\n';
        if (r.id.ok() && r.explained) line += magpie::render::explanation_text(r.why);
        return line;
    }

    // Takes one result in input order; answers false once the output failed.
    bool operator()(Result& r) {
        if (r.input.kind == Input::Kind::kUnfollowedLink) {
            ++unfollowed_;
            if (s_.verbose) note(r.input.path, "symbolic link to a folder, not followed (use --follow)");
            return true;
        }
        ++done_;
        if (!r.id.ok()) {
            ++failed_;
            note(r.input.path, r.id.error);
        } else {
            ++counts_[r.id.id];
            if (r.id.outcome == magpie::Outcome::kEmpty) ++empty_;
        }
        out_.add(r.text.empty() ? render(r) : r.text);
        maybe_progress();
        return out_.error() == 0;
    }

    // Writes the summary and what is left of the output; answers false when
    // the output failed.
    bool finish() {
        clear_progress();
        if (unfollowed_ && !s_.verbose)
            std::fprintf(stderr, "magpie: %zu symbolic %s not followed (--follow follows them, -v lists them)\n",
                         unfollowed_, unfollowed_ == 1 ? "link to a folder" : "links to folders");
        if (s_.summary && out_.error() == 0) print_summary();
        return out_.flush();
    }

    bool any_failed() const { return failed_ != 0; }

private:
    using Clock = std::chrono::steady_clock;

    void note(const std::string& path, const std::string& why) {
        clear_progress();
        std::fprintf(stderr, "magpie: %s: %s\n", printable(path).c_str(), why.c_str());
    }

    void print_summary() {
        const size_t identified = done_ - failed_;
        if (s_.json) {
            Json rows = Json::array();
            for (const auto& [id, count] : counts_) {
                const magpie::TypeInfo t = magpie::type_info(id);
                rows.push_back({{"id", id}, {"name", std::string(t.name)}, {"count", count},
                                {"share", identified ? double(count) / double(identified) : 0.0}});
            }
            out_.add(dump(Json{{"summary", rows}, {"inputs", done_}, {"unreadable", failed_}, {"empty", empty_}}) + "\n");
            return;
        }
        std::vector<std::pair<size_t, uint16_t>> order;
        for (const auto& [id, count] : counts_) order.emplace_back(count, id);
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
        char line[512];
        std::snprintf(line, sizeof line, "\n%7s  %5s  %6s  %s\n", "count", "id", "share", "format");
        out_.add(line);
        for (const auto& [count, id] : order) {
            const magpie::TypeInfo t = magpie::type_info(id);
            std::snprintf(line, sizeof line, "%7zu  %5u  %5.1f%%  %s\n", count, id,
                          identified ? 100.0 * double(count) / double(identified) : 0.0,
                          t.name.empty() ? "?" : std::string(t.name).c_str());
            out_.add(line);
        }
        std::snprintf(line, sizeof line, "%7zu  inputs, %zu unreadable, %zu empty\n", done_, failed_, empty_);
        out_.add(line);
    }

    void maybe_progress() {
        if (!tty_ || done_ < 300) return;
        const auto now = Clock::now();
        if (now - last_progress_ < std::chrono::milliseconds(100)) return;
        last_progress_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        std::fprintf(stderr, "\r%zu inputs, %.0f/s, %.1fs elapsed", done_, secs > 0 ? double(done_) / secs : 0.0, secs);
        progress_shown_ = true;
    }

    void clear_progress() {
        if (!progress_shown_) return;
        std::fputs("\r\033[K", stderr);
        progress_shown_ = false;
    }

    const Settings& s_;
    Output& out_;
    bool tty_;
    Clock::time_point start_;
    Clock::time_point last_progress_{};
    bool progress_shown_ = false;
    size_t done_ = 0, failed_ = 0, empty_ = 0, unfollowed_ = 0;
    std::map<uint16_t, size_t> counts_;
};

int write_failed(const Output& out) {
    std::fprintf(stderr, "magpie: write error: %s\n", std::strerror(out.error()));
    return 1;
}

int list_catalogue(const Settings& s) {
    Output out;
    for (const magpie::TypeInfo& t : magpie::all_types()) {
        if (s.json) out.add(dump(magpie::render::type_json(t)) + "\n");
        else out.add(std::to_string(t.id) + "\t" + std::string(t.name) + "\t" + std::string(t.mime) + "\n");
    }
    return out.flush() ? 0 : write_failed(out);
}

// A closed standard descriptor would be taken by the next file opened, and
// output or input would silently go to the wrong file. Each is held open on
// /dev/null the wrong way round, so using it fails as a closed one would:
// reading standard input or writing standard output reports "Bad file
// descriptor".
void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// A walk holds one descriptor per folder level and per folder whose files
// are still being identified; the soft limit is often far below the hard one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Standard input can feed one input only; two readers would race for it.
bool standard_input_used_twice(const Settings& s) {
    const auto named = std::count(s.paths.begin(), s.paths.end(), std::string("-"));
    return named + (s.inputs.files_from == "-" ? 1 : 0) > 1;
}

// The default number of identifying threads: the cores this process may
// run on, at most eight. Past about eight threads a scan of mixed files
// gets slower, not faster: every XML pass (Office packages, OpenDocument,
// XML vocabularies) creates and frees a parser dictionary, and the XML
// library guards both with one process-wide lock, which then hands off
// more often than it runs. Trees of plain small files gain almost nothing
// past eight either (one thread walks the folders). -j asks for more.
unsigned default_jobs() {
    constexpr unsigned kDefaultJobCap = 8;
    cpu_set_t set;
    unsigned cores = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(cores, 1u, kDefaultJobCap);
}

// One input needs no pool (a folder or a list may still hold many).
unsigned jobs_for(const Settings& s, unsigned asked) {
    const bool one_input = s.paths.size() == 1 && s.inputs.files_from.empty() && !s.inputs.recursive;
    return one_input ? 1 : asked;
}

int run(int argc, char** argv) {
    Settings s;
    CLI::App app{"magpie: identify files by their content", "magpie"};
    app.footer(kExamples);
    app.add_option("paths", s.paths, "files or folders to identify; - reads standard input");
    app.add_flag("--json", s.json, "one JSON object per input (JSON lines)");
    app.add_flag("-b,--brief", s.brief, "do not prefix lines with the path");
    app.add_flag("-i,--mime-type", s.mime, "print the MIME type instead of the name");
    app.add_flag("--id", s.numeric, "print the numeric type ID instead of the name");
    app.add_flag("--summary", s.summary, "after the inputs, a table of counts per format");
    app.add_flag("--explain", s.scan.explain, "say which signature record and verifier decided");
    app.add_flag("-r,--recursive", s.inputs.recursive, "walk folders");
    app.add_flag("--follow", s.inputs.follow, "follow symbolic links to folders while walking");
    app.add_flag("-s,--special-files", s.inputs.special_files,
                 "read FIFOs, devices, sockets and kernel pseudo-files instead of reporting them (at most 64 MiB; "
                 "a wait of 2 s for data ends the data)");
    app.add_option("--files-from", s.inputs.files_from, "read paths from FILE, one per line (- for standard input)");
    app.add_flag("-0,--null", s.inputs.null_separated, "paths in --files-from are NUL-separated (find -print0)");
    unsigned jobs = default_jobs();
    app.add_option("-j,--jobs", jobs, "identify on up to N threads (default: the number of cores, at most 8)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--no-text-fallback", s.no_text_fallback, "deny the driver's second text-analysis turn (the table's last record still classifies text)");
    app.add_flag("-q,--quiet", s.quiet, "no progress line");
    app.add_flag("-v,--verbose", s.verbose, "name each symbolic link to a folder that a walk did not follow");
    app.add_flag("--list", s.list, "list every type ID with its name and MIME type");
    app.set_version_flag("-V,--version", std::string("magpie ") + magpie::version());

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // With TZ unset, glibc re-reads the zone file on every time conversion,
    // and the ZIP library converts the time of every archive entry it lists.
    // Naming the default zone explicitly gives the same zone without the
    // repeated lookups (and without their lock across threads).
    ::setenv("TZ", ":/etc/localtime", 0);
    FIInit();
    if (s.list) return list_catalogue(s);
    if (s.paths.empty() && s.inputs.files_from.empty()) {
        std::fprintf(stderr, "magpie: no input given (try --help)\n");
        return 2;
    }
    if (standard_input_used_twice(s)) {
        std::fprintf(stderr, "magpie: standard input can be read only once (\"-\" given more than once, or with --files-from -)\n");
        return 2;
    }
    raise_descriptor_limit();
    s.scan.jobs = jobs_for(s, jobs);
    s.scan.special_files = s.inputs.special_files;
    s.scan.walking = s.inputs.recursive;
    s.scan.identify.text_fallback = !s.no_text_fallback;

    Output out;
    Reporter report(s, out);
    s.scan.prepare = [&](Result& r) { r.text = report.render(r); };
    s.scan.idle = [&] { out.flush(); };
    std::string list_error;
    bool list_ok = true;
    const magpie::cli::ScanReport scanned = magpie::cli::scan(
        s.scan,
        [&](const magpie::cli::InputSink& sink) {
            try {
                list_ok = magpie::cli::enumerate_inputs(s.paths, s.inputs, sink, list_error);
            } catch (const std::bad_alloc&) {
                list_ok = false;
                list_error = "out of memory while listing inputs";
            }
        },
        [&](Result& r) { return report(r); });
    if (scanned.fewer_threads)
        std::fprintf(stderr, "magpie: the system refused threads; identified on %u of the %u asked for\n",
                     scanned.threads, s.scan.jobs);
    const bool written = report.finish();
    FIDeInit();
    if (!written) return write_failed(out);
    if (!list_ok || scanned.inputs_lost) {
        std::fprintf(stderr, "magpie: %s\n", list_ok ? "out of memory; the scan stopped early" : list_error.c_str());
        return 1;
    }
    return report.any_failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_descriptors();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("magpie: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "magpie: %s\n", e.what());
    }
    return 1;
}
