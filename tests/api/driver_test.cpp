// The identification driver: extension capture, storage inputs, the
// rights-managed remap, the empty-file status, rewinding, lifecycle.
#include <gtest/gtest.h>

#include <string>

#include "api/driver.h"
#include "magpie/fi.h"
#include "magpie/host.h"
#include "support/custom_stream.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::CustomStream;

namespace {

// Drives the identification entry points over in-memory streams and temporary files, and checks
// both the answer and the trace that tells how it was reached. Many tests build a CustomStream,
// set fields such as its name, class id or children, and pass its handle to identify_handle or
// FIIdHandle. extension_of keeps only the trace's extension and drops the result, so name parsing
// can be checked apart from the contents. The option test changes process-wide state and restores
// it; the FIInit test pairs each call with FIDeInit.
std::string extension_of(CustomStream& s) {
    magpie::detail::IdentifyTrace trace;
    uint16_t result = 0;
    magpie::detail::identify_handle(s.handle(), FIFLAG_DECIDE_TEXT, &result, &trace);
    return trace.extension;
}

TEST(Driver, ExtensionForms) {
    // The rows pin three steps: take what follows the last dot, cut it to four characters,
    // upper-case it. So "pic.jpeg2" loses its 2, and "dir.d/file" gives "D/FI" because a slash
    // does not end an extension here.
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"photo.jpeg", "JPEG"}, {"archive.tar.gz", "GZ"}, {"README", ""},     {"trailing.", ""},
        {"pic.jpeg2", "JPEG"},  {"dir.d/file", "D/FI"},   {"a.Doc", "DOC"},
    };
    for (const auto& c : cases) {
        CustomStream s("data");
        s.name = c.name;
        EXPECT_EQ(extension_of(s), c.extension) << c.name;
    }
    CustomStream wide("data");
    wide.wide_name = u"Report.doc";
    EXPECT_EQ(extension_of(wide), "DOC");
    CustomStream nameless("data");
    EXPECT_EQ(extension_of(nameless), "");
}

TEST(Driver, FileStreamsNameOnlyTheLastComponent) {
    // The dot of a folder name never becomes an extension.
    magpie::test::TempFile f("hello", "noext");
    HIOFILE h = nullptr;
    ASSERT_EQ(IOOpen(&h, IOTYPE_PATH, f.path().c_str(), 1), 0);
    // info is passed no buffer size, so the array itself has to be large enough for the name.
    char name[260];
    ASSERT_EQ(h->info(h, IOINFO_NAME, name), 0);
    EXPECT_STREQ(name, "noext");
    h->close(h);
}

TEST(Driver, TraceNamesTheDecidingRecordAndCandidate) {
    // The s suffix keeps the trailing zero byte; a plain literal would be cut there when converted
    // to a string.
    CustomStream gif("GIF89a\x01\x00"s), text("plain words, nothing else\n"s);
    magpie::detail::IdentifyTrace trace;
    uint16_t result = 0;
    magpie::detail::identify_handle(gif.handle(), FIFLAG_DECIDE_TEXT, &result, &trace);
    EXPECT_EQ(trace.record, 211);
    EXPECT_EQ(trace.candidate, 0);
    // The trace is reused on purpose: the second run has to replace 211 and 0 left by the first.
    magpie::detail::identify_handle(text.handle(), FIFLAG_DECIDE_TEXT, &result, &trace);
    EXPECT_EQ(trace.record, 541);
    EXPECT_EQ(trace.candidate, 1170);
    // With no remap in play, the walk's answer and the reported one are the same.
    EXPECT_EQ(trace.walk_result, result);
}

TEST(Driver, RewindsTheHandle) {
    CustomStream s("GIF89a..."s + std::string(5000, 'x'));
    uint16_t result = 0;
    // Offset 1234 lies in the filler, so 1503 can only come from a driver that goes back to the
    // start before reading.
    s.pos = 1234;
    EXPECT_EQ(FIIdHandle(s.handle(), FIFLAG_DECIDE_TEXT, &result), 0);
    EXPECT_EQ(result, 1503);
    EXPECT_EQ(s.pos, 0);
}

