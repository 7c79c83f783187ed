// --csv read back with Python's csv module: hostile file names survive,
// and every field agrees with the --json line of the same input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/process.h"
#include "support/scratch_dir.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using namespace magpie::test;
using magpie::test::magpie;  // the command, not the namespace

// Rows as JSON objects keyed by the header, and the header itself.
const char kReadBack[] = R"(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f, strict=True))
print(json.dumps({'header': rows[0], 'rows': [dict(zip(rows[0], r)) for r in rows[1:]],
                  'widths': sorted({len(r) for r in rows})}))
)";

// Order matters to the first test: plain.gif must stay first, because rows[0] is checked for a
// matching extension, and the name that is not UTF-8 must stay last. Add new names between the
// two.
const std::vector<std::string> kHostileNames = {
    "plain.gif",
    "comma,name.gif",
    "quote\"d \"\"name.gif",
    "line\nbreak.gif",
    "carriage\rreturn.gif",
    "crlf\r\n.gif",
    " leading and trailing .gif ",
    "tab\tname.gif",
    "=SUM(A1).gif",
    "caf\xc3\xa9 \xe2\x9c\x93.gif",
    "stray\xff\xfe byte.gif",  // not UTF-8
};

class Csv : public ::testing::Test {
protected:
    void SetUp() override {
        // The s suffix keeps the zero bytes: each file gets all 10 bytes, where a plain literal
        // would stop at the first NUL.
        for (const std::string& n : kHostileNames) dir_.write(n, "GIF89a\x01\x00\x01\x00"s);
    }
    // Starts with a space so it can be appended straight to the options. missing.pdf is never
    // written, so it yields the final row, the one with an error, and exit status 1.
    std::string args() const {
        std::string a;
        for (const std::string& n : kHostileNames) a += " " + dir_.arg(n);
        return a + " " + dir_.arg("missing.pdf");
    }
    // Parses the CSV by a second implementation, through a file so that no line ending is altered
    // on the way. The check is EXPECT because gtest's fatal assertions need a void function; if
    // Python prints something other than JSON, parse throws.
    nlohmann::json read_back(const std::string& csv) {
        dir_.write("out.csv.data", csv);
        const auto py = capture(std::string(python()) + " -c " + quote(kReadBack) + " " + dir_.arg("out.csv.data"));
        EXPECT_EQ(py.status, 0) << py.out;
        return nlohmann::json::parse(py.out);
    }
    ScratchDir dir_{"magpie-csv"};
};

TEST_F(Csv, HostileNamesReadBackExactlyWithTheJsonFields) {
    CliRun csv = magpie("--csv --hash sha256,md5" + args());
    CliRun json = magpie("--json --hash sha256,md5" + args());
    ASSERT_EQ(csv.status, 1) << "the missing file";
    const nlohmann::json table = read_back(csv.out);
    // The column order is fixed: md5 precedes sha256 although the option names them the other way
    // round.
    const std::vector<std::string> header = {
        "path",    "path_b64",           "id",   "name",  "mime", "status", "family",     "container",
        "damaged", "extension_mismatch", "size", "mtime", "md5",  "sha256", "hash_error", "error"};
    EXPECT_EQ(table.at("header").get<std::vector<std::string>>(), header);
    // The widths are the distinct record lengths, so 16 columns throughout give [16], and one
    // short row would give [15,16]. The script's zip would silently hide such a row.
    EXPECT_EQ(table.at("widths"), nlohmann::json::array({header.size()})) << "every record has every column";
    const auto& rows = table.at("rows");
    auto lines = json.lines();
    ASSERT_EQ(rows.size(), kHostileNames.size() + 1);
    ASSERT_EQ(lines.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto j = nlohmann::json::parse(lines[i]);
        const std::string raw =
            i < kHostileNames.size() ? (dir_ / kHostileNames[i]).string() : (dir_ / "missing.pdf").string();
        // With 11 names and the missing file there are 12 rows, so this picks i = 10.
        if (i + 2 == rows.size()) {  // the name that is not UTF-8
            const auto b64 =
                capture(std::string(python()) + " -c " +
                        quote("import base64,sys; sys.stdout.buffer.write(base64.b64decode(sys.argv[1]))") + " " +
                        quote(row.at("path_b64").get<std::string>()));
            EXPECT_EQ(b64.out, raw) << "path_b64 holds the exact bytes";
            // Each invalid byte becomes its own U+FFFD, three bytes in UTF-8.
            EXPECT_NE(row.at("path").get<std::string>().find("stray\xef\xbf\xbd\xef\xbf\xbd byte.gif"),
                      std::string::npos);
        } else {
            EXPECT_EQ(row.at("path"), raw) << i;
            EXPECT_EQ(row.at("path_b64"), "");
        }
        // Every other column says what the JSON line says.
        for (const std::string& column : header) {
            if (column == "path" || column == "path_b64") continue;
            std::string want;
            // A member absent from the JSON must be an empty field. Strings are taken unquoted,
            // since dump() would add quotes; numbers and booleans use their JSON spelling.
            if (j.contains(column)) want = j[column].is_string() ? j[column].get<std::string>() : j[column].dump();
            EXPECT_EQ(row.at(column), want) << i << " " << column;
        }
    }
    EXPECT_EQ(rows.back().at("error"), "No such file or directory");
    EXPECT_EQ(rows[0].at("extension_mismatch"), "false");
}

TEST_F(Csv, RecordsEndInCrlfAndAnEmptyRunStillHasItsHeader) {
    CliRun r = magpie("--csv " + dir_.arg("plain.gif"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
    // The first newline must directly follow a carriage return, so a header ending in a bare LF
    // fails here.
    EXPECT_EQ(r.out.find("\n"), r.out.find("\r\n") + 1);
    CliRun none = magpie("--csv --files-from -", "");
    EXPECT_EQ(none.out.rfind("path,path_b64,id,", 0), 0u) << none.out;
    for (const char* other : {"--json", "--summary", "--explain"})
        EXPECT_EQ(magpie(std::string("--csv ") + other + " " + dir_.arg("plain.gif")).status, 2) << other;
}

}  // namespace
