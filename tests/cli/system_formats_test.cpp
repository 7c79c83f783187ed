// The command over formats of the second table: listed, explained by the
// second table's own record numbers, rendered with their family and MIME.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/cli_run.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::CliRun;
using magpie::test::quote;
using magpie::test::TempFile;

namespace {

// Each entry is ID, name and MIME type parted by tabs. The closing newline in the expected text
// makes sure nothing follows the type.
TEST(CliSystemFormats, ListShowsTheRange) {
    const CliRun r = magpie::test::magpie("--list");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("3014\tELF 64-bit LSB shared object\tapplication/x-sharedlib\n"), std::string::npos);
    EXPECT_NE(r.out.find("3132\tPython script\ttext/x-script.python\n"), std::string::npos);
}

TEST(CliSystemFormats, ExplainNamesTheSecondTablesRecord) {
    // The name has no extension, so it gives no hint of a script; the first line does.
    const TempFile script("#!/usr/bin/env python3\nprint(1)\n"s, "tool");
    const CliRun r = magpie::test::magpie("--explain " + quote(script.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(": Python script\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  record 1108: ^ \"#!\""), std::string::npos) << r.out;
    // The answer comes in two steps: the record leads to candidate 3130, and the check of the
    // script then settles on 3132, the Python script of the list above.
    EXPECT_NE(r.out.find("FIVerifyScript for candidate 3130 answered 3132"), std::string::npos) << r.out;
}

TEST(CliSystemFormats, JsonCarriesFamilyAndMime) {
    const TempFile key("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"s, "server.crt");
    const CliRun r = magpie::test::magpie("--json " + quote(key.path()));
    // Must stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_EQ(r.lines().size(), 1u);
    const auto j = nlohmann::json::parse(r.lines().front());
    EXPECT_EQ(j["id"], 3080);
    EXPECT_EQ(j["family"], "x509");
    EXPECT_EQ(j["mime"], "application/x-pem-file");
    EXPECT_EQ(j["container"], "text");
}

}  // namespace
