// The early-document and workbook verifiers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/streams.h"
#include "verify/storage/storage_fixtures.h"
#include "verify/storage/verifiers.h"

using namespace std::string_literals;
using magpie::test::CfbWriter;

namespace {

struct Case {
    const char* what;
    std::map<std::string, std::string> streams;
    uint16_t expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::string file_of(const Case& c) {
    CfbWriter w;
    for (const auto& [name, data] : c.streams) w.stream(name, data);
    return w.bytes();
}

std::string name_of(const std::string& what) {
    return magpie::test::case_name(what);
}

// The beginning-of-file record of a workbook with its build number and year.
std::string workbook(const std::string& build_and_year) { return "\x09\x08\x10\x00\x00\x06\x05\x00"s + build_and_year; }

const Case kEarly[] = {
    {"Book 09 08", {{"Book", "\x09\x08"s}}, 1424},
    {"Book 09 00", {{"Book", "\x09\x00\x04\x00"s}}, 1424},
    {"Book 09 04", {{"Book", "\x09\x04"s}}, 1424},
    {"Book 09 01", {{"Book", "\x09\x01"s}}, 0},
    {"Book 08 08", {{"Book", "\x08\x08"s}}, 0},
    {"Book of one byte", {{"Book", "\x09"s}}, 0},
    {"empty Book", {{"Book", ""}}, 0},
    {"Workbook 09 02", {{"Workbook", "\x09\x02"s}}, 1424},
    {"Book decides over WordDocument", {{"Book", "\x09\x01"s}, {"WordDocument", "\xdc\xa5\x65\x00"s}}, 0},
    {"WordDocument version 101", {{"WordDocument", "\xdc\xa5\x65\x00"s}}, 1082},
    {"WordDocument version 105", {{"WordDocument", "\xdc\xa5\x69\x00"s}}, 1082},
    {"WordDocument version 193", {{"WordDocument", "\xec\xa5\xc1\x00"s}}, 1126},
    {"WordDocument of 3 bytes", {{"WordDocument", "\xdc\xa5\x65"s}}, 1126},
    {"nothing", {{"Other", "x"}}, 0},
};

const Case kWorkbooks[] = {
    {"build 1FBC of 1997", {{"Workbook", workbook("\xbc\x1f\xcd\x07"s)}}, 1448},
    {"build 1FBC of 1996", {{"Workbook", workbook("\xbc\x1f\xcc\x07"s)}}, 1438},
    {"build 0102", {{"Workbook", workbook("\x02\x01\xcd\x07"s)}}, 2517},
    {"build 13F6", {{"Workbook", workbook("\xf6\x13\xcd\x07"s)}}, 1451},
    {"build 15EC", {{"Workbook", workbook("\xec\x15\xd2\x07"s)}}, 1451},
    {"build 17DF", {{"Workbook", workbook("\xdf\x17\xcd\x07"s)}}, 1448},
    {"build 1846", {{"Workbook", workbook("\x46\x18\xcd\x07"s)}}, 1448},
    {"build 1BC2", {{"Workbook", workbook("\xc2\x1b\xcd\x07"s)}}, 1448},
    {"another build", {{"Workbook", workbook("\x34\x12\xcd\x07"s)}}, 1446},
    {"Workbook of 9 bytes", {{"Workbook", workbook("\xbc"s)}}, 1438},
    {"Workbook of 11 bytes", {{"Workbook", workbook("\xbc\x1f\xcd"s)}}, 1438},
    {"WORKBOOK in upper case", {{"WORKBOOK", workbook("\xbc\x1f\xcd\x07"s)}}, 1448},
    {"no Workbook", {{"Book", "\x09\x08"s}}, 1126},
};

class EarlyDocument : public ::testing::TestWithParam<Case> {};
class Workbook : public ::testing::TestWithParam<Case> {};

TEST_P(EarlyDocument, TellsWorkbookFromDocument) {
    EXPECT_EQ(magpie::test::run_verifier_on(file_of(GetParam()), FIVerifyEarlyDocument), GetParam().expected);
}

TEST_P(Workbook, TellsTheGenerationByBuild) {
    EXPECT_EQ(magpie::test::run_verifier_on(file_of(GetParam()), FIVerifyWorkbook), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Storages, EarlyDocument, ::testing::ValuesIn(kEarly),
                         [](const auto& info) { return name_of(info.param.what); });
INSTANTIATE_TEST_SUITE_P(Storages, Workbook, ::testing::ValuesIn(kWorkbooks),
                         [](const auto& info) { return name_of(info.param.what); });

TEST(WorkbookInput, PlainStreamsKeepTheirCandidates) {
    EXPECT_EQ(magpie::test::run_verifier_on("\x09\x08\x10\x00"s, FIVerifyEarlyDocument), 1082);
    EXPECT_EQ(magpie::test::run_verifier_on("\x09\x08\x10\x00"s, FIVerifyWorkbook), 1438);
}

TEST(WorkbookInput, ClassIdentifiersReachTheVerifiersThroughTheDriver) {
    const auto with_class = [](const char* id, const char* stream, const std::string& data) {
        return CfbWriter().root_class(magpie::test::class_id(id)).stream(stream, data).bytes();
    };
    EXPECT_EQ(magpie::test::identify(with_class("{00020820-0000-0000-C000-000000000046}", "Workbook",
                                                workbook("\xbc\x1f\xcd\x07"s))),
              1448);
    EXPECT_EQ(magpie::test::identify(with_class("{00020821-0000-0000-C000-000000000046}", "Workbook",
                                                workbook("\x02\x01\xcd\x07"s))),
              2517);
    EXPECT_EQ(magpie::test::identify(
                  with_class("{00020900-0000-0000-C000-000000000046}", "WordDocument", "\xdc\xa5\x65\x00"s)),
              1082);
}

}  // namespace
