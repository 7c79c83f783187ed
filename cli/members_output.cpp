#include "members_output.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "render.h"

namespace magpie::cli {

void add_member_options(CLI::App& app, MemberSettings& s) {
    MemberOptions& o = s.options;
    app.add_flag("-z,--members", s.walk, "also identify the members of archives, compressed files, cabinets, "
                                         "compound files and mail, and theirs in turn");
    app.add_option("--depth", o.max_depth, "open containers nested at most N deep (default 8)")
        ->check(CLI::Range(0u, 1000u));
    app.add_option("--max-members", o.max_members, "members per input (default 100000)");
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

void enable_member_walk(ScanOptions& scan, const MemberSettings& settings) {
    if (!settings.walk) return;
    MemberOptions options = settings.options;
    options.identify = scan.identify;
    scan.extend = [options](Result& r) {
        // Standard input was read into memory and is gone by now; a path is
        // opened again for the walk.
        if (r.input.kind != Input::Kind::kPath || !r.id.ok() || r.id.outcome == Outcome::kEmpty) return;
        walk_members_path(
            r.input.path, r.id,
            [&r](const Member& m) {
                r.members.push_back(m);
                return true;
            },
            options);
    };
}

void MemberOutput::print(const Result& r) {
    for (const Member& m : r.members) {
        if (m.record.rest) ++rest_;
        else {
            ++members_;
            ++counts_[m.id.id];
        }
        ++statuses_[m.record.status];
        if (forms_.json) std::printf("%s\n", render::dump(render::member_json(m)).c_str());
        else print_text(m);
    }
}

void MemberOutput::print_text(const Member& m) {
    std::string value;
    if (m.record.rest) value = render::member_text_answer(m);
    else if (forms_.numeric) value = std::to_string(m.id.id);
    else if (forms_.mime)
        value = m.id.outcome == Outcome::kEmpty ? "inode/x-empty" : std::string(render::mime_or_default(m.id));
    else value = render::member_text_answer(m);
    if (forms_.brief) std::printf("%s\n", value.c_str());
    else std::printf("%s: %s\n", render::member_path(m.record).c_str(), value.c_str());
}

void MemberOutput::finish() {
    if (!forms_.walk || !forms_.summary) return;
    if (forms_.json) {
        render::Json rows = render::Json::array();
        for (const auto& [id, count] : counts_) {
            const TypeInfo t = type_info(id);
            rows.push_back({{"id", id}, {"name", std::string(t.name)}, {"count", count},
                            {"share", members_ ? double(count) / double(members_) : 0.0}});
        }
        render::Json statuses = render::Json::object();
        for (const auto& [status, count] : statuses_) statuses[std::string(member_status_name(status))] = count;
        std::printf("%s\n", render::dump(render::Json{{"member_summary", rows}, {"members", members_},
                                                      {"member_statuses", statuses}, {"not_walked", rest_}})
                                .c_str());
        return;
    }
    std::vector<std::pair<size_t, uint16_t>> order;
    for (const auto& [id, count] : counts_) order.emplace_back(count, id);
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("\n%7s  %5s  %6s  %s\n", "members", "id", "share", "format");
    for (const auto& [count, id] : order) {
        const TypeInfo t = type_info(id);
        std::printf("%7zu  %5u  %5.1f%%  %s\n", count, id, members_ ? 100.0 * double(count) / double(members_) : 0.0,
                    t.name.empty() ? "?" : std::string(t.name).c_str());
    }
    std::printf("%7zu  members", members_);
    for (const auto& [status, count] : statuses_)
        if (status != MemberStatus::kOk) std::printf(", %zu %s", count, std::string(member_status_name(status)).c_str());
    if (rest_) std::printf(" (%zu containers not walked to their end)", rest_);
    std::printf("\n");
}

}  // namespace magpie::cli
