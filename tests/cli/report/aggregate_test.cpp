// Aggregation of results for the collection report: tallies, caps,
// deduplication across runs, and lines that are not results.
#include "report/aggregate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using magpie::report::Aggregator;
using magpie::report::Limits;

// Builds one result line by plain concatenation: the path goes in unescaped, so it must hold no
// quote or backslash, and extra lands just before the closing brace, so it must start with a
// comma. The name and family follow from the ID: 1503 gives "T1503" and "f1". The time is fixed,
// so lines built here fall in the year 2019.
std::string result(const std::string& path, int id, uint64_t size, const char* extra = "") {
    return "{\"path\":\"" + path + "\",\"id\":" + std::to_string(id) + ",\"name\":\"T" + std::to_string(id) +
           "\",\"mime\":\"x/y\",\"status\":0,\"family\":\"f" + std::to_string(id % 2) +
           "\",\"container\":\"none\",\"size\":" + std::to_string(size) + ",\"mtime\":\"2019-05-01T00:00:00Z\"" +
           extra + "}";
}

TEST(ReportAggregate, CountsEachKindOfResult) {
    Aggregator a;
    a.begin_run("one", "");
    a.add_line(result("/c/a.gif", 1503, 100));
    a.add_line(result("/c/b.gif", 1503, 2000, ",\"extension_mismatch\":true,\"damaged\":true"));
    a.add_line(result("/c/x.bin", 1999, 5));
    a.add_line(R"({"path":"/c/e","id":1999,"name":"empty","status":10,"size":0})");
    a.add_line(R"({"path":"/c/gone","error":"Permission denied"})");
    a.add_line("not json at all");
    a.add_line(R"({"summary":[]})");
    a.add_line("");
    const auto& t = a.totals();
    // Three built lines, the empty file and the unreadable one make five; the text line, the
    // summary object and the blank line are not inputs.
    EXPECT_EQ(t.inputs, 5u);
    EXPECT_EQ(t.identified, 2u);
    EXPECT_EQ(t.unidentified, 1u);
    EXPECT_EQ(t.empty, 1u);
    EXPECT_EQ(t.unreadable, 1u);
    EXPECT_EQ(t.mismatched, 1u);
    EXPECT_EQ(t.damaged, 1u);
    // 100 + 2000 + 5 + 0; the unreadable line brings no size. Format 1503 alone holds 100 + 2000 =
    // 2100.
    EXPECT_EQ(t.bytes, 2105u);
    EXPECT_EQ(a.runs()[0].skipped, 2u) << "the text line and the summary object; blank lines are nothing";
    EXPECT_EQ(a.formats().at(1503).tally.count, 2u);
    EXPECT_EQ(a.formats().at(1503).tally.bytes, 2100u);
    EXPECT_EQ(a.unreadable().shown.at(0).details, std::vector<std::string>{"Permission denied"});
    EXPECT_EQ(a.mismatches().shown.at(0).path, "/c/b.gif");
    EXPECT_EQ(a.mismatches().shown.at(0).details, (std::vector<std::string>{"gif", "T1503", "gif"}));
    EXPECT_EQ(a.years().at(2019), 3u) << "the empty file's line has no time";
    // The folder shared by all five paths, the unreadable one included.
    EXPECT_EQ(a.runs()[0].root, "/c/");
    // Size classes: 0 is "empty", 5 and 100 below 1 KiB, 2000 in 1–16 KiB.
    EXPECT_EQ(a.size_histogram()[0], 1u);
    EXPECT_EQ(a.size_histogram()[1], 2u);
    EXPECT_EQ(a.size_histogram()[2], 1u);
}

TEST(ReportAggregate, ListsAreCappedWithACountOfTheRest) {
    Limits limits;
    limits.files_per_format = 3;
    limits.table_rows = 2;
    limits.largest = 4;
    Aggregator a(limits);
    // IDs and sizes are chosen together: f0 to f6 are seven files of 1503, f7 to f9 three of 1999,
    // with sizes from 0 to 90. No run is begun first, and the lines still count.
    for (int i = 0; i < 10; ++i) a.add_line(result("/d/f" + std::to_string(i), i < 7 ? 1503 : 1999, uint64_t(i) * 10));
    const auto& gif = a.formats().at(1503);
    EXPECT_EQ(gif.files.shown.size(), 3u);
    // Shown and more add up to the whole: 3 + 4 = 7 here, and 2 + 1 = 3 for the unidentified
    // files.
    EXPECT_EQ(gif.files.more, 4u);
    EXPECT_EQ(a.unidentified().shown.size(), 2u);
    EXPECT_EQ(a.unidentified().more, 1u);
    const auto largest = a.largest();
    ASSERT_EQ(largest.size(), 4u);
    // Largest first and across formats: sizes 90, 80, 70 and 60, so f9 to f7 are of 1999 and f6 is
    // of 1503.
    EXPECT_EQ(largest[0].path, "/d/f9");
    EXPECT_EQ(largest[3].path, "/d/f6");
}

