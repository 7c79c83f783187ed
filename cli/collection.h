// What the command does with results beside printing them: CSV rows,
// the --expect check, and the report gathered while the scan runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "csv_output.h"
#include "render.h"
#include "report/aggregate.h"
#include "scan.h"

namespace magpie::cli {

struct CollectionOptions {
    bool csv = false;
    std::vector<std::string> hashes;    // algorithms, as parse_hash_algorithms gives them
    std::vector<std::string> expected;  // --expect values: type IDs or MIME types
    std::string report_path;            // --report: write a page here at the end
    std::vector<std::string> roots;  // the paths the scan was given, as the report names them
};

// The object of the result's --json line: the identification, then size,
// time and digests.
render::Json result_line(const Result& r);

// Whether the identification is one of the declared ones (a type ID, or a
// MIME type compared without regard to case).
bool matches_expected(const Identification& id, const std::vector<std::string>& expected);

class Collection {
public:
    explicit Collection(CollectionOptions options);
    // Writes what comes before the first result (the CSV header).
    void begin();
    void take(const Result& r);
    // Writes the report, when one was asked for. False with the reason.
    bool finish(std::string& error);
    bool any_unexpected() const { return unexpected_ != 0; }

private:
    CollectionOptions options_;
    CsvWriter csv_;
    std::unique_ptr<report::Aggregator> report_;
    uint64_t report_device_ = 0, report_inode_ = 0;  // of an existing file at report_path
    bool report_is_input_ = false;
    size_t unexpected_ = 0;
};

}  // namespace magpie::cli