TEST(Driver, StorageClassRecordsNeedAReadableClassId) {
    // {0002B401-0000-0000-C000-000000000046} is claimed outright by its record.
    const std::string cls = "\x01\xb4\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"s;
    CustomStream s;
    s.storage = true;
    // The first three fields of a class id are stored little-endian, so 0002B401 becomes the bytes
    // 01 B4 02 00.
    std::memcpy(s.class_id, cls.data(), 16);
    uint16_t result = 0;
    FIIdHandle(s.handle(), FIFLAG_DECIDE_TEXT, &result);
    EXPECT_EQ(result, 1434);

    s.class_id_readable = false;  // then it is treated as a plain stream
    FIIdHandle(s.handle(), FIFLAG_DECIDE_TEXT, &result);
    EXPECT_NE(result, 1434);
}

TEST(Driver, RightsManagedStoragesAreRemapped) {
    const std::string cls = "\x01\xb4\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"s;
    CustomStream s;
    s.storage = true;
    std::memcpy(s.class_id, cls.data(), 16);
    // The literal is split because a hex escape runs on through hex digits: unsplit, the D of
    // DRMContent would be read as part of \x09.
    s.children = {"\x09" "DRMContent"};
    uint16_t result = 0;
    magpie::detail::IdentifyTrace trace;
    magpie::detail::identify_handle(s.handle(), FIFLAG_DECIDE_TEXT, &result, &trace);
    EXPECT_TRUE(trace.rights_managed);
    // The trace keeps the walk's own answer, 1434, while the caller's result holds the remapped
    // one.
    EXPECT_EQ(trace.walk_result, 1434);
    EXPECT_EQ(result, 1316);  // "any other" row of the remap
}

TEST(Driver, RemapTable) {
    using magpie::detail::rights_managed_remap;
    // The last two rows have no entry of their own and fall to 1316, even 1999.
    const std::pair<uint16_t, uint16_t> rows[] = {
        {1146, 1317}, {1126, 1317}, {1436, 1458}, {1441, 1458}, {1451, 1458}, {1456, 1459},
        {1538, 1642}, {1600, 1642}, {1637, 1643}, {1999, 1316}, {1503, 1316},
    };
    for (auto [walk, reported] : rows) EXPECT_EQ(rights_managed_remap(walk), reported) << walk;
}

TEST(Driver, RightsManagedStorageLeftToTheTextAnalysisIsRemappedToo) {
    // The table's last record hands every unclaimed input to the text
    // analysis, whose 1999 is a final answer of the walk: the remap's "any
    // other" row then applies.
    CustomStream s;
    s.storage = true;
    // The literal is longer than a class id; only its first 16 bytes are copied.
    std::memcpy(s.class_id, "\x11\x22\x33\x44 no record's id", 16);
    s.children = {"\x07" "DRMContent"};
    uint16_t result = 0;
    magpie::detail::IdentifyTrace trace;
    magpie::detail::identify_handle(s.handle(), FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT, &result, &trace);
    EXPECT_TRUE(trace.rights_managed);
    EXPECT_EQ(trace.record, 541);
    EXPECT_EQ(trace.walk_result, 1999);
    EXPECT_EQ(result, 1316);
}

TEST(Driver, FlagsOrOption338486GateTheFallbackTurn) {
    using magpie::detail::text_fallback_allowed;
    EXPECT_TRUE(text_fallback_allowed(FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT));
    // Holds only while bit 0 of the global option is clear, so it has to run before the loop below
    // sets it.
    EXPECT_FALSE(text_fallback_allowed(FIFLAG_DECIDE_TEXT));
    HOPTIONSET set = UTGetGlobalOptionSet();
    uint32_t saved = 0, size = 4;
    ASSERT_EQ(UTGetOption(set, UTOPT_TEXT_FALLBACK, &saved, &size), 0);
    // Bit 0 alone decides: 1 and 3 allow the fallback, 0 and 2 do not.
    for (uint32_t value : {0u, 1u, 2u, 3u}) {
        UTSetOption(set, UTOPT_TEXT_FALLBACK, &value, 4);
        EXPECT_EQ(text_fallback_allowed(0), (value & 1) != 0) << value;
        EXPECT_EQ(text_fallback_allowed(FIFLAG_ALLOW_TEXT), (value & 1) != 0) << "value 1 alone is not read";
    }
    // The option set is shared by the whole process; without this, the last value, 3, would leave
    // the fallback on for later tests.
    UTSetOption(set, UTOPT_TEXT_FALLBACK, &saved, 4);
}

