// magpie: identify files by their content.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
#include "serve/serve.h"

namespace {

using magpie::cli::Input;
using magpie::cli::Result;
using magpie::render::Json;
using magpie::render::display_name;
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

Exit status: 0 when every input was read, 1 when any could not be, 2 for a usage error,
3 when an input was read but is not what --expect declared.
)";

class Reporter {
public:
    explicit Reporter(const Settings& s)
        : s_(s), tty_(::isatty(2) && !s.quiet), start_(Clock::now()), collection_(s.collection) {
        collection_.begin();
    }

    void operator()(Result& r) {
        ++done_;
        const std::string& path = r.input.path;
        if (!r.id.ok()) {
            ++failed_;
            clear_progress();
            std::fprintf(stderr, "magpie: %s: %s\n", printable(path).c_str(), r.id.error.c_str());
            if (s_.json) std::printf("%s\n", dump(magpie::render::error_json(path, r.id.error)).c_str());
        } else {
            ++counts_[r.id.id];
            if (r.id.outcome == magpie::Outcome::kEmpty) ++empty_;
            clear_progress();
            if (s_.json) print_json(r);
            else if (!s_.collection.csv) print_text(r);
        }
        collection_.take(r);
        maybe_progress();
    }

    // False when the report could not be written.
    bool finish() {
        clear_progress();
        if (s_.summary) print_summary();
        std::fflush(stdout);
        std::string error;
        if (collection_.finish(error)) return true;
        std::fprintf(stderr, "magpie: %s\n", error.c_str());
        return false;
    }

    bool any_failed() const { return failed_ != 0; }
    bool any_unexpected() const { return collection_.any_unexpected(); }

private:
    using Clock = std::chrono::steady_clock;

    void print_text(const Result& r) {
        std::string value;
        if (s_.numeric) value = std::to_string(r.id.id);
        else if (s_.mime) value = r.id.outcome == magpie::Outcome::kEmpty ? "inode/x-empty" : std::string(mime_or_default(r.id));
        else value = magpie::render::text_answer(r.id);
        if (s_.warn_extension && r.id.extension_mismatch == 1) value += ", extension mismatch";
        if (s_.brief) std::printf("%s\n", value.c_str());
        else std::printf("%s: %s\n", printable(r.input.path).c_str(), value.c_str());
        if (r.explained) std::fputs(magpie::render::explanation_text(r.why).c_str(), stdout);
    }

    void print_json(const Result& r) {
        std::printf("%s\n", dump(magpie::cli::result_line(r)).c_str());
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
            std::printf("%s\n", dump(Json{{"summary", rows}, {"inputs", done_}, {"unreadable", failed_}, {"empty", empty_}}).c_str());
            return;
        }
        std::vector<std::pair<size_t, uint16_t>> order;
        for (const auto& [id, count] : counts_) order.emplace_back(count, id);
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
        std::printf("\n%7s  %5s  %6s  %s\n", "count", "id", "share", "format");
        for (const auto& [count, id] : order) {
            const magpie::TypeInfo t = magpie::type_info(id);
            std::printf("%7zu  %5u  %5.1f%%  %s\n", count, id, identified ? 100.0 * double(count) / double(identified) : 0.0,
                        t.name.empty() ? "?" : std::string(t.name).c_str());
        }
        std::printf("%7zu  inputs, %zu unreadable, %zu empty\n", done_, failed_, empty_);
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
    bool tty_;
    Clock::time_point start_;
    Clock::time_point last_progress_{};
    bool progress_shown_ = false;
    size_t done_ = 0, failed_ = 0, empty_ = 0;
    std::map<uint16_t, size_t> counts_;
    magpie::cli::Collection collection_;
};

