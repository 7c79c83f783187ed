// Workbook storages and the storages of the early class identifier.
//
// A workbook stream ("Book" in the early generations, "Workbook" later)
// starts with its beginning-of-file record: type 0x09 in the low byte and
// the file generation (0x00, 0x02, 0x04 or 0x08) in the high byte. Its
// payload records the build number (offset 8) and build year (offset 10)
// of the application that wrote it. The early class identifier is shared by
// spreadsheets and by Word documents, whose "WordDocument" stream carries
// its format version at offset 2.
#include <cstdint>

#include "verify/storage/children.h"
#include "verify/storage/verifiers.h"

namespace {

using magpie::detail::Child;

constexpr uint8_t kBeginOfFile = 0x09;
constexpr uint32_t kBuildAt = 8;
constexpr uint32_t kBuildYearAt = 10;
constexpr int32_t kBuildYear1996 = 0x07CC;
constexpr int32_t kLastEarlyWordVersion = 105;

constexpr uint16_t kEarlyWord = 1082;
constexpr uint16_t kLaterWord = 1126;
constexpr uint16_t kEarlyWorkbook = 1424;
constexpr uint16_t kWorkbook1996 = 1438;

struct Build {
    uint16_t number;
    uint16_t type_id;
};

constexpr Build kBuilds[] = {
    {0x0102, 2517},
    {0x13F6, 1451}, {0x15EC, 1451},
    {0x17DF, 1448}, {0x1846, 1448}, {0x1BC2, 1448}, {0x1FBC, 1448},
};
constexpr uint16_t kOtherBuild = 1446;

bool is_generation(uint16_t b) { return b == 0x00 || b == 0x02 || b == 0x04 || b == 0x08; }

uint16_t type_of_build(int32_t build) {
    for (const Build& b : kBuilds)
        if (b.number == build) return b.type_id;
    return kOtherBuild;
}

}  // namespace

uint16_t FIVerifyEarlyDocument(FIPROBE* probe) {
    if (!magpie::detail::is_storage(probe)) return kEarlyWord;
    Child book;
    if (book.open(probe->handle, IOOPEN_CHILD_STREAM, "Book") ||
        book.open(probe->handle, IOOPEN_CHILD_STREAM, "Workbook")) {
        FIPROBE* p = book.probe();
        if (!p || FIProbeGetByte(p) != kBeginOfFile) return 0;
        return is_generation(FIProbeGetByte(p)) ? kEarlyWorkbook : 0;
    }
    Child word(probe, IOOPEN_CHILD_STREAM, "WordDocument");
    FIPROBE* p = word.probe();
    if (!p) return 0;
    FIProbeGetWordLE(p);  // the stream's magic; only the version decides
    const int32_t version = FIProbeGetWordLE(p);
    return version >= 0 && version <= kLastEarlyWordVersion ? kEarlyWord : kLaterWord;
}

uint16_t FIVerifyWorkbook(FIPROBE* probe) {
    if (!magpie::detail::is_storage(probe)) return kWorkbook1996;
    Child book(probe, IOOPEN_CHILD_STREAM, "Workbook");
    if (!book) return kLaterWord;
    FIPROBE* p = book.probe();
    if (!p) return kWorkbook1996;
    const int32_t build = magpie::detail::word_le_at(p, kBuildAt);
    const int32_t year = magpie::detail::word_le_at(p, kBuildYearAt);
    // Builds of 1996 all share one answer, whatever their number.
    if (build < 0 || year < 0 || year == kBuildYear1996) return kWorkbook1996;
    return type_of_build(build);
}
