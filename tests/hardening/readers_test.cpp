// The hostile inputs walked through each reader directly, as the fuzz
// targets walk theirs: every member, stream and tag is read, the readers'
// contracts hold throughout, and what one member or stream delivers stays
// within its bound however much the input claims.
#include <gtest/gtest.h>

#include <string>

#include "hardening/inputs.h"
#include "hardening/walkers.h"
#include "host/cab_view.h"
#include "host/zip_view.h"
#include "magpie/fi.h"

namespace magpie::hardening {
namespace {

using Walker = Walk (*)(const uint8_t*, size_t);

struct ReaderCase {
    const char* input;
    Walker walker;
    bool opens;          // the reader accepts the input at all
    uint64_t max_read;   // most bytes one member or stream may deliver; 0: the input's size
    uint64_t min_items;  // members, entries or tags the walk must at least see
};

// A stream never delivers more than the file holds: no sector is read twice,
// whatever cycle its chain hides.
const ReaderCase kCases[] = {
    {"flat-bomb.zip", walk_zip, true, detail::kZipMemberReadLimit, 7},
    {"nested-bomb.zip", walk_zip, true, detail::kZipMemberReadLimit, 2},
    {"many-members.zip", walk_zip, true, detail::kZipMemberReadLimit, 10001},
    // Directories that cannot be read: the members come from the local headers.
    {"directory-past-end.zip", walk_zip, true, 0, 2},
    {"directory-size-huge.zip", walk_zip, true, 0, 2},
    {"directory-count-huge.zip", walk_zip, true, 0, 2},
    {"directory-cut.zip", walk_zip, true, 0, 2},
    {"laughs.docx", walk_zip, true, detail::kZipMemberReadLimit, 3},
    {"fat-cycle.doc", walk_compound_file, true, 0, 4},
    {"fat-self-loop.doc", walk_compound_file, true, 0, 4},
    {"directory-cycle.doc", walk_compound_file, true, 0, 4},
    {"ministream-outside.doc", walk_compound_file, true, 0, 4},
    {"ministream-chain-leaves.doc", walk_compound_file, true, 0, 4},
    {"declared-4gib-v3.doc", walk_compound_file, true, 0, 4},
    {"declared-4gib-v4.doc", walk_compound_file, true, 0, 4},
    {"huge-member.cab", walk_cabinet, true, detail::kCabMemberLimit, 0},
};

TEST(HardeningReaders, HostileInputsKeepEveryReaderWithinItsBounds) {
    for (const ReaderCase& c : kCases) {
        SCOPED_TRACE(c.input);
        const Sample s = hostile_sample(c.input);
        const Walk w = walk(c.walker, s.bytes);
        for (const std::string& fault : w.faults) ADD_FAILURE() << fault;
        EXPECT_EQ(w.opened, c.opens);
        EXPECT_LE(w.largest_read, c.max_read ? c.max_read : s.bytes.size());
        EXPECT_GE(w.items, c.min_items);
    }
}

// Entity references stay unexpanded and nesting ends at the parser's depth
// limit, so neither document yields more than a sliver of what it implies.
TEST(HardeningReaders, XmlBombsYieldLittle) {
    for (const char* input : {"laughs.xml", "deep.xml"}) {
        SCOPED_TRACE(input);
        const Walk w = walk(walk_xml, std::string(1, '\0') + hostile_sample(input).bytes);
        for (const std::string& fault : w.faults) ADD_FAILURE() << fault;
        EXPECT_TRUE(w.opened);
        EXPECT_LT(w.bytes_read, 4096u);
        EXPECT_LT(w.items, 100000u);
    }
}

// The sound samples walk without a fault, and the readers see what they
// hold, so that the hostile cases above are read by working readers.
TEST(HardeningReaders, SoundSamplesAreReadWhole) {
    const struct {
        const char* input;
        Walker walker;
        uint64_t min_items;
    } cases[] = {
        {"report.docx", walk_zip, 3},
        {"archive.zip", walk_zip, 2},
        {"report.doc", walk_compound_file, 4},
        {"large.doc", walk_compound_file, 4},
        {"setup.cab", walk_cabinet, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Walk w = walk(c.walker, format_sample(c.input).bytes);
        for (const std::string& fault : w.faults) ADD_FAILURE() << fault;
        EXPECT_TRUE(w.opened);
        EXPECT_GE(w.items, c.min_items);
        EXPECT_GT(w.bytes_read, 0u);
    }
}

}  // namespace
}  // namespace magpie::hardening
