// The numbers behind a collection report, gathered one result at a time.
//
// A report reads results, never the scan itself: the same JSON objects a
// --json run writes, whether they come from the scan that is running or from
// JSON lines of earlier or sharded runs. Everything kept is bounded: counts
// and byte totals per format, family, container, size class and year; file
// lists capped per format and per table, with a count of the rest; the
// largest files as a fixed-size heap. The one thing that grows with the
// input is kept only when several runs are merged: the set of paths seen, as
// 8-byte fingerprints, so that a path reported by two runs counts once. (One
// run names each input once; a path given twice there was two inputs.)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "render.h"

namespace magpie::report {

struct Limits {
    size_t files_per_format = 50;  // paths listed under each format
    size_t table_rows = 1000;      // rows of the unidentified, mismatch and unreadable tables
    size_t largest = 100;          // rows of the largest-files table
};

struct Tally {
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct FileRef {
    std::string path;
    std::optional<uint64_t> size;
    // The columns its table shows after the size: the format; the
    // extension, the format and the extensions it lists; the error.
    std::vector<std::string> details;
};

// A list that keeps its first `cap` entries and counts the rest.
struct CappedList {
    std::vector<FileRef> shown;
    uint64_t more = 0;
    void add(FileRef f, size_t cap);
};

struct FormatRow {
    uint16_t id = 0;
    std::string name, mime, family, container;
    Tally tally;
    CappedList files;
};

// One source of results: a JSON-lines file, or the scan that is running.
struct Run {
    std::string label;      // the file name, or "this scan"
    std::string when;       // ISO 8601 UTC: when the scan ran or the file was written
    std::string root;       // the longest directory common to its paths
    std::vector<std::string> named;  // the paths a live scan was given, which the page shows instead
    render::Json producer;  // the --version --json object, when the run carried one
    uint64_t lines = 0;     // result lines read
    uint64_t kept = 0;      // of those, counted (the rest were paths seen already)
    uint64_t skipped = 0;   // lines that were not results (not JSON, or other objects)
    bool root_set = false;
    unsigned order = 0;  // its place among the runs as they were named
};

struct Totals {
    uint64_t inputs = 0, bytes = 0, identified = 0, unidentified = 0, unreadable = 0, empty = 0;
    uint64_t mismatched = 0, damaged = 0, sized = 0;
};

// The size classes of the file-size chart: each holds sizes below its
// bound (the last, everything else).
struct SizeClass {
    const char* label;
    uint64_t below;
};
const std::vector<SizeClass>& size_classes();

class Aggregator {
public:
    // merging: deduplicate paths, because results of several runs follow.
    explicit Aggregator(Limits limits = {}, bool merging = true);

    // Starts a new run; results added next belong to it.
    Run& begin_run(std::string label, std::string when);
    // Takes one JSON object as a --json line holds it: a result, an error
    // line, or a --version --json line naming the run's producer.
    void add(const render::Json& line);
    // Takes one line of text; lines that are not JSON objects are counted as
    // skipped.
    void add_line(std::string_view text);

    const Totals& totals() const { return totals_; }
    const std::vector<Run>& runs() const { return runs_; }
    const std::unordered_map<uint16_t, FormatRow>& formats() const { return formats_; }
    const std::map<std::string, Tally>& families() const { return families_; }
    const std::map<std::string, Tally>& containers() const { return containers_; }
    const std::vector<uint64_t>& size_histogram() const { return size_histogram_; }
    const std::map<int, uint64_t>& years() const { return years_; }
    const CappedList& unidentified() const { return unidentified_; }
    const CappedList& mismatches() const { return mismatches_; }
    const CappedList& unreadable() const { return unreadable_; }
    // The largest files, largest first.
    std::vector<FileRef> largest() const;
    const Limits& limits() const { return limits_; }

private:
    bool first_sighting(const std::string& path);
    void note_root(Run& run, const std::string& path);
    void add_result(const render::Json& line, const std::string& path);
    void add_error(const render::Json& line, const std::string& path);
    void note_largest(const std::string& path, uint64_t size, const std::string& format);

    Limits limits_;
    bool merging_;
    Totals totals_;
    std::vector<Run> runs_;
    std::unordered_map<uint16_t, FormatRow> formats_;
    std::map<std::string, Tally> families_, containers_;
    std::vector<uint64_t> size_histogram_;
    std::map<int, uint64_t> years_;
    CappedList unidentified_, mismatches_, unreadable_;
    std::vector<FileRef> largest_heap_;  // a min-heap on size
    // Open addressing over path fingerprints; 0 marks a free slot.
    std::vector<uint64_t> seen_;
    size_t seen_count_ = 0;
};

}  // namespace magpie::report
