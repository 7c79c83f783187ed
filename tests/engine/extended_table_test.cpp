// The second signature table: its numbering, its place before the text
// hand-off, and its answers. (The walk order and the first-byte shortcut
// over both tables are checked with the first table's invariants.)
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "catalogue/catalogue.h"
#include "engine/interpreter.h"
#include "engine/verifier.h"
#include "magpie/magpie.hpp"
#include "support/custom_stream.h"

using namespace std::string_literals;
using namespace magpie::detail;
using magpie::test::CustomStream;

namespace {

// The result a record ends in: FF 08 (yield) or FF 0C (check) and an ID.
struct Result {
    uint8_t opcode;
    uint16_t id;
};

Result result_of(unsigned number) {
    const uint8_t* end = next_record(signature_record(number));
    return {end[-5], static_cast<uint16_t>(end[-4] | (end[-3] << 8))};
}

TEST(ExtendedTable, IsNumberedFromItsOwnBaseAfterTheFirstTable) {
    ASSERT_GT(extended_record_count(), 90u);
    EXPECT_LT(signature_record_count(), kExtendedFirstRecord);
    EXPECT_EQ(signature_record(kExtendedFirstRecord), extended_signature_table());
    EXPECT_EQ(signature_record(kExtendedFirstRecord + extended_record_count()), nullptr);
    EXPECT_EQ(signature_record_source(kExtendedFirstRecord + extended_record_count()), nullptr);
    EXPECT_EQ(signature_record(signature_record_count()), nullptr);
    const uint8_t* r = extended_signature_table();
    for (unsigned n = 0; n < extended_record_count(); ++n) {
        const unsigned number = kExtendedFirstRecord + n;
        ASSERT_EQ(r, signature_record(number)) << "record " << number;
        EXPECT_EQ(signature_record_number(r), static_cast<int>(number));
        ASSERT_NE(signature_record_source(number), nullptr);
        const uint8_t* next = next_record(r);
        ASSERT_NE(next, nullptr) << "record " << number;
        EXPECT_EQ(next[-6], 0xFF) << "record " << number;
        EXPECT_TRUE(next[-5] == 0x08 || next[-5] == 0x0C) << "record " << number;
        r = next;
    }
    EXPECT_EQ(r[0], 0xFF);
    EXPECT_EQ(r[1], 0xE1);
    EXPECT_EQ(signature_record_number(signature_record(211)), 211);
}

TEST(ExtendedTable, SitsJustBeforeTheTextHandOff) {
    const unsigned hand_off = text_hand_off_record();
    EXPECT_STREQ(signature_record_source(hand_off), "\u2192 check 1170");
    const Result r = result_of(hand_off);
    EXPECT_EQ(r.opcode, 0x0C);
    EXPECT_EQ(r.id, 1170);
    // No record of the second table hands over to the text analysis.
    for (unsigned n = 0; n < extended_record_count(); ++n)
        EXPECT_NE(result_of(kExtendedFirstRecord + n).id, 1170) << signature_record_source(kExtendedFirstRecord + n);
}

TEST(ExtendedTable, EveryAnswerHasACatalogueEntryAndEveryCheckAVerifier) {
    std::set<uint16_t> answered;
    for (unsigned n = 0; n < extended_record_count(); ++n) {
        const unsigned number = kExtendedFirstRecord + n;
        const Result r = result_of(number);
        if (r.opcode == 0x0C) {
            EXPECT_NE(find_verifier(r.id), nullptr) << "record " << number;
        }
        EXPECT_NE(find_type(r.id), nullptr) << "record " << number << ": " << signature_record_source(number);
        answered.insert(r.id);
    }
    EXPECT_GT(answered.size(), 40u);
}

// A walk that resumes inside the second table goes on with the rest of it,
// then with the hand-off.
TEST(ExtendedTable, WalkResumesInsideTheSecondTable) {
    const std::string text = "plain words and nothing else\n";
    CustomStream s(text);
    FIPROBE* p = FIProbeCreate(s.handle());
    char ext[5] = {};
    uint16_t root[256] = {0xFFFF};
    uint16_t result = 0;
    unsigned number = kExtendedFirstRecord + 1;
    EXPECT_NE(run_signature_walk(&number, p, RecordInputs{ext, 0, nullptr, root, &result}), 0);
    EXPECT_EQ(number, text_hand_off_record());
    FIProbeDestroy(p);
}

// An explanation names the second table's record by its own number and
// quotes its tests.
TEST(ExtendedTable, ExplanationNamesTheRecord) {
    const std::string elf = "\x7f" "ELF\x02\x01\x01"s + std::string(9, '\0') + "\x01\x00"s + std::string(46, '\0');
    magpie::Explanation why;
    const auto id = magpie::identify_buffer_explained(elf.data(), elf.size(), {}, why);
    EXPECT_EQ(id.id, 3002);
    EXPECT_GE(why.record, static_cast<int>(kExtendedFirstRecord));
    EXPECT_NE(why.record_source.find("ELF"), std::string::npos);
    EXPECT_EQ(why.candidate, 3000);
}

}  // namespace
