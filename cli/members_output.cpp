/*
 * With -z, walks the members of each input on the threads that identify it, keeps the rendered
 * lines with that input's result and prints them when the result's turn in input order comes.
 * enable_member_walk installs the hook that fills a MemberLines per input. MemberOutput::print
 * later copies the lines to standard output and merges their tally, and finish turns the merged
 * tally into the summary. The per-input buffers let the threads work without sharing a tally or
 * writing to the output.
 */
#include "members_output.h"

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "render.h"

namespace magpie::cli {

// The options are bound by reference, so the settings must outlive the parse. The defaults in the
// help texts are written by hand and must be kept in step with the initial values in
// MemberOptions.
void add_member_options(CLI::App& app, MemberSettings& s) {
    MemberOptions& o = s.options;
    app.add_flag("-z,--members", s.walk, "also identify the members of archives, compressed files, cabinets, "
                                         "compound files and mail, and theirs in turn");
    app.add_option("--depth", o.max_depth, "open containers nested at most N deep (default 8)")
        ->check(CLI::Range(0u, 1000u));
    app.add_option("--max-members", o.max_members, "members per input (default 100000)");
    // With false, KB and KiB both count 1024 bytes, so 4GB and 4GiB both give 4294967296.
    app.add_option("--max-bytes", o.max_bytes, "bytes decompressed per input, e.g. 4GiB (default 4 GiB)")
        ->transform(CLI::AsSizeValue(false));
    app.add_option("--max-ratio", o.max_ratio, "decompressed-to-compressed ratio of one member beyond its first "
                                               "MiB (default 1000)")
        ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
    app.add_option("--memory-cap", o.memory_cap, "members up to this size are identified from memory (default 64MiB)")
        ->transform(CLI::AsSizeValue(false));
    app.add_option("--max-temp-files", o.max_temp_files, "larger members spilled to temporary files open at once "
                                                         "(default 4; 0: none)");
    app.add_option("--temp-dir", o.temp_dir, "where spilled members go (default $TMPDIR or /tmp); they are "
                                             "unlinked at once");
}

namespace {

// Bytes of member lines one input keeps in memory before the rest goes to
// its temporary file.
constexpr size_t kHeldLines = 1 << 20;

// The JSON form wins over the others, and brief drops only the path of a text line. A rest record
// gets the text answer even under the numeric and MIME forms.
std::string member_line(const Member& m, const MemberForms& forms) {
    if (forms.json) return render::dump(render::member_json(m)) + "\n";
    std::string value;
    if (m.record.rest) value = render::member_text_answer(m);
    else if (forms.numeric) value = std::to_string(m.id.id);
    else if (forms.mime)
        value = m.id.outcome == Outcome::kEmpty ? "inode/x-empty" : std::string(render::mime_or_default(m.id));
    else value = render::member_text_answer(m);
    if (forms.brief) return value + "\n";
    return render::member_path(m.record) + ": " + value + "\n";
}

}  // namespace

// A rest record enters neither members nor counts, so the counts add up to members, while the
// statuses add up to members plus rest.
void MemberTally::add(const Member& m) {
    if (m.record.rest) ++rest;
    else {
        ++members;
        ++counts[m.id.id];
    }
    ++statuses[m.record.status];
}

void MemberTally::add(const MemberTally& o) {
    members += o.members;
    rest += o.rest;
    for (const auto& [id, n] : o.counts) counts[id] += n;
    for (const auto& [status, n] : o.statuses) statuses[status] += n;
}

void MemberLines::append(const std::string& line) {
    // The line that would cross the limit opens the file and goes there itself: with 1048500 bytes
    // held, a 100-byte line would make 1048600, over 1048576. Later lines follow it however short
    // they are, because write puts out the held text first.
    if (!spill && held.size() + line.size() > kHeldLines) spill = std::tmpfile();
    if (spill && std::fwrite(line.data(), 1, line.size(), spill) == line.size()) return;
    held += line;  // no temporary file to be had: memory it is
}

// Write errors are not reported here; they stay on the stream, where the scan's result callback
// checks standard output after each print.
void MemberLines::write(std::FILE* out) {
    std::fwrite(held.data(), 1, held.size(), out);
    if (!spill) return;
    // The file is positioned at its end after the appends, and C requires a reposition between
    // writing and reading one stream.
    std::rewind(spill);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, spill)) > 0) std::fwrite(buffer, 1, n, out);
}

