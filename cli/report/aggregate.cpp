/*
 * Adds up result lines into the totals, tables and charts of a report. add_line parses text and
 * hands objects to add, which sorts them into producer lines, results, errors and skipped lines,
 * always charging the last run begun. When runs are merged, a path already seen is dropped before
 * it reaches any total, so the first sighting wins and the caller chooses the winner by the order
 * in which it feeds the runs. add_result and add_error then update the shared counters and the
 * capped lists.
 */
#include "aggregate.h"

#include <algorithm>

namespace magpie::report {
namespace {

uint64_t fingerprint(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // FNV leaves the low bits poorly mixed; the table indexes by them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // Zero marks a free slot in seen_, so a hash that comes out as 0 is stored as 1.
    return h ? h : 1;
}

// Checks the type before the conversion, which would throw on a mismatch. The lines may come from
// files, so a missing or oddly typed field reads as empty.
std::string string_member(const render::Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parser stores whole numbers from 0 up as unsigned, so a negative or fractional value in a
// line reads as absent.
std::optional<uint64_t> unsigned_member(const render::Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

bool true_member(const render::Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// "2026-12-24T22:30:13Z" → 2026.
std::optional<int> year_of(const std::string& iso) {
    if (iso.size() < 4) return std::nullopt;
    int y = 0;
    for (int i = 0; i < 4; ++i) {
        if (iso[i] < '0' || iso[i] > '9') return std::nullopt;
        y = y * 10 + (iso[i] - '0');
    }
    return y;
}

std::string extension_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory, so "a.b/c" has no extension. "x.tar.gz"
    // gives "gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

void add_to(Tally& t, uint64_t bytes) {
    ++t.count;
    t.bytes += bytes;
}

// True when a is the larger one. The standard heap functions put the greatest element in front, so
// this reversed order puts the smallest file there.
bool smaller(const FileRef& a, const FileRef& b) { return a.size.value_or(0) > b.size.value_or(0); }

}  // namespace

const std::vector<SizeClass>& size_classes() {
    // The bounds must ascend, because add_result takes the first class whose bound lies above the
    // size: 1024 bytes is not below 1 KiB and lands in the next class.
    static const std::vector<SizeClass> classes = {
        {"empty", 1},
        {"< 1 KiB", 1ull << 10},
        {"1–16 KiB", 16ull << 10},
        {"16–256 KiB", 256ull << 10},
        {"256 KiB–4 MiB", 4ull << 20},
        {"4–64 MiB", 64ull << 20},
        {"64 MiB–1 GiB", 1ull << 30},
        {"≥ 1 GiB", UINT64_MAX},
    };
    return classes;
}

void CappedList::add(FileRef f, size_t cap) {
    if (shown.size() < cap)
        shown.push_back(std::move(f));
    else
        ++more;
}

Aggregator::Aggregator(Limits limits, bool merging)
    : limits_(limits), merging_(merging), size_histogram_(size_classes().size(), 0) {}

Run& Aggregator::begin_run(std::string label, std::string when) {
    Run r;
    r.label = std::move(label);
    r.when = std::move(when);
    runs_.push_back(std::move(r));
    // The reference points into a vector and is good only until the next run is begun.
    return runs_.back();
}

void Aggregator::add_line(std::string_view text) {
    if (runs_.empty()) begin_run("results", {});
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return;
    // With exceptions turned off, malformed text comes back as a discarded value, so one bad line
    // does not end the report.
    const render::Json j = render::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        ++runs_.back().skipped;
        return;
    }
    add(j);
}

void Aggregator::add(const render::Json& line) {
    if (runs_.empty()) begin_run("results", {});
    Run& run = runs_.back();
    if (line.contains("magpie") && line.contains("signatures") && !line.contains("id")) {
        run.producer = line;
        return;
    }
    const bool result = line.contains("id") && line.contains("status");
    const bool error = !result && line.contains("error");
    if (!result && !error) {
        ++run.skipped;
        return;
    }
    // Counted before duplicates are dropped, so lines minus kept is the number of paths already
    // seen. The root takes in duplicates too, for the same reason: it describes the run as it was
    // read.
    ++run.lines;
    // Standard input has no path; each such line stands for itself.
    const auto path_member = line.find("path");
    const bool has_path = path_member != line.end() && path_member->is_string();
    const std::string path = has_path ? path_member->get<std::string>() : std::string();
    note_root(run, path);
    if (merging_ && has_path && !first_sighting(path)) return;
    ++run.kept;
    ++totals_.inputs;
    if (result)
        add_result(line, path);
    else
        add_error(line, path);
}

bool Aggregator::first_sighting(const std::string& path) {
    // Grows the table before it would pass three quarters full, so a probe always meets a free
    // slot and ends. The size starts at 1024 and doubles, and as a power of two it lets the mask
    // stand in for a modulo. With 768 paths stored, the next call grows it to 2048.
    if ((seen_count_ + 1) * 4 > seen_.size() * 3) {
        std::vector<uint64_t> old = std::move(seen_);
        seen_.assign(std::max<size_t>(1024, old.size() * 2), 0);
        for (uint64_t h : old)
            if (h) {
                // Slots depend on the table size, so each stored fingerprint is placed anew. They
                // are distinct already and need no comparison.
                size_t i = h & (seen_.size() - 1);
                while (seen_[i]) i = (i + 1) & (seen_.size() - 1);
                seen_[i] = h;
            }
    }
    const uint64_t h = fingerprint(path);
    size_t i = h & (seen_.size() - 1);
    while (seen_[i]) {
        if (seen_[i] == h) return false;
        i = (i + 1) & (seen_.size() - 1);
    }
    seen_[i] = h;
    ++seen_count_;
    return true;
}

void Aggregator::note_root(Run& run, const std::string& path) {
    if (path.empty()) return;
    if (!run.root_set) {
        // Keeps the trailing slash. A path without one gives an empty root, since npos + 1 is 0.
        run.root = path.substr(0, path.find_last_of('/') + 1);
        run.root_set = true;
        return;
    }
    size_t n = 0;
    while (n < run.root.size() && n < path.size() && run.root[n] == path[n]) ++n;
    // Cuts back to the last slash inside the common part. With root /a/b/ and path /a/bc/x, four
    // characters agree and the search from index 3 finds the slash at 2, leaving /a/.
    if (n < run.root.size()) run.root = run.root.substr(0, run.root.find_last_of('/', n ? n - 1 : 0) + 1);
    // With nothing in common, the search above still looks at index 0 and would keep a leading
    // slash that the new path does not have.
    if (n == 0) run.root.clear();
}

void Aggregator::add_result(const render::Json& line, const std::string& path) {
    const uint64_t raw_id = unsigned_member(line, "id").value_or(kUnidentified);
    // An id too large for 16 bits is treated as unidentified, since truncating it would name some
    // other format.
    const uint16_t id = raw_id > 0xFFFF ? kUnidentified : static_cast<uint16_t>(raw_id);
    const uint64_t status = unsigned_member(line, "status").value_or(0);
    const std::optional<uint64_t> size = unsigned_member(line, "size");
    const uint64_t bytes = size.value_or(0);
    const std::string name = string_member(line, "name");
    totals_.bytes += bytes;
    if (size) {
        ++totals_.sized;
        size_t c = 0;
        while (bytes >= size_classes()[c].below && c + 1 < size_classes().size()) ++c;
        ++size_histogram_[c];
    }
    if (const auto year = year_of(string_member(line, "mtime"))) ++years_[*year];
    if (true_member(line, "damaged")) ++totals_.damaged;
    if (true_member(line, "extension_mismatch")) {
        ++totals_.mismatched;
        mismatches_.add({path, size, {extension_of(path), name, std::string(type_info(id).extensions)}},
                        limits_.table_rows);
    }
    // Empty inputs stop here: they count in the sizes, years and mismatches above, but get no
    // format, family or container row.
    if (status == FISTATUS_EMPTY) {
        ++totals_.empty;
        return;
    }
    if (id == kUnidentified) {
        ++totals_.unidentified;
        unidentified_.add({path, size, {}}, limits_.table_rows);
    } else {
        ++totals_.identified;
    }
    FormatRow& row = formats_[id];
    // A count of zero means the row was just created, so the first result of a format supplies its
    // texts. Unidentified results share one row in the same way.
    if (row.tally.count == 0) {
        row.id = id;
        row.name = name;
        row.mime = string_member(line, "mime");
        row.family = string_member(line, "family");
        row.container = string_member(line, "container");
    }
    add_to(row.tally, bytes);
    row.files.add({path, size, {}}, limits_.files_per_format);
    add_to(families_[row.family.empty() ? "(none)" : row.family], bytes);
    add_to(containers_[row.container.empty() ? "(none)" : row.container], bytes);
    if (size) note_largest(path, bytes, name);
}

void Aggregator::add_error(const render::Json& line, const std::string& path) {
    ++totals_.unreadable;
    unreadable_.add({path, std::nullopt, {string_member(line, "error")}}, limits_.table_rows);
}

void Aggregator::note_largest(const std::string& path, uint64_t size, const std::string& format) {
    // With a limit of 0 the heap is empty yet full, and reading its front below would be
    // undefined.
    if (limits_.largest == 0) return;
    if (largest_heap_.size() == limits_.largest) {
        // The front is the smallest file kept, so anything no larger cannot enter, and on a tie
        // the earlier file stays. With a limit of 2 and sizes 10 and 30, a file of 20 pushes out
        // the 10.
        if (size <= largest_heap_.front().size.value_or(0)) return;
        std::pop_heap(largest_heap_.begin(), largest_heap_.end(), smaller);
        largest_heap_.pop_back();
    }
    largest_heap_.push_back({path, size, {format}});
    std::push_heap(largest_heap_.begin(), largest_heap_.end(), smaller);
}

std::vector<FileRef> Aggregator::largest() const {
    // Sorts a copy, because the heap orders only its front and must stay a heap for later results.
    std::vector<FileRef> out = largest_heap_;
    std::sort(out.begin(), out.end(), [](const FileRef& a, const FileRef& b) { return a.size > b.size; });
    return out;
}

}  // namespace magpie::report
