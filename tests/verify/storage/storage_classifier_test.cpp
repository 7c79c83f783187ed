// The generic storage classifier: which child decides, the follow-up tests
// on its first bytes, and the encrypted-package rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "magpie/magpie.hpp"
#include "support/streams.h"
#include "verify/storage/storage_fixtures.h"
#include "verify/storage/verifiers.h"

using namespace std::string_literals;
using magpie::test::CfbWriter;

namespace {

using Build = std::function<void(CfbWriter&)>;

// Feeds the generic classifier storages described by table rows and compares the type ID it
// returns. A row holds a Build function that adds children to a fresh CfbWriter; the finished
// bytes are opened as a storage and passed to FIVerifyGenericStorage together with the row's
// extension. The first table leaves the root class unset, and the second sets one to see when
// children may decide despite it and when the probe is marked damaged. Separate tests repeat a few
// cases through the driver and the public API, where the extension comes from a file name.
struct Case {
    const char* what;
    Build build;
    // Written without a dot and matched regardless of case, as the DOCX and docx rows show. The
    // empty string stands for no extension.
    const char* extension;
    uint16_t expected;
};

// googletest finds this overload by argument-dependent lookup and prints the row's text; otherwise
// it would dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The lambda captures by value because it runs long after this call has returned. The name is
// copied as a pointer, so it must be a string literal or something that lives as long.
Build stream(const char* name, std::string data) {
    return [=](CfbWriter& w) { w.stream(name, data); };
}
// Adds the children of a first, then those of b. Nested calls combine three or more parts.
Build both(Build a, Build b) {
    return [=](CfbWriter& w) { a(w), b(w); };
}

// These strings are copied into kCases during dynamic initialization, which runs in order of
// definition within a source file. They must stay above the table, or its rows would read them
// before they are constructed.
const std::string kWordPerfect = "\xff" "WPC"s;
const std::string kAgile = magpie::test::encryption_info(4, 4);
// Minor version 2 does not lead to the agile IDs: with XLSX it gives 1456, where kAgile gives
// 1482.
const std::string kStandard = magpie::test::encryption_info(3, 2);

// Wrapped in a lambda so that the default arguments of add_rights_management apply; they would be
// lost if the function itself were stored in a Build.
Build rights_managed() {
    return [](CfbWriter& w) { magpie::test::add_rights_management(w); };
}

// Rows with two children fix the precedence: PP40 and PowerPoint Document each win over
// WordDocument, and WordDocument beside EncryptedPackage outranks the extension, so XLSX still
// gives 1313. The WordDocument version is the 16-bit little-endian value at offset 2: 65 00 is 101
// and gives 1082, while 00 6A is 27136 and goes to the Word verifier. For a WPC header the byte at
// offset 9 selects the type, 0A giving 1107 and 16 giving 1556; a stream too short to hold it gets
// 1555.
const Case kCases[] = {
    {"nothing known", stream("Other", "x"), "", 0},
    {"PP40", stream("PP40", "x"), "", 1538},
    {"PP40 before anything else", both(stream("PP40", ""), stream("WordDocument", "\xec\xa5\xc1\x00"s)), "", 1538},
    {"dual-storage presentation", [](CfbWriter& w) { w.storage("PP97_DUALSTORAGE"); }, "", 1592},
    {"PowerPoint Document 03 00", stream("PowerPoint Document", "\x03\x00\x00\x00"s), "", 1543},
    {"PowerPoint Document 0F 00", stream("PowerPoint Document", "\x0f\x00"s), "", 1600},
    {"PowerPoint Document of one byte", stream("PowerPoint Document", "\x03"), "", 0},
    {"PowerPoint Document before WordDocument",
     both(stream("PowerPoint Document", "\x03\x00"s), stream("WordDocument", "\xec\xa5\x65\x00"s)), "", 1543},
    {"WordDocument version 101", stream("WordDocument", "\xec\xa5\x65\x00"s), "", 1082},
    {"WordDocument version 193 goes to the Word verifier", stream("WordDocument", "\xec\xa5\xc1\x00"s), "", 1146},
    {"WordDocument with a high version byte", stream("WordDocument", "\xec\xa5\x00\x6a"s), "", 1146},
    {"WordDocument of 3 bytes", stream("WordDocument", "\xec\xa5\xc1"s), "", 0},
    {"NOVELL_MAIN", stream("NOVELL_MAIN", ""), "", 1433},
    {"PerfectOffice_MAIN suite header", stream("PerfectOffice_MAIN", "\x00\x00\x02\x00\x07\x10"s), "", 1444},
    {"PerfectOffice_MAIN other word", stream("PerfectOffice_MAIN", "\x00\x00\x02\x00\x08\x10"s), "", 0},
    {"PerfectOffice_MAIN WPC of 6 bytes", stream("PerfectOffice_MAIN", kWordPerfect + "\x10\x00"s), "", 1555},
    {"PerfectOffice_MAIN WPC type 0A", stream("PerfectOffice_MAIN", kWordPerfect + "\x10\x00\x00\x00\x01\x0a"s),
     "", 1107},
    {"PerfectOffice_MAIN WPC type 16", stream("PerfectOffice_MAIN", kWordPerfect + "\x10\x00\x00\x00\x01\x16"s),
     "", 1556},
    {"PerfectOffice_MAIN WPC other type", stream("PerfectOffice_MAIN", kWordPerfect + "\x10\x00\x00\x00\x01\x0b"s),
     "", 1555},
    {"PerfectOffice_MAIN other header", stream("PerfectOffice_MAIN", "\xfeWPC\x10\x00"s), "", 0},
    {"Book", stream("Book", ""), "", 1424},
    {"BOOK", stream("BOOK", "\x09\x08"s), "", 1424},
    {"WksSSWorkBook", stream("WksSSWorkBook", ""), "", 1460},
    {"WksSSChart", stream("WksSSChart", ""), "", 1460},
    {"Workbook goes to the workbook verifier", stream("Workbook", "\x09\x08\x10\x00\x00\x06\x05\x00\xbc\x1f\xcd\x07"s),
     "", 1448},
    {"WORKBOOK of 9 bytes", stream("WORKBOOK", "\x09\x08\x10\x00\x00\x06\x05\x00\xbc"s), "", 1438},
    {"NativeContent_MAIN of 8 bytes", stream("NativeContent_MAIN", "12345678"), "", 1445},
    {"NativeContent_MAIN of 7 bytes", stream("NativeContent_MAIN", "1234567"), "", 0},
    {"HWP FileHeader", stream("FileHeader", "HWP Document File"), "", 1180},
    {"other FileHeader", stream("FileHeader", "HWP Dacument File"), "", 0},
    {"VisioDocument goes to the drawing verifier",
     stream("VisioDocument", "Visio (TM) Drawing\r\n\0\0\0\0\x00\x00\x0b\x00"s), "", 1631},
    {"VisioDocument too short", stream("VisioDocument", "Visio (TM) Drawing\r\n"), "", 0},
    {"MN0", stream("MN0", ""), "", 1105},
    {"message properties go to the message verifier",
     both(stream("__properties_version1.0", ""), stream("__substg1.0_001A001E", "IPM.Task")), "", 1353},
    {"message properties without a class", stream("__properties_version1.0", ""), "", 0},

    // Encrypted packages.
    {"EncryptedPackage as DOCX", stream("EncryptedPackage", "x"), "DOCX", 1313},
    {"EncryptedPackage as docx", stream("EncryptedPackage", "x"), "docx", 1313},
    {"EncryptedPackage as DOTM", stream("EncryptedPackage", "x"), "DOTM", 1313},
    {"EncryptedPackage as XLSM", stream("EncryptedPackage", "x"), "XLSM", 1456},
    {"EncryptedPackage as PPSX", stream("EncryptedPackage", "x"), "PPSX", 1637},
    {"EncryptedPackage as XLSB", stream("EncryptedPackage", "x"), "XLSB", 1470},
    {"EncryptedPackage as ZIP", stream("EncryptedPackage", "x"), "ZIP", 1819},
    {"EncryptedPackage without extension", stream("EncryptedPackage", "x"), "", 1819},
    {"EncryptedPackage prefix of an extension", stream("EncryptedPackage", "x"), "DOC", 1819},
    {"EncryptedPackage beside WordDocument", both(stream("EncryptedPackage", "x"), stream("WordDocument", "")), "XLSX",
     1313},
    {"agile DOCX", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), "DOCX", 1355},
    {"agile XLSX", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), "XLSX", 1482},
    {"agile XLSB", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), "XLSB", 1483},
    {"agile PPTX", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), "PPTX", 2228},
    {"agile unknown package", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), "", 1819},
    {"agile beside WordDocument",
     both(both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), stream("WordDocument", "")), "",
     1355},
    {"standard XLSX", both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kStandard)), "XLSX", 1456},
    {"rights-managed DOCX", both(stream("EncryptedPackage", "x"), rights_managed()), "DOCX", 1318},
    {"rights-managed XLSX", both(stream("EncryptedPackage", "x"), rights_managed()), "XLSX", 1459},
    {"rights-managed PPTM", both(stream("EncryptedPackage", "x"), rights_managed()), "PPTM", 1643},
    {"rights-managed XLSB", both(stream("EncryptedPackage", "x"), rights_managed()), "XLSB", 1470},
    {"rights-managed unknown package", both(stream("EncryptedPackage", "x"), rights_managed()), "", 1819},
    {"agile wins over rights management",
     both(both(stream("EncryptedPackage", "x"), stream("EncryptionInfo", kAgile)), rights_managed()), "PPTX", 2228},
};

