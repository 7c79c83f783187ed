// magpie: identify files by their content.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "collection.h"
#include "hashing.h"
#include "inputs.h"
#include "members_output.h"
#include "magpie/fi.h"
#include "magpie/magpie.hpp"
#include "render.h"
#include "report/command.h"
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
    // Collection outputs: CSV, digests, --expect, --warn-extension, --report.
    bool warn_extension = false;
    bool stat = false;
    bool version = false;
    std::vector<std::string> hash_values;
    magpie::cli::CollectionOptions collection;
    magpie::cli::MemberSettings members;
};

const char kExamples[] = R"(
Examples:
  magpie report.pdf photo.jpg            one line per file: "PATH: NAME"
  magpie -r -j8 --summary ~/Documents    walk a folder on 8 threads, then count formats
  magpie --json -i upload.bin            JSON lines with ID, name, MIME type and status
  find . -type f -print0 | magpie --files-from - -0 --mime-type
  curl -s https://example.org/x | magpie -          identify standard input
  magpie --list                          every type ID magpie knows
  magpie -r --csv --hash sha256 DIR > fixity.csv
  magpie -r --report report.html DIR     a one-page HTML report of a collection
  magpie report -o all.html a.jsonl b.jsonl   one report from several --json runs
  magpie --expect application/pdf upload.bin  exit 3 unless it is a PDF

Every input gets one line; one that cannot be read gets "PATH: cannot read: REASON"
(in JSON, an object with "error"), and the reason on standard error too.
Exit status: 0 when every input was read, 1 when any could not be (or the list or the
output failed), 2 for a usage error, 3 when an input was read but is not what --expect
declared.
)";

// Standard output, written in large blocks (set up by main: a write per
// result costs more than the identification of a small file; a terminal gets
// each line as it comes). Everything written to standard output, the CSV and
// report writers' lines too, goes through the one stdio stream, so the order
// holds. A failed write is remembered and ends the scan.
class Output {
public:
    static constexpr size_t kBlock = 64 * 1024;

    // Sets standard output's buffering; before anything is written to it.
    static void set_up() { std::setvbuf(stdout, nullptr, ::isatty(1) ? _IOLBF : _IOFBF, kBlock); }

    void add(std::string_view text) {
        if (!error_ && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed();
    }
    bool flush() {
        if (!error_ && std::fflush(stdout) != 0) failed();
        return !error_;
    }
    // Takes note of a failure of a write made past add (the CSV writer's).
    void check() {
        if (!error_ && std::ferror(stdout)) failed();
    }
    int error() const { return error_; }

private:
    void failed() { error_ = errno ? errno : EIO; }
    int error_ = 0;
};

class Reporter {
public:
    Reporter(const Settings& s, Output& out)
        : s_(s), out_(out), tty_(::isatty(2) && !s.quiet), start_(Clock::now()), collection_(s.collection) {
        collection_.begin();
    }

    // The lines an input gets on standard output; runs on the identifying
    // threads, so it reads nothing but the result and the settings.
    std::string render(const Result& r) const {
        if (r.input.kind == Input::Kind::kUnfollowedLink || s_.collection.csv) return {};  // CSV: the collection writes
        if (s_.json) return dump(magpie::cli::result_line(r)) + "\n";
        std::string line = s_.brief ? std::string() : printable(r.input.path) + ": ";
        if (!r.id.ok()) line += magpie::render::text_error(r.id.error);
        else if (s_.numeric) line += std::to_string(r.id.id);
        else if (s_.mime) line += mime_or_default(r.id);
        else line += magpie::render::text_answer(r.id);
        if (s_.warn_extension && r.id.ok() && r.id.extension_mismatch == 1) line += ", extension mismatch";
        line += '\n';
        if (r.id.ok() && r.explained) line += magpie::render::explanation_text(r.why);
        return line;
    }