void enable_member_walk(ScanOptions& scan, const MemberSettings& settings, const MemberForms& forms) {
    if (!settings.walk) return;
    MemberOptions options = settings.options;
    // Copied now, so the scan's identify settings must be complete before this call. The hook
    // keeps its own copies of options and forms.
    options.identify = scan.identify;
    scan.extend = [options, forms](Result& r) {
        // Standard input was read once and is gone by now; a path is
        // opened again for the walk.
        if (r.input.kind == Input::Kind::kStdin) {
            // Shared by all identifying threads, so the notice appears once per process.
            static std::once_flag said;
            std::call_once(said, [] { std::fprintf(stderr, "magpie: -z: standard input is identified, not walked\n"); });
        }
        // Returning here leaves members null, which print takes as nothing to write.
        if (r.input.kind != Input::Kind::kPath || !r.id.ok() || r.id.outcome == Outcome::kEmpty) return;
        auto lines = std::make_shared<MemberLines>();
        walk_members_path(
            r.input.path, r.id,
            [&](const Member& m) {
                lines->tally.add(m);
                lines->append(member_line(m, forms));
                return true;
            },
            options);
        // Attached only once the walk has returned; if it throws, the lines are dropped and their
        // temporary file is closed.
        r.members = std::move(lines);
    };
}

void MemberOutput::print(const Result& r) {
    if (!r.members) return;
    tally_.add(r.members->tally);
    r.members->write(stdout);
}

// Runs after the last print, when the tally is complete, and before the command's final flush.
void MemberOutput::finish() {
    if (!forms_.walk || !forms_.summary) return;
    if (forms_.json) {
        render::Json rows = render::Json::array();
        for (const auto& [id, count] : tally_.counts) {
            const TypeInfo t = type_info(id);
            // The share is a fraction here and a percentage in the text table: 3 of 8 members give
            // 0.375 and 37.5%.
            rows.push_back({{"id", id}, {"name", std::string(t.name)}, {"count", count},
                            {"share", tally_.members ? double(count) / double(tally_.members) : 0.0}});
        }
        render::Json statuses = render::Json::object();
        for (const auto& [status, count] : tally_.statuses) statuses[std::string(member_status_name(status))] = count;
        std::printf("%s\n", render::dump(render::Json{{"member_summary", rows}, {"members", tally_.members},
                                                      {"member_statuses", statuses}, {"not_walked", tally_.rest}})
                                .c_str());
        return;
    }
    std::vector<std::pair<size_t, uint16_t>> order;
    for (const auto& [id, count] : tally_.counts) order.emplace_back(count, id);
    // The map yields ascending IDs and the sort is stable, so equal counts stay in ID order:
    // counts of 2 for ID 5, 7 for ID 9 and 2 for ID 12 list as 9, 5, 12.
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("\n%7s  %5s  %6s  %s\n", "members", "id", "share", "format");
    for (const auto& [count, id] : order) {
        const TypeInfo t = type_info(id);
        std::printf("%7zu  %5u  %5.1f%%  %s\n", count, id,
                    tally_.members ? 100.0 * double(count) / double(tally_.members) : 0.0,
                    t.name.empty() ? "?" : std::string(t.name).c_str());
    }
    std::printf("%7zu  members", tally_.members);
    // The statuses include those of rest records, so these figures can add up to more than the
    // members printed before them.
    for (const auto& [status, count] : tally_.statuses)
        if (status != MemberStatus::kOk) std::printf(", %zu %s", count, std::string(member_status_name(status)).c_str());
    if (tally_.rest) std::printf(" (%zu containers not walked to their end)", tally_.rest);
    std::printf("\n");
}

}  // namespace magpie::cli