class GenericStorage : public ::testing::TestWithParam<Case> {};

TEST_P(GenericStorage, ClassifiesByChildren) {
    const Case& c = GetParam();
    CfbWriter w;
    c.build(w);
    const std::string file = w.bytes();
    // The extension goes in directly, so the row tests the classifier without the driver's
    // handling of file names.
    EXPECT_EQ(magpie::test::run_verifier_on(file, [&](FIPROBE* p) { return FIVerifyGenericStorage(p, c.extension); }),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, GenericStorage, ::testing::ValuesIn(kCases), [](const auto& info) {
    // googletest requires parameter names that are unique within the suite and made of letters,
    // digits and underscores. A new row therefore needs a text that stays distinct after this
    // conversion.
    return magpie::test::case_name(info.param.what);
});

TEST(GenericStorageInput, APlainStreamIsNoMatch) {
    // The child names appear as text and the extension would suit an encrypted package, yet the
    // answer is 0: names count as entries of a storage, not as content.
    const std::string plain = "PP40 EncryptedPackage WordDocument";
    EXPECT_EQ(magpie::test::run_verifier_on(plain, [](FIPROBE* p) { return FIVerifyGenericStorage(p, "DOCX"); }), 0);
}

TEST(GenericStorageInput, DecidesStoragesWithoutAClassThroughTheDriver) {
    // The all-zero class identifier hands the storage to the classifier,
    // which gets the extension the driver captured.
    const std::string file = CfbWriter().stream("EncryptedPackage", "x").stream("EncryptionInfo", kAgile).bytes();
    // The same bytes get two answers, so the file name's extension alone tells the encrypted
    // workbook from the encrypted presentation.
    EXPECT_EQ(magpie::test::identify(file, "budget.xlsb"), 1483);
    EXPECT_EQ(magpie::test::identify(file, "budget.pptm"), 2228);
    // An empty PP40 stream with no file name is enough, because the child's presence decides.
    EXPECT_EQ(magpie::test::identify(CfbWriter().stream("PP40", "").bytes()), 1538);
}

}  // namespace

