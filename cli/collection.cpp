/*
 * Takes identification results one at a time and passes each on as a CSV row on stdout, as a line
 * added to an HTML report, or both, while counting those that don't match the expected types. The
 * constructor opens the report's run, begin() prints the CSV header, take() handles each result,
 * and finish() writes the page once all are in. CSV rows go out as they come, but the report
 * exists only in memory until finish().
 */
#include "collection.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "report/command.h"
#include "report/html.h"

namespace magpie::cli {
namespace {

// MIME types are ASCII and compare without regard to case.
bool mime_matches(const std::string& declared, std::string_view mime) {
    // A string_view need not end in a null, so the sizes are compared first and then bound the
    // comparison.
    return declared.size() == mime.size() && ::strncasecmp(declared.data(), mime.data(), mime.size()) == 0;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

render::Json result_line(const Result& r) {
    if (!r.id.ok()) return render::error_json(r.input.path, r.id.error);
    render::Json j = render::result_json(r.input.path, r.id, r.explained ? &r.why : nullptr);
    render::add_file_facts(j, r.facts);
    return j;
}

bool matches_expected(const Identification& id, const std::vector<std::string>& expected) {
    for (const std::string& e : expected) {
        // An all-digit entry is compared as a type ID, anything else as a MIME type. Five digits
        // hold any 16-bit ID, up to 65535, and the limit keeps std::stoul from throwing on a long
        // run of digits.
        if (all_digits(e) ? e.size() <= 5 && std::stoul(e) == id.id
                          : mime_matches(e, render::mime_or_default(id)))
            return true;
    }
    return false;
}

Collection::Collection(CollectionOptions options) : options_(std::move(options)), csv_(options_.hashes) {
    if (!options_.report_path.empty()) {
        report_ = std::make_unique<report::Aggregator>(report::Limits{}, false);
        report_->begin_run("this scan", render::iso8601_utc(static_cast<int64_t>(std::time(nullptr)))).named =
            options_.roots;
        report_->add(render::version_json());
        struct stat st {};
        // Remembers which file an existing report is, so take() can recognise it among the inputs
        // even under another path.
        if (::stat(options_.report_path.c_str(), &st) == 0) {
            report_device_ = static_cast<uint64_t>(st.st_dev);
            report_inode_ = static_cast<uint64_t>(st.st_ino);
        }
    }
}

void Collection::begin() {
    if (options_.csv) std::fputs(csv_.header().c_str(), stdout);
}

void Collection::take(const Result& r) {
    // Checked before the early return below, so mismatches count even with no CSV or report.
    // Failed identifications aren't counted here.
    if (!options_.expected.empty() && r.id.ok() && !matches_expected(r.id, options_.expected)) {
        ++unexpected_;
        std::fprintf(stderr, "magpie: %s: is %s (%s), not what was expected\n", render::printable(r.input.path).c_str(),
                     render::display_name(r.id).c_str(), std::string(render::mime_or_default(r.id)).c_str());
    }
    // Inode numbers are unique only within one device, so both must match.
    if (report_inode_ && r.facts.inode == report_inode_ && r.facts.device == report_device_) report_is_input_ = true;
    if (!options_.csv && !report_) return;
    const render::Json line = result_line(r);
    if (options_.csv) std::fputs(csv_.row(line).c_str(), stdout);
    if (report_) report_->add(line);
}

bool Collection::finish(std::string& error) {
    if (!report_) return true;
    // Writing now would destroy a file that was just scanned, so the report is refused with an
    // error instead.
    if (report_is_input_) {
        error = options_.report_path + ": is one of the inputs; not overwriting it";
        return false;
    }
    const report::PageInfo page{render::iso8601_utc(static_cast<int64_t>(std::time(nullptr))), render::version_json()};
    return report::write_page(options_.report_path, report::render_html(*report_, page), error);
}

}  // namespace magpie::cli
