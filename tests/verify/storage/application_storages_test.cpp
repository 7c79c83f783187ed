// Message, project, publication, drawing and designer storages.
#include <gtest/gtest.h>

#include <string>

#include "verify/storage/storage_fixtures.h"
#include "verify/storage/verifiers.h"

using namespace std::string_literals;
using magpie::test::CfbWriter;
using magpie::test::run_verifier_on;

namespace {

// Writes small storage files with CfbWriter, runs one verifier on each and compares the id it
// returns. Each table varies the one detail that a verifier decides by: a message class, the name
// of a storage, or a few bytes at a fixed place in a stream. The message verifier is also given a
// candidate id, which it may keep or replace. Further checks go through the whole driver, to show
// that a class identifier or a stream name in the file leads to the right verifier.
constexpr const char* kClass8 = "__substg1.0_001A001E";
// The last digit of the stream's name tells the text form: 001E goes with 8-bit text and 001F with
// UTF-16. The tests have to pair name and encoding accordingly.
constexpr const char* kClass16 = "__substg1.0_001A001F";

// The message-class table for both text forms and both candidates; the base
// answer is for candidate 1143 (one more for 1311), 0 for "the candidate".
TEST(MessageStorage, TellsMessageKindsByTheirClass) {
    // Some classes begin with another one that has a different answer:
    // IPM.Note.SMIME.MultipartSigned gives 1363 but IPM.Note.SMIME gives 1365, so the longer name
    // has to be told apart first. Classes without an entry of their own, such as IPM.Other, keep
    // the candidate, and so does REPORT.IPM.Note.DR although the NDR report does not.
    const struct {
        const char* message_class;
        uint16_t base;
    } cases[] = {
        {"IPM.Note", 0},
        {"IPM.Note.SMIME.MultipartSigned", 1363},
        {"IPM.Note.SMIME", 1365},
        {"IPM.Note.Secure", 1365},
        {"IPM.Note.NDR", 1357},
        {"IPM.Appointment", 1345},
        {"IPM.Activity", 1347},
        {"IPM.Contact", 1349},
        {"IPM.DistList", 1361},
        {"IPM.OLE.CLASS", 1345},
        {"IPM.Other", 0},
        {"IPM.Post", 1359},
        {"REPORT.IPM.Note.NDR", 1357},
        {"REPORT.IPM.Note.DR", 0},
        {"IPM.Schedule.Meeting.Request", 1345},
        {"IPM.StickyNote", 1351},
        {"IPM.Task", 1353},
        {"IPM.X", 0},
        {"IPM", 0},
    };
    for (const auto& c : cases) {
        for (bool wide : {false, true}) {
            const std::string text = wide ? magpie::test::utf16(c.message_class) : c.message_class;
            const std::string file = CfbWriter().stream(wide ? kClass16 : kClass8, text).bytes();
            for (uint16_t candidate : {uint16_t{1143}, uint16_t{1311}}) {
                SCOPED_TRACE(std::string(c.message_class) + (wide ? " wide " : " ") + std::to_string(candidate));
                // The comparison adds 0 or 1. For IPM.Task, with base 1353, candidate 1143 gives
                // 1353 and candidate 1311 gives 1354; for IPM.Note, with base 0, the candidate
                // itself is expected.
                const uint16_t expected = c.base ? c.base + (candidate == 1311) : candidate;
                EXPECT_EQ(run_verifier_on(file, [&](FIPROBE* p) { return FIVerifyMessageStorage(p, candidate); }),
                          expected);
            }
        }
    }
}

TEST(MessageStorage, SkypeItemsAreMessagesWhateverTheCandidate) {
    // The candidate is 1311, which a class without an entry would keep, so 1143 shows that this
    // class overrides it.
    const std::string file = CfbWriter().stream(kClass8, "IPM.SkypeTeams.Message").bytes();
    EXPECT_EQ(run_verifier_on(file, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1311); }), 1143);
}

TEST(MessageStorage, PrefersTheEightBitClass) {
    // The two streams name different classes so that the answer tells which was read: 1353 is the
    // task of the 8-bit stream, while the wide one would give 1359.
    const std::string both = CfbWriter().stream(kClass8, "IPM.Task").stream(kClass16, magpie::test::utf16("IPM.Post")).bytes();
    EXPECT_EQ(run_verifier_on(both, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1143); }), 1353);
    // Character 16 of a wide class is the low byte of its unit, at byte 32.
    const std::string long_wide = CfbWriter().stream(kClass16, magpie::test::utf16("REPORT.IPM.Note.NDR")).bytes();
    // Counted from zero, character 16 is the N of NDR. In REPORT.IPM.Note.DR it is a D, and that
    // class keeps the candidate, so a reader looking at the wrong byte would not arrive at 1357.
    EXPECT_EQ(run_verifier_on(long_wide, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1143); }), 1357);
}

