// The HTML collection report: a live scan of the sample corpus and a merge
// of two runs, checked by parsing the page, and the page opened in headless
// chromium (no console errors, no network requests, charts drawn).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace magpie::test;
using magpie::test::magpie;  // the command, not the namespace


// Every `data-NAME="KEY" data-count="N"` pair of the page.
std::map<std::string, uint64_t> counts(const std::string& html, const std::string& attribute) {
    std::map<std::string, uint64_t> out;
    // The quotes are optional because the page may leave them out: both data-total=inputs
    // data-count=5 and its quoted form give inputs and 5. The attribute name goes into the pattern
    // as it is, so it must hold no regex characters. The two attributes must stand side by side in
    // this order.
    const std::regex re("data-" + attribute + "=\"?([^\" >]+)\"? data-count=\"?([0-9]+)");
    // A key found twice keeps its last count; the counts are not summed.
    for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
        out[(*it)[1]] = std::stoull((*it)[2]);
    return out;
}

// The totals the page should show, worked out from the JSON lines.
std::map<std::string, uint64_t> expected_totals(const std::vector<nlohmann::json>& lines) {
    // Every total starts at an explicit zero because the tests compare whole maps: the page has to
    // show a total of 0 too, and an extra or absent one fails.
    std::map<std::string, uint64_t> t = {{"inputs", 0},     {"bytes", 0}, {"identified", 0}, {"unidentified", 0},
                                         {"unreadable", 0}, {"empty", 0}, {"mismatched", 0}, {"damaged", 0}};
    for (const auto& j : lines) {
        ++t["inputs"];
        // An unreadable input adds to nothing else, and leaving here also avoids the at() calls
        // below, which throw when a line has no status or id.
        if (j.contains("error")) {
            ++t["unreadable"];
            continue;
        }
        // Lines from a scan without sizes count as 0 bytes.
        t["bytes"] += j.value("size", uint64_t{0});
        if (j.value("extension_mismatch", false)) ++t["mismatched"];
        if (j.value("damaged", false)) ++t["damaged"];
        // Status is tested before the ID, because an empty file can carry ID 1999 as well and
        // would otherwise count as unidentified.
        if (j.at("status") == 10)
            ++t["empty"];
        else if (j.at("id") == 1999)
            ++t["unidentified"];
        else
            ++t["identified"];
    }
    return t;
}

// A line that is not JSON throws here and fails the calling test, so this is only for output that
// must be all results.
std::vector<nlohmann::json> parse_lines(const std::vector<std::string>& text) {
    std::vector<nlohmann::json> v;
    for (const std::string& l : text) v.push_back(nlohmann::json::parse(l));
    return v;
}

// Shared by the page tests: each gets its own scratch folder, where p() names files for command
// lines and slurp() reads them back. The skip in SetUp applies to every test here, also those that
// never read the corpus.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        corpus_ = MAGPIE_CORPUS_DIR;
        if (!fs::is_directory(corpus_)) GTEST_SKIP() << "no sample corpus at " << corpus_;
    }
    std::string p(const std::string& name) const { return dir_.arg(name); }
    std::string slurp(const std::string& name) const { return dir_.read(name); }
    fs::path corpus_;
    ScratchDir dir_{"magpie-report"};
};