    // Takes one result in input order; answers false once the output failed.
    bool operator()(Result& r) {
        if (r.input.kind == Input::Kind::kUnfollowedLink) {
            ++unfollowed_;
            if (s_.verbose) note(r.input.path, magpie::cli::kUnfollowedLinkReason);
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
        collection_.take(r);
        out_.check();
        maybe_progress();
        return out_.error() == 0;
    }

    // Writes the summary, the report and what is left of the output;
    // answers false when the output failed (report_written false when the
    // report could not be written, with the reason said).
    bool finish(bool& report_written) {
        clear_progress();
        std::string error;
        report_written = collection_.finish(error);
        if (!report_written) std::fprintf(stderr, "magpie: %s\n", error.c_str());
        if (unfollowed_ && !s_.verbose)
            std::fprintf(stderr, "magpie: %zu symbolic %s not followed (--follow follows them, -v lists them)\n",
                         unfollowed_, unfollowed_ == 1 ? "link to a folder" : "links to folders");
        if (s_.summary && out_.error() == 0) print_summary();
        return out_.flush();
    }

    bool any_failed() const { return failed_ != 0; }
    bool any_unexpected() const { return collection_.any_unexpected(); }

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
    magpie::cli::Collection collection_;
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
// run on (threads start only as the work needs them, so a small scan uses
// fewer).
unsigned default_jobs() {
    cpu_set_t set;
    unsigned cores = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(cores, 1u);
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
    app.add_option("-j,--jobs", jobs, "identify on up to N threads (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--no-text-fallback", s.no_text_fallback, "deny the driver's second text-analysis turn (the table's last record still classifies text)");
    app.add_flag("-q,--quiet", s.quiet, "no progress line");
    magpie::cli::add_member_options(app, s.members);
    app.add_flag("-v,--verbose", s.verbose, "name each symbolic link to a folder that a walk did not follow");
    app.add_flag("--list", s.list, "list every type ID with its name and MIME type");
    app.add_flag("--csv", s.collection.csv, "one CSV record per input under a header row (RFC 4180)");
    app.add_option("--hash", s.hash_values, "also digest each file: md5, sha1, sha256, sha512, blake2b (repeat or comma-separate)")
        ->allow_extra_args(false);
    app.add_flag("--stat", s.stat, "add each file's size and modification time to JSON lines (implied by --hash, --csv, --report)");
    app.add_flag("--warn-extension", s.warn_extension, "mark answers whose type does not list the file's extension");
    app.add_option("--expect", s.collection.expected, "MIME type or type ID the inputs should be (repeatable; exit 3 otherwise)")
        ->allow_extra_args(false);
    app.add_option("--report", s.collection.report_path, "write an HTML report of the scan to FILE at the end");
    app.add_flag("-V,--version", s.version, "the version, signature table and catalogue (with --json, as JSON)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // With TZ unset, glibc re-reads the zone file on every time conversion,
    // and the archive library behind the member walk converts the time of
    // every entry it reads (and --stat formats every file's). Naming the
    // default zone explicitly gives the same zone without the repeated
    // lookups (and without their lock across threads).
    ::setenv("TZ", ":/etc/localtime", 0);
    FIInit();
    if (s.version) {
        Output out;
        out.add((s.json ? dump(magpie::render::version_json()) : magpie::render::version_text()) + "\n");
        return out.flush() ? 0 : write_failed(out);
    }
    if (s.collection.csv && s.members.walk) {
        std::fprintf(stderr, "magpie: --csv does not combine with -z (members have no CSV rows)\n");
        return 2;
    }
    if (s.collection.csv && (s.json || s.summary || s.scan.explain)) {
        std::fprintf(stderr, "magpie: --csv does not combine with --json, --summary or --explain\n");
        return 2;
    }
    std::string hash_error;
    if (!magpie::cli::parse_hash_algorithms(s.hash_values, s.collection.hashes, hash_error)) {
        std::fprintf(stderr, "magpie: %s\n", hash_error.c_str());
        return 2;
    }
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
    s.collection.roots = s.paths;
    const magpie::cli::MemberForms member_forms{s.members.walk, s.json, s.brief, s.mime, s.numeric, s.summary};
    magpie::cli::enable_member_walk(s.scan, s.members, member_forms);
    // Sizes and times cost a stat per file, so plain scans go without.
    if (s.stat || !s.collection.hashes.empty() || s.collection.csv || !s.collection.report_path.empty())
        s.scan.gather = s.collection.hashes;

    Output out;
    Reporter report(s, out);
    magpie::cli::MemberOutput member_output(member_forms);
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
        [&](Result& r) {
            const bool go_on = report(r);
            member_output.print(r);
            out.check();
            return go_on && out.error() == 0;
        });
    if (scanned.fewer_threads)
        std::fprintf(stderr, "magpie: the system refused threads; identified on %u of the %u asked for\n",
                     scanned.threads, s.scan.jobs);
    bool report_written = true;
    report.finish(report_written);  // a failed write sticks to the output and shows in the flush below
    member_output.finish();
    const bool written = out.flush();
    FIDeInit();
    if (!written) return write_failed(out);
    if (!list_ok || scanned.inputs_lost) {
        std::fprintf(stderr, "magpie: %s\n", list_ok ? "out of memory; the scan stopped early" : list_error.c_str());
        return 1;
    }
    if (report.any_failed() || !report_written) return 1;
    return report.any_unexpected() ? 3 : 0;
}

// The HTTP service is a program of its own (linking its HTTP and TLS
// libraries into the command made every scan load and start them): it runs
// in this process's place, with the words after "serve". It is looked for
// beside this program (a build tree), then where the installation keeps it,
// both found from where this program lies, never from the environment or
// the search path.
int run_service(char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "magpie serve: cannot find where this program lies: %s\n", std::strerror(errno));
        return 1;
    }
    self[n] = '\0';
    const std::string folder = std::string(self, std::string_view(self, static_cast<size_t>(n)).rfind('/') + 1);
    const std::string programs[] = {folder + "magpie-serve", folder + MAGPIE_SERVE_FROM_BINDIR + "/magpie-serve"};
    for (const std::string& program : programs) {
        ::execv(program.c_str(), argv + 1);  // "serve" becomes its argv[0]
        const int error = errno;
        if (error != ENOENT || &program == &programs[1]) {
            std::fprintf(stderr, "magpie serve: cannot run %s: %s\n", program.c_str(), std::strerror(error));
            break;
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_descriptors();
    Output::set_up();
    try {
        if (argc > 1 && std::string_view(argv[1]) == "report") return magpie::report::report_main(argc - 1, argv + 1);
        // `magpie serve ...` runs the HTTP service (a file named serve is ./serve).
        if (argc > 1 && std::string_view(argv[1]) == "serve") return run_service(argv);
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("magpie: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "magpie: %s\n", e.what());
    }
    return 1;
}