TEST(MessageStorage, RejectsPlainStreamsAndStoragesWithoutAClass) {
    // The text is a valid message class, but it is not inside a storage, so the answer is 0 and
    // not the candidate.
    EXPECT_EQ(run_verifier_on("IPM.Note"s, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1143); }), 0);
    // A plain stream whose first byte is zero gets as far as the children.
    EXPECT_EQ(run_verifier_on("\0IPM.Note"s, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1143); }), 0);
    // Has the property stream of a message but no class stream in either form. The result is 0, so
    // a candidate is kept only when a class could be read.
    const std::string no_class = CfbWriter().stream("__properties_version1.0", "").bytes();
    EXPECT_EQ(run_verifier_on(no_class, [](FIPROBE* p) { return FIVerifyMessageStorage(p, 1311); }), 0);
}

TEST(MessageStorage, MessagesAreIdentifiedThroughTheDriver) {
    const auto message = magpie::test::class_id("{0006F046-0000-0000-C000-000000000046}");
    // 1350 is the contact answer 1349 plus one, so this class identifier leads to the verifier
    // with candidate 1311, and IPM.Note below gets that candidate back. The file without an
    // identifier gives the task's 1353, the answer for candidate 1143.
    EXPECT_EQ(magpie::test::identify(CfbWriter().root_class(message).stream(kClass8, "IPM.Contact").bytes()), 1350);
    EXPECT_EQ(magpie::test::identify(CfbWriter().root_class(message).stream(kClass8, "IPM.Note").bytes()), 1311);
    // Without a class identifier the property stream's name leads there.
    EXPECT_EQ(magpie::test::identify(CfbWriter()
                                         .stream("__properties_version1.0", "")
                                         .stream(kClass16, magpie::test::utf16("IPM.Task"))
                                         .bytes()),
              1353);
}

TEST(ProjectStorage, TellsGenerationsByTheirStorages) {
    // Puts the version digit at byte 51 with two bytes behind it. In the rows below "\x01" is a
    // literal of its own because C is a hexadecimal digit: written together, the escape would take
    // it in and spoil the stream's name.
    const auto comp_obj = [](char digit) { return std::string(51, 'x') + digit + "xx"; };
    // The names begin with three spaces, which are part of them. When "   19" and "   112" are
    // both there, the first decides, and it has to be a storage, since a stream of that name gives
    // 0. For "   114" a CompObj that is too short or holds another digit gives 1999, while a
    // missing one gives 0.
    const struct {
        const char* what;
        std::string file;
        uint16_t expected;
    } cases[] = {
        {"19", CfbWriter().storage("   19").storage("   112").bytes(), 1224},
        {"112", CfbWriter().storage("   112").bytes(), 1226},
        {"114 with version 4", CfbWriter().storage("   114").stream("\x01" "CompObj", comp_obj('4')).bytes(), 1228},
        {"114 with version 5", CfbWriter().storage("   114").stream("\x01" "CompObj", comp_obj('5')).bytes(), 1233},
        {"114 with version 6", CfbWriter().storage("   114").stream("\x01" "CompObj", comp_obj('6')).bytes(), 1245},
        {"114 with version 7", CfbWriter().storage("   114").stream("\x01" "CompObj", comp_obj('7')).bytes(), 1999},
        {"114 with a short CompObj", CfbWriter().storage("   114").stream("\x01" "CompObj", "short").bytes(), 1999},
        {"114 without CompObj", CfbWriter().storage("   114").bytes(), 0},
        {"19 as a stream", CfbWriter().stream("   19", "x").bytes(), 0},
        {"nothing", CfbWriter().stream("Other", "x").bytes(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_verifier_on(c.file, FIVerifyProjectStorage), c.expected);
    }
}

TEST(Publication, TellsVersionsByTheContentsHead) {
    // Byte 2 tells the generation, and the byte after it has to be zero. For 0x2c byte 6 decides
    // further: 0x0a gives 2278, anything else or an earlier end gives 2202. A stream of seven
    // bytes is enough for that, but three bytes are too few for any answer.
    const struct {
        std::string contents;
        uint16_t expected;
    } cases[] = {
        {"\xe8\xac\x22\x00"s, 2201},
        {"\xe8\xac\x2c\x00\x00\x00\x0a\x00"s, 2278},
        {"\xe8\xac\x2c\x00\x00\x00\x0a"s, 2278},
        {"\xe8\xac\x2c\x00\x00\x00\x0b\x00"s, 2202},
        {"\xe8\xac\x2c\x00"s, 2202},
        {"\xe8\xac\x2d\x00"s, 0},
        {"\xe8\xac\x22\x01"s, 0},
        {"\xe8\xad\x22\x00"s, 0},
        {"\xe8\xac\x22"s, 0},
    };
    for (const auto& c : cases) {
        // PrintToString writes the unprintable bytes as escapes, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(c.contents));
        EXPECT_EQ(run_verifier_on(CfbWriter().stream("Contents", c.contents).bytes(), FIVerifyPublication), c.expected);
    }
    EXPECT_EQ(run_verifier_on(CfbWriter().stream("Quill", "x").bytes(), FIVerifyPublication), 0);
}

TEST(DrawingStorage, TellsVersionsByTheFileVersion) {
    // The banner is 20 characters and four zero bytes, so the version starts at byte 24. The s
    // suffix keeps the zeros, which would otherwise end the string.
    const std::string banner = "Visio (TM) Drawing\r\n\0\0\0\0"s;
    // The part that decides is at byte 26: 3, 4, 5, 6 and 11 have ids, and 12 gives 0. A version
    // of only two bytes ends before that place and gives 0 as well.
    const struct {
        std::string version;
        uint16_t expected;
    } cases[] = {
        {"\x03\x00\x03\x00"s, 1607}, {"\x00\x00\x04\x00"s, 1586}, {"\x00\x00\x05\x00"s, 1595},
        {"\x00\x00\x06\x00"s, 1597}, {"\x00\x00\x0b\x00"s, 1631}, {"\x00\x00\x0c\x00"s, 0},
        {"\x00\x00"s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.version));
        EXPECT_EQ(run_verifier_on(CfbWriter().stream("VisioDocument", banner + c.version).bytes(), FIVerifyDrawingStorage),
                  c.expected);
    }
    EXPECT_EQ(run_verifier_on(CfbWriter().stream("Other", "x").bytes(), FIVerifyDrawingStorage), 0);
    // Inside a VisioDocument stream the same bytes give 1631; outside a storage they give 0.
    EXPECT_EQ(run_verifier_on(banner + "\x00\x00\x0b\x00"s, FIVerifyDrawingStorage), 0);
}

