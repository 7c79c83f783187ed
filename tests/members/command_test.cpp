// The command's -z: member lines right after their input, the text
// separator, the JSON fields, the order across threads, --summary, the
// budget options, and the C entry point behind other callers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "magpie/members.h"
#include "members/member_fixtures.h"
#include "support/cli_run.h"
#include "support/zip_writer.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

// The s suffix keeps the bytes after the first NUL: the string is 14 bytes long, while a plain
// literal would end after the 7 bytes "GIF89a\x01".
const std::string kGif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;"s;
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"s;

// inner.zip (a GIF) inside outer.zip with a PDF beside it.
std::string nested_zip() {
    // The order of the add calls matters to the tests, which index output lines and callback
    // records by position: docs/a.pdf, then inner.zip, then dot.gif from inside it.
    const std::string inner = ZipWriter().add("dot.gif", kGif).bytes();
    return ZipWriter().add("docs/a.pdf", kPdf).add("inner.zip", inner, ZipWriter::kStored).bytes();
}

TEST(MembersCommand, TextLinesJoinParentsWithTheSeparator) {
    Scratch s("cli-text");
    s.write("outer.zip", nested_zip());
    const std::string outer = s.path("outer.zip");
    const CliRun r = magpie("-z " + quote(outer));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = r.lines();
    // One line for the input and three for members. The walk goes depth first, so dot.gif follows
    // the archive that holds it.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], outer + ": ZIP archive");
    EXPECT_TRUE(lines[1].starts_with(outer + "//docs/a.pdf: ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(outer + "//inner.zip: ZIP archive")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with(outer + "//inner.zip//dot.gif: ")) << lines[3];
    // Without -z nothing changes.
    EXPECT_EQ(magpie(quote(outer)).lines().size(), 1u);
    // The separator is the only "//" of a member's line.
    s.write("odd.zip", ZipWriter().add("odd//name.gif", kGif).bytes());
    // The stored name itself holds "//". Its second slash comes out as a backslash and 057, the
    // octal code of '/', so splitting a line at "//" still yields the input and one member name.
    const std::vector<std::string> odd = magpie("-z " + quote(s.path("odd.zip"))).lines();
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_TRUE(odd[1].starts_with(s.path("odd.zip") + "//odd/\\057name.gif: ")) << odd[1];
    // A member's path fed back as a path is refused, never another file.
    const CliRun back = magpie("--files-from -", outer + "//inner.zip\n");
    // An input that can't be opened gives status 1; a bad option value gives 2, as the budget test
    // checks.
    EXPECT_EQ(back.status, 1);
    EXPECT_NE(back.err.find("Not a directory"), std::string::npos) << back.err;
}

TEST(MembersCommand, JsonMemberLinesCarryTheChain) {
    Scratch s("cli-json");
    s.write("outer.zip", nested_zip());
    const std::string outer = s.path("outer.zip");
    const CliRun r = magpie("-z --json " + quote(outer));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    for (const std::string& l : r.lines()) lines.push_back(nlohmann::json::parse(l));  // every line valid JSON
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["path"], outer);
    EXPECT_FALSE(lines[0].contains("parent"));
    const nlohmann::json& gif = lines[3];
    // The parents form an array, outermost first, so no separator or escaping is involved; its two
    // entries match the depth of 2. The parentheses keep the macro from splitting its argument at
    // the comma inside the braces.
    EXPECT_EQ(gif["parent"], (nlohmann::json{outer, "inner.zip"}));
    EXPECT_EQ(gif["member"], "dot.gif");
    EXPECT_EQ(gif["depth"], 2);
    EXPECT_EQ(gif["size"], kGif.size());
    EXPECT_EQ(gif["family"], "gif");
    EXPECT_FALSE(gif.contains("path"));
    EXPECT_FALSE(gif.contains("member_status"));  // only when not "ok"
}

TEST(MembersCommand, ThreadsKeepMembersRightAfterTheirInput) {
    Scratch s("cli-jobs");
    std::string args;
    for (int i = 0; i < 12; ++i) {
        ZipWriter z;
        // Input i gets i % 4 + 1 members, so neighbouring inputs differ in length and a member
        // printed under the wrong input changes the output.
        for (int k = 0; k <= i % 4; ++k) z.add("m" + std::to_string(k) + ".gif", kGif);
        const std::string name = "in" + std::string(1, static_cast<char>('a' + i)) + ".zip";
        s.write(name, z.bytes());
        args += " " + quote(s.path(name));
    }
    const CliRun serial = magpie("-z -j1" + args);
    const CliRun parallel = magpie("-z -j8" + args);
    ASSERT_EQ(serial.status, 0);
    // The whole text is compared, so both the order of the inputs and the place of each member
    // must match the single-threaded run.
    EXPECT_EQ(parallel.out, serial.out);
    // 12 input lines plus three rounds of 1 + 2 + 3 + 4 members: 42 lines.
    EXPECT_EQ(serial.lines().size(), 12u + 3 * (1 + 2 + 3 + 4));
}

TEST(MembersCommand, SummaryCountsMembersApart) {
    Scratch s("cli-summary");
    s.write("outer.zip", nested_zip());
    const CliRun r = magpie("-z --summary --json " + quote(s.path("outer.zip")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = r.lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 2u);
    // The totals come last, inputs on the line before members. The outer archive counts only as an
    // input, which leaves three members of three types.
    const auto inputs = nlohmann::json::parse(lines[lines.size() - 2]);
    const auto members = nlohmann::json::parse(lines.back());
    EXPECT_EQ(inputs["inputs"], 1);
    EXPECT_EQ(members["members"], 3);
    EXPECT_EQ(members["member_summary"].size(), 3u);  // ZIP, PDF, GIF
    const CliRun text = magpie("-z --summary " + quote(s.path("outer.zip")));
    EXPECT_NE(text.out.find("      3  members"), std::string::npos) << text.out;
}

TEST(MembersCommand, BudgetOptionsGiveStatusesNotFailures) {
    Scratch s("cli-budgets");
    s.write("outer.zip", nested_zip());
    const std::string outer = quote(s.path("outer.zip"));
    // Depth 1: the inner archive is listed, not opened.
    const CliRun shallow = magpie("-z --depth 1 " + outer);
    ASSERT_EQ(shallow.status, 0);
    // The outer archive, the PDF and inner.zip; dot.gif would be at depth 2 and has no line.
    ASSERT_EQ(shallow.lines().size(), 3u) << shallow.out;
    EXPECT_NE(shallow.lines()[2].find("[depth-limit]"), std::string::npos) << shallow.out;
    // One member allowed: the rest of the input is reported as not walked.
    const CliRun few = magpie("-z --json --max-members 1 " + outer);
    ASSERT_EQ(few.status, 0);
    const std::vector<std::string> lines = few.lines();
    // The input, the one member allowed (the PDF), and a closing line for what was left.
    ASSERT_EQ(lines.size(), 3u) << few.out;
    const auto rest = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(rest["rest"], true);
    // The key is present with a null value, since this line stands for no single member.
    EXPECT_EQ(rest["member"], nullptr);
    EXPECT_EQ(rest["member_status"], "member-limit");
    // Sizes take units.
    EXPECT_EQ(magpie("-z --memory-cap 1KiB --max-bytes 10MB " + outer).status, 0);
    // A negative depth is rejected as a usage error, unlike a limit reached during a walk, which
    // leaves the status at 0.
    EXPECT_EQ(magpie("-z --depth -1 " + outer).status, 2);
}

// What the callback gathers over one walk. The vectors grow by one entry per member, except
// parents_of_last, which is overwritten each time. A negative stop_after never stops the walk.
struct Seen {
    std::vector<std::string> names, parents_of_last;
    std::vector<std::string> statuses;
    std::vector<uint16_t> ids;
    int stop_after = -1;
};

// The user pointer must point to a Seen. Strings are copied out of the record, so the checks after
// the walk don't depend on its lifetime. A nonzero return ends the walk: with stop_after at 1, the
// first call already returns 1.
int on_member(const MAGPIE_MEMBER* m, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    seen.names.push_back(m->name);
    seen.statuses.push_back(m->status_name);
    seen.ids.push_back(m->type_id);
    seen.parents_of_last.assign(m->parents, m->parents + m->parent_count);
    return seen.stop_after >= 0 && static_cast<int>(seen.names.size()) >= seen.stop_after;
}

TEST(MembersCommand, CEntryPoint) {
    const std::string zip = nested_zip();
    // The spec points into zip, which must outlive the walks. The name given here becomes the
    // first entry of each parent chain.
    IOMEMSPEC spec{zip.data(), zip.size(), "outer.zip"};
    Seen seen;
    uint16_t outer = 0;
    // Null limits are accepted, and this walk still reaches depth 2. The last argument receives
    // the type of the input itself, which is not passed to the callback.
    EXPECT_EQ(magpie_walk_members(IOTYPE_MEMORY, &spec, nullptr, on_member, &seen, &outer), FISTATUS_OK);
    EXPECT_EQ(type_info(outer).family, "zip");
    EXPECT_EQ(seen.names, (std::vector<std::string>{"docs/a.pdf", "inner.zip", "dot.gif"}));
    EXPECT_EQ(seen.parents_of_last, (std::vector<std::string>{"outer.zip", "inner.zip"}));
    EXPECT_EQ(type_info(seen.ids[2]).family, "gif");

    MAGPIE_MEMBER_LIMITS limits;
    // Fills in the defaults, so that a caller can change one field and keep the rest.
    magpie_member_limits_init(&limits);
    EXPECT_EQ(limits.max_depth, 8u);
    EXPECT_EQ(limits.max_members, 100000u);
    // 4 GiB; the shift is done in 64 bits because the result does not fit in an int.
    EXPECT_EQ(limits.max_bytes, uint64_t{4} << 30);
    limits.max_depth = 1;
    Seen shallow;
    magpie_walk_members(IOTYPE_MEMORY, &spec, &limits, on_member, &shallow, nullptr);
    // The archive at the limit is still reported, with its status, and its contents bring no
    // further call.
    EXPECT_EQ(shallow.statuses, (std::vector<std::string>{"ok", "depth-limit"}));
    Seen stopped;
    stopped.stop_after = 1;
    magpie_walk_members(IOTYPE_MEMORY, &spec, nullptr, on_member, &stopped, nullptr);
    EXPECT_EQ(stopped.names.size(), 1u);
    // A missing file and a null path both come back as a failure status.
    EXPECT_EQ(magpie_walk_members(IOTYPE_PATH, "/no/such/file", nullptr, on_member, &seen, nullptr), FISTATUS_FAILED);
    EXPECT_EQ(magpie_walk_members(IOTYPE_PATH, nullptr, nullptr, on_member, &seen, nullptr), FISTATUS_FAILED);
}

}  // namespace
}  // namespace magpie::test