int list_catalogue(const Settings& s) {
    for (const magpie::TypeInfo& t : magpie::all_types()) {
        if (s.json)
            std::printf("%s\n", dump(magpie::render::type_json(t)).c_str());
        else
            std::printf("%u\t%s\t%s\n", t.id, std::string(t.name).c_str(), std::string(t.mime).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "report") return magpie::report::report_main(argc - 1, argv + 1);
    // `magpie serve ...` runs the HTTP service (a file named serve is ./serve).
    if (argc > 1 && std::string_view(argv[1]) == "serve") return magpie::serve::serve_main(argc - 1, argv + 1);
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
    app.add_flag("-s,--special-files", s.inputs.special_files, "read FIFOs and devices instead of reporting them");
    app.add_option("--files-from", s.inputs.files_from, "read paths from FILE, one per line (- for standard input)");
    app.add_flag("-0,--null", s.inputs.null_separated, "paths in --files-from are NUL-separated (find -print0)");
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("-j,--jobs", jobs, "identify on N threads (default: the number of cores)")->check(CLI::Range(1u, 1024u));
    app.add_flag("--no-text-fallback", s.no_text_fallback, "deny the driver's second text-analysis turn (the table's last record still classifies text)");
    app.add_flag("-q,--quiet", s.quiet, "no progress line");
    magpie::cli::add_member_options(app, s.members);
    app.add_flag("--list", s.list, "list every type ID with its name and MIME type");
    app.add_flag("--csv", s.collection.csv, "one CSV record per input under a header row (RFC 4180)");
    app.add_option("--hash", s.hash_values, "also digest each file: md5, sha1, sha256, sha512, blake2b (repeat or comma-separate)")
        ->allow_extra_args(false);
    app.add_flag("--stat", s.stat, "add each file's size and modification time to JSON lines (implied by --hash, --csv, --report)");
    app.add_flag("--warn-extension", s.warn_extension, "mark answers whose type does not list the file's extension");
    app.add_option("--expect", s.collection.expected, "MIME type or type ID the inputs should be (repeatable; exit 3 otherwise)")
        ->allow_extra_args(false);
    app.add_option("--report", s.collection.report_path, "write an HTML report of the scan to FILE at the end");
    app.add_flag("-v,--version", s.version, "the version, signature table and catalogue (with --json, as JSON)");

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
    if (s.version) {
        std::printf("%s\n", s.json ? dump(magpie::render::version_json()).c_str() : magpie::render::version_text().c_str());
        return 0;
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
    s.scan.jobs = jobs;
    s.collection.roots = s.paths;
    s.scan.identify.text_fallback = !s.no_text_fallback;
    s.scan.idle = [] { std::fflush(stdout); };
    const magpie::cli::MemberForms member_forms{s.members.walk, s.json, s.brief, s.mime, s.numeric, s.summary};
    magpie::cli::enable_member_walk(s.scan, s.members, member_forms);
    // Sizes and times cost a stat per file, so plain scans go without.
    if (s.stat || !s.collection.hashes.empty() || s.collection.csv || !s.collection.report_path.empty())
        s.scan.gather = [&s](Result& r, const std::string* data) {
            if (data) magpie::cli::digest_buffer(*data, s.collection.hashes, r.facts);
            else magpie::cli::gather_file_facts(r.input.path, s.collection.hashes, r.facts);
        };

    Reporter report(s);
    magpie::cli::MemberOutput member_output(member_forms);
    std::string list_error;
    bool list_ok = true;
    magpie::cli::scan(
        s.scan,
        [&](const std::function<bool(Input)>& emit) {
            list_ok = magpie::cli::enumerate_inputs(s.paths, s.inputs, emit, list_error);
        },
        [&](Result& r) {
            report(r);
            member_output.print(r);
        });
    const bool report_written = report.finish();
    member_output.finish();
    if (!list_ok) {
        std::fprintf(stderr, "magpie: %s\n", list_error.c_str());
        return 1;
    }
    FIDeInit();
    if (report.any_failed() || !report_written) return 1;
    return report.any_unexpected() ? 3 : 0;
}
