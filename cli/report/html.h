// The collection report as one self-contained HTML page: inline style, SVG
// charts drawn here, and a few lines of script for sorting and filtering.
// Nothing on the page refers to anything outside it.
#pragma once

#include <string>

#include "aggregate.h"

namespace magpie::report {

struct PageInfo {
    std::string generated;  // ISO 8601 UTC
    render::Json producer;  // version_json() of the magpie writing the page
};

std::string render_html(const Aggregator& data, const PageInfo& page);

}  // namespace magpie::report
