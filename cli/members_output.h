// The command's member walk (-z): its options, the walk run on the
// identifying threads after each input, and the member lines written right
// after their top-level input's line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include "magpie/members.hpp"
#include "scan.h"

namespace magpie::cli {

struct MemberSettings {
    bool walk = false;
    MemberOptions options;
};

struct MemberForms {
    bool walk = false, json = false, brief = false, mime = false, numeric = false, summary = false;
};

// The tally --summary shows for members.
struct MemberTally {
    size_t members = 0, rest = 0;
    std::map<uint16_t, size_t> counts;
    std::map<MemberStatus, size_t> statuses;
    void add(const Member& m);
    void add(const MemberTally& other);
};

// One input's member lines, rendered on the identifying thread. They wait
// for their turn in input order, so beyond a first stretch in memory they
// go to an unlinked temporary file: a scan of many large archives on many
// threads does not hold all their members at once.
struct MemberLines {
    std::string held;
    std::FILE* spill = nullptr;
    MemberTally tally;
    MemberLines() = default;
    MemberLines(const MemberLines&) = delete;
    MemberLines& operator=(const MemberLines&) = delete;
    ~MemberLines() {
        if (spill) std::fclose(spill);
    }
    void append(const std::string& line);
    // Writes every line to out, in order.
    void write(std::FILE* out);
};

// -z/--members, --depth and the budget options.
void add_member_options(CLI::App& app, MemberSettings& settings);

// With -z, sets the scan's extend hook to walk each input's members and
// render their lines in the given forms.
void enable_member_walk(ScanOptions& scan, const MemberSettings& settings, const MemberForms& forms);

class MemberOutput {
public:
    explicit MemberOutput(const MemberForms& forms) : forms_(forms) {}
    // The members of one input, after its own line.
    void print(const Result& r);
    // With --summary: the members' own table, apart from the inputs'.
    void finish();

private:
    MemberForms forms_;
    MemberTally tally_;
};

}  // namespace magpie::cli
