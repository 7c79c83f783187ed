// The encryption-version and rights-management probes, and the
// rights-management remap of whole identifications.
#include <gtest/gtest.h>

#include <string>

#include "verify/storage/storage_fixtures.h"
#include "verify/storage/verifiers.h"

using namespace std::string_literals;
using magpie::test::CfbWriter;
using magpie::test::run_verifier_on;
using magpie::test::transform_primary;

namespace {

// Builds small compound files in memory and checks what the storage probes answer for them. The
// first two tests hand each file straight to one probe through run_verifier_on, so the number
// compared is that probe's own return value. The last test goes through identify instead, because
// the remap acts on an answer that the driver has already obtained from another verifier. Cases
// sit in tables, and SCOPED_TRACE puts the row's text into the message when one fails.
TEST(EncryptionVersion, ReadsTheMinorVersionOfACompleteHeader) {
    const struct {
        const char* what;
        std::string info;
        // The minor version is the 16-bit little-endian value at offset 2, so 04 00 04 00 gives 4.
        // The rows of 6 and 7 bytes hold that value whole and still expect -1: the probe wants 8
        // bytes before it answers.
        int32_t expected;
    } cases[] = {
        {"agile", "\x04\x00\x04\x00\x40\x00\x00\x00"s, 4},
        {"standard", "\x03\x00\x02\x00\x24\x00\x00\x00"s, 2},
        {"minor 3", "\x04\x00\x03\x00\x40\x00\x00\x00"s, -1},
        {"agile but 6 bytes", "\x04\x00\x04\x00\x40\x00"s, -1},
        {"agile but 7 bytes", "\x04\x00\x04\x00\x40\x00\x00"s, -1},
        {"minor cut", "\x04\x00\x04"s, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = CfbWriter().stream("EncryptionInfo", c.info).stream("EncryptedPackage", "x").bytes();
        EXPECT_EQ(run_verifier_on(file, FICheckEncryptionVersion), c.expected);
    }
    // A missing EncryptionInfo stream gives the same -1 as a short or unsupported one, so callers
    // cannot tell these apart.
    EXPECT_EQ(run_verifier_on(CfbWriter().stream("EncryptedPackage", "x").bytes(), FICheckEncryptionVersion), -1);
}

TEST(RightsManagement, NeedsTheWholePathAndTheExactTransform) {
    std::string last_differs = magpie::test::kRightsTransform;
    // Index 36 is the last digit before the closing brace of the 38-character identifier. The
    // length stays 38, so the byte count of 76 still fits and the comparison of the text itself
    // has to reject the row.
    last_differs[36] = '1';
    const struct {
        const char* what;
        std::string primary;
        const char* transform;
        int32_t expected;
    } cases[] = {
        {"rights-management transform", transform_primary(), "DRMEncryptedTransform", 1},
        {"transform storage named in another case", transform_primary(), "drmencryptedtransform", 1},
        {"byte count 78", transform_primary(magpie::test::kRightsTransform, 78), "DRMEncryptedTransform", 0},
        {"last character differs", transform_primary(last_differs), "DRMEncryptedTransform", 0},
        {"another transform storage", transform_primary(), "StrongEncryptionTransform", 0},
        {"Primary cut inside the identifier", transform_primary().substr(0, 80), "DRMEncryptedTransform", 0},
        {"Primary cut inside the count", transform_primary().substr(0, 10), "DRMEncryptedTransform", 0},
    };
    // In the Primary stream the count lies at offset 8 and the identifier at 12 to 87. Cutting at
    // 80 leaves 34 of its 38 characters, and cutting at 10 leaves half of the count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter w;
        magpie::test::add_rights_management(w.stream("EncryptedPackage", "x"), c.primary, c.transform);
        EXPECT_EQ(run_verifier_on(w.bytes(), FIIsRightsManagedStorage), c.expected);
    }
    // The path's steps must be storages, then a stream.
    const std::string primary_as_storage =
        CfbWriter().storage("\x06" "DataSpaces/TransformInfo/DRMEncryptedTransform/\x06" "Primary").bytes();
    EXPECT_EQ(run_verifier_on(primary_as_storage, FIIsRightsManagedStorage), 0);
    const std::string without_data_spaces =
        CfbWriter().stream("TransformInfo/DRMEncryptedTransform/\x06" "Primary", transform_primary()).bytes();
    // The stream's content is valid here; the missing first storage of the path is what makes the
    // answer 0.
    EXPECT_EQ(run_verifier_on(without_data_spaces, FIIsRightsManagedStorage), 0);
}

// A rights-managed storage carries a "DRMContent" stream behind a one-byte
// prefix; the driver then reports the rights-managed family of the answer.
TEST(RightsManagedRemap, AppliesToWhatTheWalkAnswered) {
    const std::string summary = magpie::test::property_set({magpie::test::application_name("Microsoft Word 8.0")});
    const auto word = magpie::test::class_id("{00020906-0000-0000-C000-000000000046}");
    // The prefix byte and "DRMContent" are separate literals because D is a hexadecimal digit and
    // would otherwise be read as part of the escape. The same Word storage without that stream
    // answers 1126, and MN0 alone answers 1105.
    const struct {
        const char* what;
        std::string file;
        const char* name;
        uint16_t expected;
    } cases[] = {
        {"Word document", CfbWriter().root_class(word).stream("\x05SummaryInformation", summary).stream("\x09" "DRMContent", "x").bytes(),
         nullptr, 1317},
        {"prefix byte 21", CfbWriter().root_class(word).stream("\x05SummaryInformation", summary).stream("\x15" "DRMContent", "x").bytes(),
         nullptr, 1317},
        {"encrypted package", CfbWriter().stream("EncryptedPackage", "x").stream("\x09" "DRMContent", "x").bytes(), "a.docx",
         1458},
        {"workbook", CfbWriter().stream("Workbook", "\x09\x08\x10\x00\x00\x06\x05\x00\xbc\x1f\xcd\x07"s).stream("\x09" "DRMContent", "x").bytes(),
         nullptr, 1458},
        {"presentation", CfbWriter().stream("PowerPoint Document", "\x03\x00"s).stream("\x09" "DRMContent", "x").bytes(), nullptr,
         1642},
        {"other answer", CfbWriter().stream("MN0", "").stream("\x09" "DRMContent", "x").bytes(), nullptr, 1316},
        {"prefix byte 6 is no rights management", CfbWriter().stream("MN0", "").stream("\x06" "DRMContent", "x").bytes(), nullptr,
         1105},
        {"prefix byte 22 is no rights management", CfbWriter().stream("MN0", "").stream("\x16" "DRMContent", "x").bytes(), nullptr,
         1105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(magpie::test::identify(c.file, c.name), c.expected);
    }
}

}  // namespace
