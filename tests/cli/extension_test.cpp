// Extension mismatches and declared types: --warn-extension, --expect, and
// the extension_mismatch member of JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/cli_run.h"
#include "support/scratch_dir.h"

using namespace std::string_literals;

namespace {

using namespace magpie::test;
using magpie::test::magpie;  // the command, not the namespace

const std::string kGif = "GIF89a\x01\x00\x01\x00"s;
const std::string kPdf = "%PDF-1.4\n"s;

class Declared : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("right.gif", kGif);
        dir_.write("wrong.pdf", kGif);  // a GIF under a PDF's name
        dir_.write("noext", kGif);      // nothing to judge
        dir_.write("UPPER.GIF", kGif);
        dir_.write("real.pdf", kPdf);
    }
    std::string p(const std::string& name) const { return dir_.arg(name); }
    ScratchDir dir_{"magpie-ext"};
};

TEST_F(Declared, JsonSaysTrueFalseOrNothing) {
    CliRun r = magpie("--json " + p("right.gif") + " " + p("wrong.pdf") + " " + p("noext") + " " + p("UPPER.GIF"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 4u);
    const auto right = nlohmann::json::parse(lines[0]), wrong = nlohmann::json::parse(lines[1]),
               none = nlohmann::json::parse(lines[2]), upper = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(right.at("extension_mismatch"), false);
    EXPECT_EQ(wrong.at("extension_mismatch"), true);
    EXPECT_EQ(wrong.at("id"), 1503);  // the content decides, not the name
    EXPECT_FALSE(none.contains("extension_mismatch"));
    EXPECT_EQ(upper.at("extension_mismatch"), false);
}

TEST_F(Declared, WarnExtensionMarksOnlyMismatches) {
    CliRun plain = magpie(p("wrong.pdf"));
    EXPECT_EQ(plain.out.find("mismatch"), std::string::npos) << "only asked for";
    CliRun r = magpie("--warn-extension " + p("right.gif") + " " + p("wrong.pdf") + " " + p("noext"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("mismatch"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("GIF image, extension mismatch"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].find("mismatch"), std::string::npos) << lines[2];
}

TEST_F(Declared, ExpectExitsThreeForAnyInputThatDiffers) {
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"--expect image/gif " + p("right.gif") + " " + p("wrong.pdf"), 0},  // the content, not the name, is checked
        {"--expect IMAGE/GIF " + p("right.gif"), 0},                         // MIME types ignore case
        {"--expect 1503 " + p("right.gif"), 0},                              // or a type ID
        {"--expect application/pdf " + p("right.gif"), 3},
        {"--expect image/gif " + p("right.gif") + " " + p("real.pdf"), 3},  // one differing input is enough
        {"--expect image/gif --expect application/pdf " + p("right.gif") + " " + p("real.pdf"), 0},
        {"--expect 1557 " + p("right.gif"), 3},
        {"--expect image/gif " + p("missing"), 1},  // unreadable is its own failure
        {"--expect image/gif -", 0},                // standard input, below
    };
    for (const Case& c : cases) {
        CliRun r = magpie(c.args, kGif);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        if (c.status == 3) EXPECT_NE(r.err.find("not what was expected"), std::string::npos) << r.err;
    }
}

}  // namespace
