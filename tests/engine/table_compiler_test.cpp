// The build-time table compiler refuses tables that break an invariant of
// the walk, in either table, and names the file and line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/binary_builders.h"
#include "support/cli_run.h"

using magpie::test::quote;
using magpie::test::read_file;
using magpie::test::ScratchDir;

namespace {

// Runs the signature compiler as a separate process on small definition files and checks its exit
// status, generated text and error messages. The constants form a valid set that compiles; each
// refusal case swaps in one broken table and keeps the other valid. Record 1 here has no pattern
// and passes what is left to check 1170, and the bytes e2 86 92 are the UTF-8 arrow.
const char* kFirst = "0: ^ \"GIF8\" \xe2\x86\x92 1503\n1: \xe2\x86\x92 check 1170\n";
// Numbering starts at 1000 in this table. The doubled backslash leaves \x7f as an escape for the
// compiler to read.
const char* kSecond = "1000: ^ \"\\x7fELF\" \xe2\x86\x92 check 3000\n1001: ^ \"#!\" \xe2\x86\x92 check 3130\n";
const char* kCandidates = "text-fallback: 1170\nsystem: 3000 3130\n";

struct Compiled {
    int status;
    std::string output, errors;
};

// Each ofstream is a temporary that closes at the end of its statement, so the files are complete
// before the command starts.
Compiled compile(const std::string& first, const std::string& second, const std::string& candidates = kCandidates) {
    ScratchDir dir;
    std::ofstream(dir.path("first.def")) << first;
    std::ofstream(dir.path("second.def")) << second;
    std::ofstream(dir.path("candidates.def")) << candidates;
    const std::string command = quote(MAGPIE_SIGNATURE_COMPILER_PATH) + " " + quote(dir.path("first.def")) + " " +
                                quote(dir.path("second.def")) + " " + quote(dir.path("candidates.def")) + " " +
                                quote(dir.path("out.inc")) + " 2>" + quote(dir.path("errors"));
    const int raw = std::system(command.c_str());
    // A process that did not exit normally gives -1, and a file that cannot be read gives an empty
    // string, so a refusal without output still returns a result.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir.path("out.inc")).value_or(""),
            read_file(dir.path("errors")).value_or("")};
}

TEST(TableCompiler, WritesBothTablesAndTheHandOff) {
    const Compiled c = compile(kFirst, kSecond);
    ASSERT_EQ(c.status, 0) << c.errors;
    EXPECT_NE(c.output.find("kRecordCount = 2;"), std::string::npos);
    EXPECT_NE(c.output.find("kExtendedCount = 2;"), std::string::npos);
    // The value is the number of the patternless record in kFirst.
    EXPECT_NE(c.output.find("kTextHandOff = 1;"), std::string::npos);
    EXPECT_NE(c.output.find("kExtendedFirst = 1000;"), std::string::npos);
}

struct Refusal {
    const char* what;
    std::string first, second;
    const char* file;     // the file the message names
    const char* message;  // a part of it
};

TEST(TableCompiler, RefusesBrokenTables) {
    const Refusal cases[] = {
        {"second table numbered from 0", kFirst, "0: ^ \"#!\" \xe2\x86\x92 check 3130\n", "second.def:1",
         "out of order (expected 1000)"},
        {"gap in the second table", kFirst, "1000: ^ \"#!\" \xe2\x86\x92 3130\n1002: ^ \"!\" \xe2\x86\x92 3130\n",
         "second.def:2", "out of order"},
        {"second-table record without a result", kFirst, "1000: ^ \"#!\"\n", "second.def:1", "no result"},
        {"candidate without a verifier family", kFirst, "1000: ^ \"#!\" \xe2\x86\x92 check 3999\n", "second.def:1",
         "candidate 3999 has no verifier family"},
        {"end marker inside a second-table record", kFirst, "1000: ^ \"\\xff\\xe0\" \xe2\x86\x92 3130\n", "second.def",
         "occur inside the record"},
        {"no hand-off to the text analysis", "0: ^ \"GIF8\" \xe2\x86\x92 1503\n", kSecond, "first.def",
         "hands every remaining input to the text analysis"},
        {"empty second table", kFirst, "# nothing\n", "second.def", "no records"},
    };
    for (const auto& c : cases) {
        const Compiled r = compile(c.first, c.second);
        EXPECT_NE(r.status, 0) << c.what;
        // A nonzero status alone could also come from a crash or a command that did not start, so
        // the message must match too.
        EXPECT_NE(r.errors.find(c.file), std::string::npos) << c.what << ": " << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << c.what << ": " << r.errors;
    }
}

}  // namespace
