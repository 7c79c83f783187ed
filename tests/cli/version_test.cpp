// --version names what produces the answers: library version, signature
// table and catalogue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/interpreter.h"
#include "magpie/magpie.hpp"
#include "support/cli_run.h"

namespace {

using magpie::test::CliRun;
using magpie::test::magpie;

TEST(CliVersion, TextAndJsonNameTheTableAndTheCatalogue) {
    // The number of lines --list prints is taken as the catalogue size that both forms of
    // --version must report, so an extra header line there would fail this test.
    const size_t catalogue = magpie::test::magpie("--list").lines().size();
    const magpie::SignatureTableInfo table = magpie::signature_table_info();
    // The public table info must agree with the engine's own count before it serves as the
    // yardstick for the printed values below.
    ASSERT_EQ(table.records, magpie::detail::signature_record_count());

    CliRun json = magpie("--version --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j.at("magpie"), magpie::version());
    EXPECT_EQ(j.at("signatures").at("records"), table.records);
    EXPECT_EQ(j.at("signatures").at("bytes"), table.bytes);
    EXPECT_EQ(j.at("signatures").at("hash"), table.hash);
    EXPECT_EQ(j.at("catalogue"), catalogue);

    CliRun text = magpie("--version");
    ASSERT_EQ(text.status, 0);
    auto lines = text.lines();
    ASSERT_EQ(lines.size(), 3u) << text.out;
    EXPECT_EQ(lines[0], std::string("magpie ") + magpie::version());
    EXPECT_NE(lines[1].find(std::to_string(table.records) + " records"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(table.hash), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "catalogue: " + std::to_string(catalogue) + " types");
    // The short form must match the long one byte for byte.
    EXPECT_EQ(magpie("-v").out, text.out);
}

}  // namespace
