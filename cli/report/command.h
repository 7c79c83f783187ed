// `magpie report`: a collection report from the JSON lines of one or more
// runs, and the writing of a report page wherever one is made.
#pragma once

#include <string>

namespace magpie::report {

// `magpie report [-o FILE] RESULTS.jsonl...` with argv[0] being "report".
int report_main(int argc, char** argv);

// Writes the page through a temporary file beside it, renamed into place, so
// a reader never sees half a report ("-" writes standard output). False with
// the reason in error.
bool write_page(const std::string& path, const std::string& page, std::string& error);

}  // namespace magpie::report