TEST(Driver, EmptyFileHasItsOwnStatusAndLine) {
    magpie::test::TempFile empty("", "empty.txt");
    uint16_t result = 0;
    testing::internal::CaptureStdout();
    const uint16_t status = FIIdFile(IOTYPE_PATH, empty.path().c_str(), 0, &result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, FISTATUS_EMPTY);
    EXPECT_EQ(result, 1999);
    EXPECT_EQ(out, "An error occurred during the FI process. File is Empty.\n");

    // Five bytes of junk are the counterpart: unrecognised but not empty, so status 0 and nothing
    // printed.
    magpie::test::TempFile junk("\x01\x02\x03\x04\x05"s, "junk.bin");
    testing::internal::CaptureStdout();
    EXPECT_EQ(FIIdFile(IOTYPE_PATH, junk.path().c_str(), 0, &result), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Driver, MissingFileFailsWithoutAResult) {
    // 77 is a marker: the 0 expected below shows that a failed open still writes the result.
    uint16_t result = 77;
    EXPECT_EQ(FIIdFile(IOTYPE_PATH, "/nonexistent/magpie/file", 0, &result), 0xFFFF);
    EXPECT_EQ(result, 0);
}

TEST(Driver, FIIdFileExFetchesTheDisplayName) {
    const std::string gif = "GIF89a\x01\x00\x01\x00"s;
    IOMEMSPEC spec{gif.data(), gif.size(), nullptr};
    uint16_t result = 0;
    char name[128] = "unchanged";
    ASSERT_EQ(FIIdFileEx(IOTYPE_MEMORY, &spec, 0, &result, name, sizeof name), 0);
    EXPECT_EQ(result, 1503);
    char expected[128];
    FIGetIDString(1503, expected, sizeof expected);
    EXPECT_STREQ(name, expected);
    // A null name buffer of size 0 is accepted and merely skips the name.
    EXPECT_EQ(FIIdFileEx(IOTYPE_MEMORY, &spec, 0, &result, nullptr, 0), 0);
}

TEST(Driver, SpecialCheckOtherThan4050ReadsNothing) {
    CustomStream s("begin 644 x\n");
    EXPECT_EQ(FIIdSpecial(s.handle(), 4051), 0);
    EXPECT_EQ(FIIdSpecial(s.handle(), 0), 0);
    // The counters show that the check number is judged before the stream is touched.
    EXPECT_EQ(s.reads, 0);
    EXPECT_EQ(s.seeks, 0);
}

TEST(Driver, InitSetsHostFlagAndCountsNestedCalls) {
    EXPECT_EQ(FIInit(), 0);
    EXPECT_EQ(FIInit(), 0);  // a second initialisation also reports success
    uint32_t value = 0, size = 4;
    ASSERT_EQ(UTGetOption(UTGetGlobalOptionSet(), UTOPT_HOST_FLAGS, &value, &size), 0);
    EXPECT_TRUE(value & 4);
    // Two calls, one for each FIInit above, so no initialisation is left outstanding.
    EXPECT_EQ(FIDeInit(), 0);
    EXPECT_EQ(FIDeInit(), 0);
}

TEST(Driver, NullHandleAnswersUnidentified) {
    uint16_t result = 0;
    EXPECT_EQ(FIIdHandle(nullptr, 0, &result), -1);
    // Unlike a missing file, which leaves 0, a null handle yields the unidentified id along with
    // the failure.
    EXPECT_EQ(result, 1999);
}

}  // namespace
