// The signature interpreter, one opcode at a time, and the compiled table's
// invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/streams.h"
#include "engine/interpreter.h"
#include "engine/opcodes.h"
#include "engine/verifier.h"
#include "support/custom_stream.h"

using namespace std::string_literals;
using magpie::detail::RecordInputs;
using magpie::detail::run_record;
using magpie::test::CustomStream;

namespace {

// One row of the opcode table: the record is run over the stream, and expected is the ID it must
// return, or 0 when one of its tests fails. The ID is stored low byte first after FF 08, so DF 05
// gives 0x05DF, which is 1503.
struct OpCase {
    const char* what;
    std::string record;  // without its FF E0 end
    std::string stream;
    uint16_t expected;
    // At most four characters reach the interpreter; a shorter text is padded with zeros.
    const char* extension = "";
    // Decides only whether the input counts as a storage. The class identifier is handed over
    // either way.
    bool storage = false;
};

// {00020906-0000-0000-C000-000000000046} in memory order.
const std::string kWordClass = "\x06\x09\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"s;
// The same identifier with its first three fields in the other byte order.
const std::string kWordClassSwapped = "\x00\x02\x09\x06\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"s;

// The s suffix keeps zero bytes inside the records, which a plain C string would cut off. A
// literal such as "\xff\x0a" "A" is split because a hex escape would otherwise swallow the
// following hex digit. In the range rows the byte after FF 04 is a count: 02 30 39 tests two
// bytes, so "42" passes and "4x" fails at its second byte.
const OpCase kOps[] = {
    {"GIF8 then 7 or 9 (7)", "\xff\x0aGIF8\xff\x0d\x37\x39\xff\x08\xdf\x05"s, "GIF87a"s, 1503},
    {"GIF8 then 7 or 9 (9)", "\xff\x0aGIF8\xff\x0d\x37\x39\xff\x08\xdf\x05"s, "GIF89a"s, 1503},
    {"GIF8 then 7 or 9 (8)", "\xff\x0aGIF8\xff\x0d\x37\x39\xff\x08\xdf\x05"s, "GIF88a"s, 0},
    {"escaped FF matches FF", "\xff\x0a\xff\xff\xff\x08\x01\x00"s, "\xff"s, 1},
    {"escaped FF fails at the end", "\xff\x0a\xff\xff\xff\x08\x01\x00"s, ""s, 0},
    {"literal fails at the end", "\xff\x0a" "A\xff\x08\x01\x00"s, ""s, 0},
    {"words outside 0-6: 7 passes", "\xff\x0a\xff\x05\x01\x00\x00\x06\x00\xff\x08\x01\x00"s, "\x07\x00"s, 1},
    {"words outside 0-6: 3 fails", "\xff\x0a\xff\x05\x01\x00\x00\x06\x00\xff\x08\x01\x00"s, "\x03\x00"s, 0},
    {"words: FF FF always fails", "\xff\x0a\xff\x05\x01\x00\x00\x06\x00\xff\x08\x01\x00"s, "\xff\xff"s, 0},
    {"words: a missing byte fails", "\xff\x0a\xff\x05\x01\x00\x00\x06\x00\xff\x08\x01\x00"s, "\x07"s, 0},
    {"any of 01 5E 9C DA: 9C", "\xff\x0a" "x\xff\xe3\x04\x01\x5e\x9c\xda\xff\x08\x01\x00"s, "x\x9c"s, 1},
    {"any of 01 5E 9C DA: FF", "\xff\x0a" "x\xff\xe3\x04\x01\x5e\x9c\xda\xff\x08\x01\x00"s, "x\xff"s, 0},
    {"not 00 passes 01", "\xff\x0a\xff\x03\x00\xff\x08\x01\x00"s, "\x01"s, 1},
    {"not 00 fails 00", "\xff\x0a\xff\x03\x00\xff\x08\x01\x00"s, "\x00"s, 0},
    {"not 00 fails at the end", "\xff\x0a\xff\x03\x00\xff\x08\x01\x00"s, ""s, 0},
    {"range 30-39 twice", "\xff\x0a\xff\x04\x02\x30\x39\xff\x08\x01\x00"s, "42"s, 1},
    {"range 30-39 fails", "\xff\x0a\xff\x04\x02\x30\x39\xff\x08\x01\x00"s, "4x"s, 0},
    {"range of count 0 tests nothing", "\xff\x0a\xff\x04\x00\x30\x39\xff\x08\x01\x00"s, ""s, 1},
    {"skip 3 then literal", "\xff\x0a\xff\x06\x03Z\xff\x08\x01\x00"s, "abcZ"s, 1},
    {"skip past the end", "\xff\x0a\xff\x06\x03\xff\x08\x01\x00"s, "ab"s, 0},
    {"absolute offset", "\xff\x01\x04\x00\x00\x00" "E\xff\x08\x01\x00"s, "abcdE"s, 1},
    {"offset past the end", "\xff\x01\x40\x00\x00\x00" "E\xff\x08\x01\x00"s, "abcdE"s, 0},
    {"from the end", "\xff\x0f\xfe\xff\xff\xff" "yz\xff\x08\x01\x00"s, "wxyz"s, 1},
    {"from before the start", "\xff\x0f\xf0\xff\xff\xff" "y\xff\x08\x01\x00"s, "wxyz"s, 0},
    {"unknown opcode is passed over", "\xff\x0a\xff\x42" "A\xff\x08\x01\x00"s, "A"s, 1},
    {"extension RBF matches RBF", "\xff\x0e\x03RBF\xff\x08\x01\x00"s, ""s, 1, "RBF"},
    {"extension RBF matches RBFX", "\xff\x0e\x03RBF\xff\x08\x01\x00"s, ""s, 1, "RBFX"},
    {"extension RBF does not match RB", "\xff\x0e\x03RBF\xff\x08\x01\x00"s, ""s, 0, "RB"},
    {"class in memory order", "\xff\x10"s + kWordClass + "\xff\x08\x01\x00"s, ""s, 1, "", true},
    {"class in swapped order", "\xff\x10"s + kWordClassSwapped + "\xff\x08\x01\x00"s, ""s, 1, "", true},
    {"class without storage flag", "\xff\x10"s + kWordClass + "\xff\x08\x01\x00"s, ""s, 0, "", false},
};

// Adds no state of its own, so each row builds its stream, probe and inputs afresh in the test
// body.
class Opcodes : public ::testing::TestWithParam<OpCase> {};

TEST_P(Opcodes, RecordAnswers) {
    const OpCase& c = GetParam();
    CustomStream s(c.stream);
    FIPROBE* p = FIProbeCreate(s.handle());
    const std::string record = c.record + "\xff\xe0"s;
    char ext[5] = {};
    // The buffer has five zeroed bytes and at most four are copied, so the text stays terminated
    // even for a four-letter extension such as RBFX.
    std::copy_n(c.extension, std::min<size_t>(4, std::strlen(c.extension)), ext);
    // Only the first element becomes 0xFFFF, the mark for a root name not read yet; the remaining
    // 255 are zero.
    uint16_t root[256] = {0xFFFF};
    uint16_t result = 0;
    // The class always comes in memory order, so the swapped row passes only if the interpreter
    // also accepts the other byte order. The inputs hold pointers to these locals, which must
    // outlive the run.
    RecordInputs in{ext, c.storage ? 1u : 0u, reinterpret_cast<const uint8_t*>(kWordClass.data()), root, &result};
    EXPECT_EQ(run_record(reinterpret_cast<const uint8_t*>(record.data()), p, in), c.expected) << c.what;
    FIProbeDestroy(p);
}

// The test names come from the what texts, and gtest needs them unique within the suite, so a new
// row needs a text that still differs after conversion.
INSTANTIATE_TEST_SUITE_P(Each, Opcodes, ::testing::ValuesIn(kOps), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(Interpreter, RootNameIsCapturedOnceAndComparedExactly) {
    const std::string doc = "<?xml version=\"1.0\"?><r xmlns=\"urn:a\"/>";
    CustomStream s(doc);
    FIPROBE* p = FIProbeCreate(s.handle());
    uint16_t root[256] = {0xFFFF};
    uint16_t result = 0;
    char ext[5] = {};
    RecordInputs in{ext, 0, nullptr, root, &result};
    // The name ends at its zero byte, and the result opcode follows directly.
    const std::string exact = "\xff\x11urn:a\0\xff\x08\x01\x00\xff\xe0"s;
    const std::string prefix = "\xff\x11urn:\0\xff\x08\x01\x00\xff\xe0"s;
    // The shorter name runs first: it triggers the capture and must then fail, since "urn:" is
    // only a prefix of the captured "urn:a". The name stays in root for the next record.
    EXPECT_EQ(run_record(reinterpret_cast<const uint8_t*>(prefix.data()), p, in), 0);
    EXPECT_EQ(root[0], 'u');
    const int reads = s.reads;
    s.data = "nothing";  // a second capture would now find nothing
    // The match can only come from the name kept in root, because the stream no longer holds the
    // document; the unchanged read count confirms it.
    EXPECT_EQ(run_record(reinterpret_cast<const uint8_t*>(exact.data()), p, in), 1);
    EXPECT_EQ(s.reads, reads);
    FIProbeDestroy(p);
}

// A failed capture must be told apart from a root without a name. The record asks for the empty
// name, which would match if failure merely left a zero in the buffer, so the mark 0xFFFE is
// stored instead.
TEST(Interpreter, FailedCaptureFailsEveryLaterRootRecord) {
    CustomStream s("not xml at all");
    FIPROBE* p = FIProbeCreate(s.handle());
    uint16_t root[256] = {0xFFFF};
    uint16_t result = 0;
    char ext[5] = {};
    RecordInputs in{ext, 0, nullptr, root, &result};
    const std::string rec = "\xff\x11\0\xff\x08\x01\x00\xff\xe0"s;  // the empty name
    EXPECT_EQ(run_record(reinterpret_cast<const uint8_t*>(rec.data()), p, in), 0);
    EXPECT_EQ(root[0], 0xFFFE);
    // This run starts from the failure mark rather than from 0xFFFF and must still answer 0.
    EXPECT_EQ(run_record(reinterpret_cast<const uint8_t*>(rec.data()), p, in), 0);
    FIProbeDestroy(p);
}

// Every record number of both tables, in walk order: the first table up to
// its text hand-off, the second table, then the hand-off and what follows.
std::vector<unsigned> walk_order() {
    using namespace magpie::detail;
    // The order is not ascending: the second table's numbers lie above all of the first table's,
    // yet they come before the hand-off record, which the last loop adds first.
    std::vector<unsigned> order;
    for (unsigned n = 0; n < text_hand_off_record(); ++n) order.push_back(n);
    for (unsigned n = 0; n < extended_record_count(); ++n) order.push_back(kExtendedFirstRecord + n);
    for (unsigned n = text_hand_off_record(); n < signature_record_count(); ++n) order.push_back(n);
    return order;
}

// The walk settles records that fail at their first byte without the
// interpreter; every record must answer as the interpreter does and leave
// the probe at the same place, whether the window holds its first byte or
// not. The streams make each record's first byte differ, match, or lie
// outside the window.
TEST(SignatureTable, ShortcutOfTheWalkAnswersAsTheInterpreter) {
    using namespace magpie::detail;
    std::string noise(6000, '\0');
    // A fixed formula keeps failures repeatable. Only the low byte is kept: at i = 8, 1055 ^ 1 is
    // 0x41E, so the byte is 0x1E.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) ^ (i >> 3));
    const std::string streams[] = {noise, std::string(3000, '\0'), "%PDF-1.4\n"s + noise, "\x89PNG\r\n\x1a\n"s + noise,
                                   "#!/bin/sh\n"s + noise, "\x7f" "ELF\x02\x01\x01"s + noise,
                                   "\xff\xd8\xff\xe0"s + noise, "\xff\xfe<\0"s + noise};
    for (const std::string& data : streams) {
        // At 0 the window covers the start of the data. At 4096 it lies beyond the start, and the
        // stream of 3000 zeros has already ended there.
        for (int64_t window_at : {int64_t{0}, int64_t{4096}}) {
            for (unsigned n : walk_order()) {
                // Each record gets new streams and probes, so nothing an earlier record read or
                // moved can hide a difference.
                CustomStream a(data), b(data);
                FIPROBE* pa = FIProbeCreate(a.handle());
                FIPROBE* pb = FIProbeCreate(b.handle());
                for (FIPROBE* p : {pa, pb}) {
                    FIProbeSeek(p, window_at, 0);
                    // Reading a byte after the seek makes the probe try to load its window there,
                    // which the seek alone need not do.
                    FIProbeGetByte(p);
                }
                char ext[5] = {};
                // The two sides keep separate name and result buffers, since running a record may
                // write to them.
                uint16_t root_a[256] = {0xFFFF}, root_b[256] = {0xFFFF};
                uint16_t result_a = 0, result_b = 0;
                const RecordInputs in_a{ext, 0, nullptr, root_a, &result_a};
                const RecordInputs in_b{ext, 0, nullptr, root_b, &result_b};
                EXPECT_EQ(run_signature_record(n, pa, in_a), run_record(signature_record(n), pb, in_b)) << "record " << n;
                EXPECT_EQ(FIProbeTell(pa), FIProbeTell(pb)) << "record " << n;
                // Equal positions could still hide different window contents, so the next byte is
                // compared as well.
                EXPECT_EQ(FIProbeGetByte(pa), FIProbeGetByte(pb)) << "record " << n;
                FIProbeDestroy(pa);
                FIProbeDestroy(pb);
            }
        }
    }
}

// The first record of the table that begins with the opcode, after skip
// records; its operand follows the opcode.
const uint8_t* operand_of_record(uint8_t op, unsigned skip) {
    using namespace magpie::detail;
    for (unsigned n = 0; n < signature_record_count(); ++n) {
        const uint8_t* p = signature_record(n);
        // The skip count falls only when the opcode matches, because the earlier conditions
        // short-circuit. With skip 2, two matching records are passed and the third is returned.
        // Too few matches give a null pointer.
        if (p[0] == 0xFF && p[1] == op && skip-- == 0) return p + 2;
    }
    return nullptr;
}

// The walk answers the first record that answers, as running the records
// one by one in walk order through the interpreter does, for inputs either
// table decides, and whatever the driver knows of the input: a storage and
// its class identifier (one of the table's, so that a class record answers
// in the middle of a run of them), a root name that could not be read, or
// one that a root record names.
TEST(SignatureTable, WalkStopsAtTheFirstRecordThatAnswers) {
    using namespace magpie::detail;
    const std::string streams[] = {
        "GIF89a"s + std::string(100, 'x'), "%PDF-1.4\n1 0 obj\n"s, std::string(5000, '\x5a'), ""s,
        "\x7f" "ELF\x02\x01\x01"s + std::string(57, '\0'), "#!/bin/sh\necho\n"s, "PK\x05\x06"s + std::string(18, '\0'),
        "-----BEGIN CERTIFICATE-----\nMIIB\n"s, "QFI\xfb\0\0\0\x03"s + std::string(100, '\0'),
        "\xff\xd8\xff\xdb"s + std::string(100, '\0'), "\xff\xfb\x90\x64"s + std::string(500, '\x55'),
    };
    // Skipping 30 picks the 31st class record, so the walk has to pass other class records before
    // it answers. The root record below is the sixth of its kind.
    const uint8_t* class_id = operand_of_record(magpie::opcodes::kOpClass, 30);
    const uint8_t* root = operand_of_record(magpie::opcodes::kOpRoot, 5);
    // Fatal, because the loops below read through root.
    ASSERT_TRUE(class_id && root);
    struct Known {
        uint32_t storage;
        uint16_t root0;  // 0xFFFF: not yet read, 0xFFFE: unreadable, 0: the record's name
    };
    for (const Known known : {Known{0, 0xFFFF}, Known{1, 0xFFFF}, Known{0, 0xFFFE}, Known{0, 0}}) {
        for (const std::string& data : streams) {
            SCOPED_TRACE(testing::Message() << data.substr(0, 8) << " storage " << known.storage << " root " << known.root0);
            CustomStream a(data), b(data);
            FIPROBE* pa = FIProbeCreate(a.handle());
            FIPROBE* pb = FIProbeCreate(b.handle());
            char ext[5] = {};
            uint16_t root_a[256] = {known.root0}, root_b[256] = {known.root0};
            // Each byte of the record's name is widened to a 16-bit unit. The loop leaves out the
            // ending zero, which the zeroed rest of both buffers supplies.
            if (known.root0 == 0)
                for (size_t i = 0; root[i]; ++i) root_a[i] = root_b[i] = root[i];
            uint16_t result_a = 0, result_b = 0;
            unsigned walked = 0;
            const uint16_t answer =
                run_signature_walk(&walked, pa, RecordInputs{ext, known.storage, class_id, root_a, &result_a});
            // When no record answers, the walk must report the first table's record count, one
            // past its last number, so that is the starting value.
            unsigned n = signature_record_count();
            uint16_t expected = 0;
            for (unsigned number : walk_order()) {
                expected = run_record(signature_record(number), pb,
                                      RecordInputs{ext, known.storage, class_id, root_b, &result_b});
                // Cleared after each record so that a value left by one cannot reach the next; the
                // answer itself is already held in expected.
                result_b = 0;
                if (expected) {
                    n = number;
                    break;
                }
            }
            EXPECT_EQ(answer, expected);
            EXPECT_EQ(walked, n);
            FIProbeDestroy(pa);
            FIProbeDestroy(pb);
        }
    }
}

TEST(SignatureTable, HasEveryRecordEachEndingInAResult) {
    using namespace magpie::detail;
    // A fixed number, so adding or removing a record means changing it here, in the loop below and
    // in the test of the sources.
    ASSERT_EQ(signature_record_count(), 542u);
    const uint8_t* r = signature_table();
    for (unsigned n = 0; n < 542; ++n) {
        ASSERT_EQ(r, signature_record(n)) << "record " << n;
        // Fatal if null, because the checks below index backwards from this pointer.
        const uint8_t* next = next_record(r);
        ASSERT_NE(next, nullptr);
        // A record ends in six bytes: FF, the result opcode, the ID low byte first, then FF E0.
        // Counted back from the next record, the FF is at -6 and the opcode at -5.
        EXPECT_EQ(next[-6], 0xFF) << "record " << n;
        EXPECT_TRUE(next[-5] == 0x08 || next[-5] == 0x0C) << "record " << n;
        r = next;
    }
    // After the last record comes FF E1, the end of the table, from which there is no next record.
    EXPECT_EQ(r[0], 0xFF);
    EXPECT_EQ(r[1], 0xE1);
    EXPECT_EQ(next_record(r), nullptr);
}

TEST(SignatureTable, EveryRegisteredVerifierServesAKnownCandidate) {
    using namespace magpie::detail;
    std::set<uint16_t> candidates;
    // Collects only the IDs of records ending in 0C; a record ending in 08 adds none. The bytes 92
    // 04 give 0x0492, which is 1170.
    auto note = [&](unsigned n) {
        const uint8_t* end = next_record(signature_record(n));
        if (end[-5] == 0x0C) candidates.insert(static_cast<uint16_t>(end[-4] | (end[-3] << 8)));
    };
    for (unsigned n = 0; n < signature_record_count(); ++n) note(n);
    for (unsigned n = 0; n < extended_record_count(); ++n) note(kExtendedFirstRecord + n);
    // Candidates the table hands over to (the driver also runs 1170 and 4050).
    EXPECT_TRUE(candidates.count(1170));
    EXPECT_TRUE(candidates.count(4050));
    EXPECT_TRUE(candidates.count(1802));
    // Verifiers are found by looking up each ID from 1000 to 5999. One registered outside that
    // range would need wider bounds to be covered here.
    for (uint16_t c = 1000; c < 6000; ++c) {
        if (const VerifierEntry* e = find_verifier(c)) {
            EXPECT_TRUE(candidates.count(c)) << e->name << " is registered for " << c << ", which no record names";
        }
    }
}

TEST(SignatureTable, SourcesAreKeptForExplanations) {
    EXPECT_STREQ(magpie::detail::signature_record_source(211), "^ \"GIF8\" 37/39 \u2192 1503");
    // 542 is the first number past the first table. It has no source, because the second table's
    // numbers start higher up.
    EXPECT_EQ(magpie::detail::signature_record_source(542), nullptr);
}

}  // namespace