TEST(Designer, KeepsItsCandidateUnlessTheVersionSaysOtherwise) {
    const std::string head(13, 'd');
    // Thirteen bytes of filling put the version at bytes 13 and 14. With 14 bytes in all, its
    // second half is missing, and the 6 that is there does not count. Unlike the other verifiers
    // here this one does not answer 0 for a missing stream or a file that is no storage, but stays
    // at 1579.
    const struct {
        const char* what;
        std::string file;
        uint16_t expected;
    } cases[] = {
        {"version 5", CfbWriter().stream("DesignerDoc", head + "\x05\x00"s).bytes(), 1579},
        {"version 6", CfbWriter().stream("DesignerDoc", head + "\x06\x00"s).bytes(), 1608},
        {"14 bytes", CfbWriter().stream("DesignerDoc", head + "\x06"s).bytes(), 1579},
        {"no DesignerDoc", CfbWriter().stream("Other", "x").bytes(), 1579},
        {"plain stream", head + "\x06\x00"s, 1579},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_verifier_on(c.file, FIVerifyDesigner), c.expected);
    }
}

TEST(ApplicationStorages, ClassIdentifiersReachTheirVerifiersThroughTheDriver) {
    // Returns the writer by value with the root class set, so that each check can go on adding the
    // streams it needs.
    const auto of_class = [](const char* id) {
        CfbWriter w;
        w.root_class(magpie::test::class_id(id));
        return w;
    };
    using magpie::test::identify;
    // The class identifier only leads to a verifier; the contents still choose the version. The
    // storage "   112" gives 1226 here, as it does when the verifier is called directly.
    EXPECT_EQ(identify(of_class("{74B78F3A-C8C8-11D1-BE11-00C04FB6FAF1}").storage("   112").bytes()), 1226);
    EXPECT_EQ(identify(of_class("{00021201-0000-0000-00C0-000000000046}").stream("Contents", "\xe8\xac\x22\x00"s).bytes()),
              2201);
    EXPECT_EQ(identify(of_class("{00021A14-0000-0000-C000-000000000046}")
                           .stream("VisioDocument", "Visio (TM) Drawing\r\n\0\0\0\0\x00\x00\x06\x00"s)
                           .bytes()),
              1597);
    // Version 7 is answered like version 6. The value matters, as 1579 would also come back if the
    // stream had not been read.
    EXPECT_EQ(identify(of_class("{B989DFC6-59E1-11D2-868B-00C04FB179F2}")
                           .stream("DesignerDoc", std::string(13, 'd') + "\x07\x00"s)
                           .bytes()),
              1608);
}

}  // namespace