TEST_F(Report, LiveScanOfTheCorpusShowsTheTotalsOfItsJsonLines) {
    // One scan gives both the JSON lines and the page, so the two can be compared exactly.
    CliRun r = magpie("-r -q -j4 --json --report " + p("live.html") + " " + quote(corpus_.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = parse_lines(r.lines());
    ASSERT_GT(lines.size(), 100u);
    const std::string html = slurp("live.html");
    EXPECT_EQ(counts(html, "total"), expected_totals(lines));
    // Each format row holds the number of lines with its ID.
    std::map<std::string, uint64_t> per_format;
    // Only lines with status 0 have a row; an empty file has status 10 and shows in the totals
    // alone.
    for (const auto& j : lines)
        if (j.at("status") == 0) ++per_format[std::to_string(j.at("id").get<int>())];
    EXPECT_EQ(counts(html, "format"), per_format);
    EXPECT_NE(html.find("<td class=path>" + corpus_.string() + "</td>"), std::string::npos)
        << "the scan names the root it was given";
    EXPECT_NE(html.find("signature table"), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos) << "nothing outside the page";
    EXPECT_EQ(html.find("https://"), std::string::npos);
}

TEST_F(Report, TwoRunsMergeWithOverlappingPathsCountedOnce) {
    CliRun whole = magpie("-r -q --json --stat " + quote(corpus_.string()));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto text = whole.lines();
    // Two shards overlapping in their middle third; the first says what
    // produced it and carries a line that is not a result.
    const size_t a_end = text.size() * 2 / 3, b_start = text.size() / 3;
    {
        // The inner scope closes both streams, so the shards are fully on disk before the report
        // reads them.
        std::ofstream a(dir_ / "a.jsonl"), b(dir_ / "b.jsonl");
        a << magpie("--version --json").out << "not a result\n";
        for (size_t i = 0; i < a_end; ++i) a << text[i] << "\n";
        for (size_t i = b_start; i < text.size(); ++i) b << text[i] << "\n";
    }
    CliRun r = magpie("report -o " + p("merged.html") + " " + p("a.jsonl") + " " + p("b.jsonl"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = slurp("merged.html");
    // The merged page must show the totals of the unsplit scan: an overlap counted twice, or
    // dropped from both runs, would change them.
    EXPECT_EQ(counts(html, "total"), expected_totals(parse_lines(text)));
    EXPECT_GT(counts(html, "total").at("bytes"), 0u) << "--stat gave the runs their sizes";
    // Captures a run's line count, its kept count and the text of its first cell, which holds the
    // file's path.
    const std::regex run_re("data-run data-lines=([0-9]+) data-kept=([0-9]+)><td[^>]*>([^<]*)</td>");
    std::vector<std::vector<std::string>> runs;
    for (std::sregex_iterator it(html.begin(), html.end(), run_re), end; it != end; ++it)
        runs.push_back({(*it)[1], (*it)[2], (*it)[3]});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][2], (dir_ / "a.jsonl").string()) << "runs are listed as named";
    // The version line and the text line are in the file but not in this count.
    EXPECT_EQ(runs[0][0], std::to_string(a_end));
    // With 300 lines the first run keeps 100 of its 200 and the second all 200 of its own, which
    // together make 300 again.
    EXPECT_EQ(runs[0][1], std::to_string(b_start)) << "the overlap counts from the run named last";
    EXPECT_EQ(runs[1][1], std::to_string(text.size() - b_start));
    EXPECT_NE(html.find("magpie 0.1.0, signature table"), std::string::npos) << "run a names its producer";
}

TEST_F(Report, HostileAndHugeInputsStayBoundedAndEscaped) {
    {
        std::ofstream f(dir_ / "many.jsonl");
        // The paths put markup into the page's file lists, and 3000 files of one format go far
        // beyond the cap of 5 set below.
        for (int i = 0; i < 3000; ++i)
            f << R"({"path":"/big/<script>alert(1)</script>)" << i
              << R"(.gif","id":1503,"name":"GIF image","status":0,"size":10})"
              << "\n";
        f << std::string(3 << 20, 'x') << "\n";                       // one absurdly long line
        f << R"({"path":"/big/last","error":"Input/output error"})";  // no final newline
    }
    CliRun r = magpie("report --files-per-format 5 -o " + p("many.html") + " " + p("many.jsonl"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = slurp("many.html");
    // The 3000 files and the last line, which counts although no newline ends it; the long line is
    // no input.
    EXPECT_EQ(counts(html, "total").at("inputs"), 3001u);
    EXPECT_EQ(counts(html, "total").at("unreadable"), 1u);
    // 3000 files less the 5 shown.
    EXPECT_NE(html.find("and 2,995 more files"), std::string::npos);
    // Looks for the tag together with the call, since a script element of the page's own would not
    // be a failure.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    // The page must not grow with its input, which is over 3 MiB here.
    EXPECT_LT(html.size(), 200000u);
    // The absent file is named first, so the command has to carry on past it to reach the readable
    // one.
    CliRun missing = magpie("report -o " + p("x.html") + " " + p("nope.jsonl") + " " + p("many.jsonl"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nope.jsonl"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "x.html")) << "the readable runs still make a page";
}

TEST_F(Report, NeverWrittenOverAnInput) {
    // The newline is a separate ordinary literal because a raw string would keep the backslash and
    // the n as two characters.
    dir_.write("run.jsonl", R"({"path":"/a","id":1503,"name":"GIF image","status":0})" "\n");
    // The length is given because the bytes include zeros, at which a plain C string would end.
    dir_.write("photo.gif", std::string("GIF89a\x01\x00\x01\x00", 10));
    const std::string run = slurp("run.jsonl"), photo = slurp("photo.gif");
    // The report command refuses outright with status 2, while a scan, below, still prints its
    // answer and ends with 1.
    EXPECT_EQ(magpie("report -o " + p("run.jsonl") + " " + p("run.jsonl")).status, 2);
    EXPECT_EQ(slurp("run.jsonl"), run);
    CliRun scan = magpie("-q --report " + p("photo.gif") + " " + p("photo.gif"));
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find("is one of the inputs"), std::string::npos) << scan.err;
    EXPECT_EQ(slurp("photo.gif"), photo);
    EXPECT_EQ(scan.lines().size(), 1u) << "the scan itself still answers";
}

TEST_F(Report, OpensInHeadlessChromiumWithoutErrorsOrRequests) {
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no chromium at " << chromium;
    CliRun r = magpie("-r -q --report " + p("page.html") + " " + quote(corpus_.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The screenshot stays with the build, for a person to look at.
    const fs::path artifacts = fs::path(MAGPIE_CLI_PATH).parent_path() / "test-artifacts";
    fs::create_directories(artifacts);
    const fs::path shot = artifacts / "report-corpus.png";
    // A picture left by an earlier run would otherwise satisfy the check that the file exists.
    fs::remove(shot);
    // Standard error is merged in so that a failure shows its reason. On success the output has to
    // be one JSON document, so any stray message breaks the parse below.
    const auto out = capture(std::string(magpie::test::python()) + " " +
                             quote(std::string(MAGPIE_SOURCE_DIR) + "/tests/cli/report_browser.py") + " " + chromium +
                             " " + p("page.html") + " " + quote(shot.string()) + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.out;
    const auto seen = nlohmann::json::parse(out.out);
    EXPECT_EQ(seen.at("errors"), nlohmann::json::array());
    EXPECT_EQ(seen.at("requests"), nlohmann::json::array());
    const auto& page = seen.at("page");
    std::set<std::string> charts;
    // Each chart must have at least one bar, and twice as many labels as bars: 6 bars need 12.
    for (const auto& c : page.at("charts")) {
        charts.insert(c.at("id").get<std::string>());
        EXPECT_GT(c.at("bars").get<int>(), 0) << c;
        EXPECT_GT(c.at("widest").get<double>(), 50) << c;
        EXPECT_EQ(c.at("labels").get<int>(), 2 * c.at("bars").get<int>()) << "a label and a value per bar: " << c;
        EXPECT_GT(c.at("height").get<double>(), 10) << c;
    }
    // Compared as a whole set, so a chart that is absent, renamed or added fails; an ID seen twice
    // would not.
    EXPECT_EQ(charts, (std::set<std::string>{"chart-formats-count", "chart-formats-bytes", "chart-families",
                                             "chart-containers", "chart-sizes", "chart-years"}));
    EXPECT_GT(page.at("totals").at("inputs").get<int>(), 100);
    EXPECT_GT(page.at("formats").get<int>(), 10);
    EXPECT_TRUE(page.at("sort_changed").get<bool>()) << "a click on a column head sorts";
    EXPECT_EQ(page.at("filtered_visible"), 0) << "the filter hides rows that do not match";
    ASSERT_TRUE(fs::exists(shot));
    std::ifstream f(shot, std::ios::binary);
    const std::string png(std::istreambuf_iterator<char>(f), {});
    // The eight bytes that open every PNG file.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(png.size(), 20000u);
}

}  // namespace