TEST(ReportAggregate, APathSeenInAnEarlierRunCountsOnce) {
    Aggregator a;
    a.begin_run("later", "");
    a.add_line(R"({"magpie":"9.9.9","signatures":{"records":1,"bytes":4,"hash":"00"},"catalogue":1})");
    a.add_line(result("/s/one/a", 1503, 1));
    a.add_line(result("/s/one/b", 1503, 1));
    a.begin_run("earlier", "");
    // The ID differs from the first sighting on purpose: were this line counted, the unidentified
    // total below would be 1 and not 0.
    a.add_line(result("/s/one/b", 1999, 1));  // already counted from the later run
    a.add_line(result("/s/two/c", 1557, 1));
    a.add_line(R"({"id":1503,"status":0,"name":"stdin"})");  // no path: never a duplicate
    a.add_line(R"({"id":1503,"status":0,"name":"stdin"})");
    // Two from the first run, then c and the two lines without a path from the second.
    EXPECT_EQ(a.totals().inputs, 5u);
    EXPECT_EQ(a.totals().unidentified, 0u);
    EXPECT_EQ(a.runs()[0].producer.at("magpie"), "9.9.9");
    EXPECT_EQ(a.runs()[0].root, "/s/one/");
    EXPECT_EQ(a.runs()[1].lines, 4u);
    // Of the four lines only the repeated /s/one/b is dropped.
    EXPECT_EQ(a.runs()[1].kept, 3u);
    EXPECT_EQ(a.runs()[1].root, "/s/") << "roots come from every path of the run, counted or not";
    // Many distinct paths all stay distinct as the path table grows.
    Aggregator big;
    for (int i = 0; i < 20000; ++i) big.add_line(result("/p/" + std::to_string(i), 1503, 1));
    // Repeats 2858 of the paths (0, 7, up to 19999) within the same run, so a duplicate is dropped
    // there too, not just across runs.
    for (int i = 0; i < 20000; i += 7) big.add_line(result("/p/" + std::to_string(i), 1503, 1));
    EXPECT_EQ(big.totals().inputs, 20000u);
}

// Lines of the right shape with the wrong types, or of no known shape, are
// counted or passed over, never trusted.
TEST(ReportAggregate, OddLinesAreCountedOrPassedOver) {
    const char* const kOdd[] = {
        R"({"id":"1503","status":0})",                     // an ID that is a string: counted as unidentified
        R"({"id":99999999,"status":-1,"size":-5})",         // out of range numbers
        R"({"path":7,"id":1503,"status":0})",              // a path that is not a string
        R"({"path":null,"error":null})",
        R"({"path":"/x","id":1503,"status":0,"size":1e300,"mtime":"20"})",
        R"({"id":1503,"status":0,"extension_mismatch":"yes","damaged":1})",
        R"([1,2,3])",
        R"("just a string")",
        "{\"path\":\"\xff\xfe\",\"id\":1503,\"status\":0}",  // not UTF-8: not JSON
        "{",
        "\x01",
    };
    Aggregator a;
    for (const char* line : kOdd) a.add_line(line);
    // The first six entries are objects with a known key and count as inputs; the array, the bare
    // string and the three that do not parse make the five skipped.
    EXPECT_EQ(a.totals().inputs, 6u);
    // An error key is enough to make a line unreadable, even when its value is null.
    EXPECT_EQ(a.totals().unreadable, 1u);
    // The flags "yes" and 1 are not the JSON value true, so they set neither tally.
    EXPECT_EQ(a.totals().mismatched, 0u);
    EXPECT_EQ(a.totals().damaged, 0u);
    EXPECT_EQ(a.runs()[0].skipped, 5u);
    uint64_t counted = 0;
    for (const auto& [id, row] : a.formats()) counted += row.tally.count;
    // Six inputs less the unreadable one: lines with an ID that is a string or out of range still
    // land in some format's row.
    EXPECT_EQ(counted, 5u);
}

}  // namespace