// --- storages of a class no record names ------------------------------------------

namespace {

using magpie::test::class_id;

// A class that no record of the table names, as a damaged header leaves it.
const char* const kMangledClass = "{00020820-0000-0000-C000-0000000000FF}";

struct ClassCase {
    const char* what;
    const char* root_class;
    Build build;
    uint16_t expected;
    // The flag expected on the probe after the call. It is set in the rows where children identify
    // a storage under the mangled class, and stays clear when the answer is 0 or when the class is
    // the add-in's own.
    bool damaged;
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.what; }

// The presentation rows reuse the first bytes of the earlier table and expect the same IDs, 1543
// and 1600, so a mangled class changes the flag and not the type. A Book stream gives 1424 when no
// class is set, but 0 under the early class. Contents is a name that needs its first bytes
// checked: the row with plain text there stays unidentified.
const ClassCase kClassCases[] = {
    {"presentation under a mangled class", kMangledClass, stream("PowerPoint Document", "\x03\x00\x00\x00"s), 1543,
     true},
    {"later presentation under a mangled class", kMangledClass, stream("PowerPoint Document", "\x0f\x00\x00\x00"s),
     1600, true},
    {"publication under a mangled class", kMangledClass, stream("Contents", "\xe8\xac\x2c\x00\x00\x00\x0a\x00"s), 2278,
     true},
    {"Contents without the publication head", kMangledClass, stream("Contents", "plain contents"), 0, false},
    {"children of no known application", kMangledClass, stream("Data", "x"), 0, false},
    {"PowerPoint add-in", "{817246F0-720A-11CF-8718-00AA0060263B}",
     both(stream("VBA/dir", "x"), stream("PROJECT", "ID=\"{}\"")), 1581, false},
    // Its own record ran first and declined; the children do not overrule it.
    {"early class with a Book it rejected", "{00020900-0000-0000-C000-000000000046}",
     stream("Book", "\x09\x01\x04\x00"s), 0, false},
};

// A fixture of its own, since TestWithParam is tied to one parameter type and these rows are
// ClassCase.
class ClassOfNoRecord : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassOfNoRecord, ClassifiesByApplication) {
    const ClassCase& c = GetParam();
    CfbWriter w;
    w.root_class(class_id(c.root_class));
    c.build(w);
    bool damaged = false;
    const uint16_t got = magpie::test::run_verifier_on(w.bytes(), [&](FIPROBE* p) {
        // The empty extension leaves the root class and the children as the only evidence.
        const uint16_t t = FIVerifyGenericStorage(p, "");
        // The flag has to be copied here, after the verifier has run and while the probe exists:
        // the guard that owns the probe is local to run_verifier_on and is gone once that returns.
        damaged = p->damaged;
        return t;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(damaged, c.damaged);
}

INSTANTIATE_TEST_SUITE_P(Classes, ClassOfNoRecord, ::testing::ValuesIn(kClassCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(ClassOfNoRecordThroughTheApi, DamagedAnswersCarryTheFlag) {
    const std::string workbook = CfbWriter()
                                     .root_class(class_id(kMangledClass))
                                     .stream("Workbook", "\x09\x08\x10\x00\x00\x06\x05\x00"s + std::string(12, '\0'))
                                     .bytes();
    const magpie::Identification r = magpie::identify_buffer(workbook.data(), workbook.size(), "budget.xls");
    // Compares the family with that of 1424 instead of one exact ID, and prints the ID if they
    // differ.
    EXPECT_EQ(r.type().family, magpie::type_info(1424).family) << r.id;
    EXPECT_TRUE(r.damaged);

    // The same presentation stream as under the mangled class, now with no class set: the type is
    // again 1543 but the flag stays clear.
    const std::string sound = CfbWriter().stream("PowerPoint Document", "\x03\x00\x00\x00"s).bytes();
    const magpie::Identification s = magpie::identify_buffer(sound.data(), sound.size(), "talk.ppt");
    EXPECT_EQ(s.id, 1543);
    EXPECT_FALSE(s.damaged);

    const std::string unknown = CfbWriter().root_class(class_id(kMangledClass)).stream("Data", "x").bytes();
    const magpie::Identification u = magpie::identify_buffer(unknown.data(), unknown.size(), "x.bin");
    // Where the classifier itself returns 0 for these children, the API reports 1999. An unknown
    // class alone does not count as damage; the flag needs children that were recognised.
    EXPECT_EQ(u.id, 1999);
    EXPECT_FALSE(u.damaged);
}

}  // namespace
