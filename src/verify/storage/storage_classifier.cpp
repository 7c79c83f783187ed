// Storages whose class identifier is all zero say nothing about their
// application; the names of their children do. The rows below are tried in
// order and the first child that exists decides, some after a look at its
// first bytes, four by handing over to a more specific verifier. The order
// is what tells apart the office formats sharing this container: a
// presentation may also carry a "WordDocument" stream, an encrypted package
// a "WordDocument" decoy, and so on.
//
// Storages whose class no record of the table names come here too. A few
// such classes belong to an application all the same (public class lists
// give them to it); any other such class is taken for a mangled one, and
// when the children still name a known application's streams the answer is
// that application's file, marked damaged.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "engine/interpreter.h"
#include "engine/opcodes.h"
#include "verify/storage/children.h"
#include "verify/storage/verifiers.h"

namespace {

using magpie::detail::Child;
using magpie::detail::dword_be_at;
using magpie::detail::dword_le_at;

enum class FollowUp : uint8_t {
    kNone,
    kEncryptedPackage,
    kFirstWord,
    kWordVersion,
    kWordPerfectHeader,
    kLength,
    kHwpHeader,
};

struct ChildRow {
    const char* name;
    uint32_t kind;
    uint16_t type_id;
    FollowUp follow_up;
};

constexpr uint32_t kStream = IOOPEN_CHILD_STREAM;
constexpr uint32_t kStorage = IOOPEN_CHILD_STORAGE;

constexpr uint16_t kWordBinary = 1146;
constexpr uint16_t kWorkbook = 1446;
constexpr uint16_t kMessage = 1143;
constexpr uint16_t kDrawing = 1631;

constexpr ChildRow kRows[] = {
    {"PP40", kStream, 1538, FollowUp::kNone},
    {"EncryptedPackage", kStream, 1819, FollowUp::kEncryptedPackage},
    {"PP97_DUALSTORAGE", kStorage, 1592, FollowUp::kNone},
    {"PowerPoint Document", kStream, 1543, FollowUp::kFirstWord},
    {"WordDocument", kStream, 1082, FollowUp::kWordVersion},
    {"NOVELL_MAIN", kStream, 1433, FollowUp::kNone},
    {"PerfectOffice_MAIN", kStream, 1555, FollowUp::kWordPerfectHeader},
    {"Book", kStream, 1424, FollowUp::kNone},
    {"BOOK", kStream, 1424, FollowUp::kNone},
    {"WksSSChart", kStream, 1460, FollowUp::kNone},
    {"WksSSWorkBook", kStream, 1460, FollowUp::kNone},
    {"Workbook", kStream, kWorkbook, FollowUp::kNone},
    {"WORKBOOK", kStream, kWorkbook, FollowUp::kNone},
    {"NativeContent_MAIN", kStream, 1445, FollowUp::kLength},
    {"FileHeader", kStream, 1180, FollowUp::kHwpHeader},
    {"VisioDocument", kStream, kDrawing, FollowUp::kNone},
    {"MN0", kStream, 1105, FollowUp::kNone},
    {"__properties_version1.0", kStream, kMessage, FollowUp::kNone},
};

// Classes without a record of their own whose application is known, in
// their in-memory byte order.
struct ClassRow {
    uint8_t class_id[16];
    uint16_t type_id;
};

constexpr ClassRow kApplicationClasses[] = {
    // {817246F0-720A-11CF-8718-00AA0060263B}: PowerPoint add-ins (.ppa),
    // storages that hold little but a VBA project.
    {{0xF0, 0x46, 0x72, 0x81, 0x0A, 0x72, 0xCF, 0x11, 0x87, 0x18, 0x00, 0xAA, 0x00, 0x60, 0x26, 0x3B}, 1581},
};

// Encrypted packages: the package kind by the file-name extension, searched
// in this order.
struct ExtensionRow {
    const char* extension;
    uint16_t type_id;
};

constexpr ExtensionRow kExtensions[] = {
    {"PPTX", 1637}, {"PPTM", 1637}, {"POTX", 1637}, {"POTM", 1637}, {"PPSM", 1637}, {"PPSX", 1637},
    {"XLSX", 1456}, {"XLTX", 1456}, {"XLSM", 1456}, {"XLAM", 1456}, {"XLTM", 1456},
    {"DOCX", 1313}, {"DOTX", 1313}, {"DOCM", 1313}, {"DOTM", 1313},
    {"XLSB", 1470},
};
constexpr uint16_t kEncryptedDocument = 1313;
constexpr uint16_t kUnknownPackage = 1819;

// The refinements by encryption layout (agile, minor version 4) and by
// rights management: {package, agile, rights-managed}; 0 keeps the package.
struct PackageVariants {
    uint16_t package;
    uint16_t agile;
    uint16_t rights_managed;
};

constexpr PackageVariants kVariants[] = {
    {1313, 1355, 1318},
    {1456, 1482, 1459},
    {1470, 1483, 0},
    {1637, 2228, 1643},
};

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

uint16_t package_by_extension(const char* extension) {
    if (!extension) return kUnknownPackage;
    for (const ExtensionRow& row : kExtensions)
        if (equal_ignoring_case(row.extension, extension)) return row.type_id;
    return kUnknownPackage;
}

uint16_t encrypted_package(FIPROBE* storage, const char* extension) {
    // A "WordDocument" beside the package marks an encrypted Word document,
    // whatever the extension says.
    uint16_t r = Child(storage, kStream, "WordDocument") ? kEncryptedDocument : package_by_extension(extension);
    const PackageVariants* variants = nullptr;
    for (const PackageVariants& v : kVariants)
        if (v.package == r) variants = &v;
    if (!variants) return r;
    if (FICheckEncryptionVersion(storage) == 4) return variants->agile;
    if (FIIsRightsManagedStorage(storage) && variants->rights_managed) return variants->rights_managed;
    return r;
}

// "PowerPoint Document": the first record's version word.
uint16_t first_word(FIPROBE* p) {
    const int32_t w = FIProbeGetWordLE(p);
    if (w < 0) return 0;
    return w == 3 ? 1543 : 1600;
}

// "WordDocument": bytes 2 and 3 hold the format version; late versions go
// to the Word binary verifier.
uint16_t word_version(FIPROBE* p) {
    uint32_t v = 0;
    if (FIProbeGetDWordLE(p, &v) != 0) return 0;
    return v > 0x69000000 || (v & 0x00FF0000) > 0x00690000 ? kWordBinary : 1082;
}

// "PerfectOffice_MAIN": an office-suite document header, or a WordPerfect
// prefix (FF "WPC") with the product type at offset 9.
uint16_t word_perfect_header(FIPROBE* p) {
    uint32_t d = 0;
    if (FIProbeGetDWordBE(p, &d) != 0) return 0;
    const int32_t w = FIProbeGetWordLE(p);
    if (w < 0) return 0;
    if (d == 0x00000200) return w == 0x1007 ? 1444 : 0;
    if (d != 0xFF575043) return 0;
    FIProbeSkip(3, p);
    switch (FIProbeGetByte(p)) {
        case 0x0A: return 1107;
        case 0x16: return 1556;
        default: return 1555;
    }
}

uint16_t length_test(FIPROBE* p) {
    uint32_t a = 0, b = 0;
    return FIProbeGetDWordLE(p, &a) == 0 && FIProbeGetDWordLE(p, &b) == 0 ? 1445 : 0;
}

// "FileHeader": the text "HWP Document File" of the word processor.
uint16_t hwp_header(FIPROBE* p) {
    uint32_t a = 0, b = 0;
    return dword_be_at(p, 0, a) && dword_be_at(p, 4, b) && a == 0x48575020 && b == 0x446F6375 ? 1180 : 0;
}

uint16_t follow_up(const ChildRow& row, Child& child, FIPROBE* storage, const char* extension) {
    if (row.follow_up == FollowUp::kNone) return row.type_id;
    if (row.follow_up == FollowUp::kEncryptedPackage) return encrypted_package(storage, extension);
    FIPROBE* p = child.probe();
    if (!p) return 0;
    switch (row.follow_up) {
        case FollowUp::kFirstWord: return first_word(p);
        case FollowUp::kWordVersion: return word_version(p);
        case FollowUp::kWordPerfectHeader: return word_perfect_header(p);
        case FollowUp::kLength: return length_test(p);
        case FollowUp::kHwpHeader: return hwp_header(p);
        default: return 0;
    }
}

// The children's answer, after the rows above.
uint16_t classify_by_children(FIPROBE* probe, const char* extension) {
    uint16_t r = 0;
    {
        Child child;
        const ChildRow* match = nullptr;
        for (const ChildRow& row : kRows) {
            if (child.open(probe->handle, row.kind, row.name)) {
                match = &row;
                break;
            }
        }
        if (!match) return 0;
        r = match->kind == kStorage ? match->type_id : follow_up(*match, child, probe, extension);
    }
    // The specific verifiers decide on the storage itself, after the child
    // is closed.
    switch (r) {
        case kWordBinary: return FIVerifyWordBinary(probe);
        case kWorkbook: return FIVerifyWorkbook(probe);
        case kMessage: return FIVerifyMessageStorage(probe, kMessage);
        case kDrawing: return FIVerifyDrawingStorage(probe);
        default: return r;
    }
}

bool is_zero_class(const uint8_t (&class_id)[16]) {
    for (uint8_t b : class_id)
        if (b != 0) return false;
    return true;
}

// Some record of the table tests this class (and ran before this one).
bool class_has_record(const uint8_t (&class_id)[16]) {
    using namespace magpie::detail;
    for (unsigned n = 0; n < signature_record_count(); ++n) {
        const uint8_t* record = signature_record(n);
        if (record[0] == 0xFF && record[1] == magpie::opcodes::kOpClass && class_id_matches(record + 2, class_id))
            return true;
    }
    return false;
}

uint16_t application_class(const uint8_t (&class_id)[16]) {
    for (const ClassRow& row : kApplicationClasses)
        if (magpie::detail::class_id_matches(row.class_id, class_id)) return row.type_id;
    return 0;
}

// A class no record names: the application's children, or a Publisher
// "Contents" stream, tell what the file was.
uint16_t mangled_class(FIPROBE* probe, const char* extension) {
    uint16_t r = classify_by_children(probe, extension);
    if (r == 0) r = FIVerifyPublication(probe);
    if (r != 0 && r != 1999) probe->damaged = true;
    return r;
}

}  // namespace

uint16_t FIVerifyGenericStorage(FIPROBE* probe, const char* extension) {
    if (!magpie::detail::is_storage(probe)) return 0;
    uint8_t class_id[16] = {};
    HIOFILE h = probe->handle;
    if (h->info(h, IOINFO_CLASS_ID, class_id) != 0) return 0;
    if (is_zero_class(class_id)) return classify_by_children(probe, extension);
    if (class_has_record(class_id)) return 0;
    if (const uint16_t t = application_class(class_id)) return t;
    return mangled_class(probe, extension);
}
