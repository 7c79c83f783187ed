// The command's member walk (-z): its options, the walk run on the
// identifying threads after each input, and the member lines written right
// after their top-level input's line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <map>

#include "magpie/members.hpp"
#include "scan.h"

namespace magpie::cli {

struct MemberSettings {
    bool walk = false;
    MemberOptions options;
};

// -z/--members, --depth and the budget options.
void add_member_options(CLI::App& app, MemberSettings& settings);

// With -z, sets the scan's extend hook to walk each input's members.
void enable_member_walk(ScanOptions& scan, const MemberSettings& settings);

struct MemberForms {
    bool walk = false, json = false, brief = false, mime = false, numeric = false, summary = false;
};

class MemberOutput {
public:
    explicit MemberOutput(const MemberForms& forms) : forms_(forms) {}
    // The members of one input, after its own line.
    void print(const Result& r);
    // With --summary: the members' own table, apart from the inputs'.
    void finish();

private:
    void print_text(const Member& m);
    MemberForms forms_;
    size_t members_ = 0, rest_ = 0, unidentified_ = 0;
    std::map<uint16_t, size_t> counts_;
    std::map<MemberStatus, size_t> statuses_;
};

}  // namespace magpie::cli
