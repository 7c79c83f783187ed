// The cabinet view (open kind 41) and its members (open kind 42).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/cab_view.h"
#include "host/stream.h"
#include "magpie/host.h"
#include "support/cab_writer.h"
#include "support/cfb_writer.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::detail::OwnedHandle;
using magpie::test::CabEntry;
using magpie::test::write_cabinet;

namespace {

// Opens a cabinet view over stream as the verifiers do: the receiving
// variable holds the stream on entry.
int32_t open_view(HIOFILE stream, OwnedHandle& view) {
    // Taking the handle by value leaves the caller's own stream variable untouched; only this
    // local is overwritten by the open, with the view on success and null on failure.
    HIOFILE h = stream;
    const int32_t status = stream->open(&h, IOOPEN_CAB_VIEW, nullptr, 0);
    if (status == 0) view = OwnedHandle(h);
    else EXPECT_EQ(h, nullptr) << "a failed open leaves no handle behind";
    // EXPECT rather than ASSERT is used above so that the status still reaches the caller, who
    // decides whether a refusal was wanted.
    return status;
}

// Opens through the view's own open operation, with the record naming that same view as the
// cabinet. On failure `member` is left as it was, so a handle from an earlier call stays open in
// it.
int32_t open_member(HIOFILE view, const char* name, uint32_t match, uint32_t mode, OwnedHandle& member) {
    IOCABMEMBERREC rec{};
    rec.cabinet = view;
    rec.match = match;
    UTwsstrcpy(rec.name, name);
    // Starts null, unlike in open_view, because the parent travels in the record here.
    HIOFILE h = nullptr;
    const int32_t status = view->open(&h, IOOPEN_CAB_MEMBER, &rec, mode);
    if (status == 0) member = OwnedHandle(h);
    else EXPECT_EQ(h, nullptr);
    return status;
}

// Reads from the current position and does not rewind, so a second call on a drained handle gives
// an empty string. A failing read ends the loop just like the end of the data; the caller notices
// it only by comparing the content.
std::string read_all(HIOFILE h) {
    std::string out;
    char buf[4096];
    for (;;) {
        // Reset before each read so that a count from the previous round can't be mistaken for new
        // data.
        uint32_t got = 0;
        if (h->read(h, buf, sizeof buf, &got) != 0 || got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// A cabinet in memory with its stream and view open.
struct OpenCab {
    // Declared first and so destroyed last: the view goes, then the stream, then the bytes beneath
    // them. Keep this order.
    std::string bytes;
    OwnedHandle stream;
    OwnedHandle view;
    // Stays -1 when the memory stream itself does not open, so a check for status 0 covers both
    // steps.
    int32_t status = -1;

    explicit OpenCab(std::string data) : bytes(std::move(data)) {
        stream = OwnedHandle(magpie::test::open_memory(bytes, "test.cab"));
        if (stream) status = open_view(stream.get(), view);
    }
};

// Content in which a misplaced block shows. The i * 7 part alone would repeat after 256 bytes; i /
// 251 shifts it, so byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1, and byte 32768, where the
// second data block of a folder begins, is 130.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Lower and mixed case, a directory part and an empty member. The order matters too: the
// match-value-zero test expects the first entry's content.
const std::vector<CabEntry> kThree = {
    {"readme.txt", "hello, cabinet"},
    {"docs\\Guide.TXT", "the guide"},
    {"empty.dat", ""},
};

TEST(CabView, MembersOpenByNameWithoutRegardToCase) {
    OpenCab cab(write_cabinet(kThree));
    ASSERT_EQ(cab.status, 0);
    struct Row {
        const char* name;
        const char* content;
    };
    // Stored names and wanted names differ in case in both directions. The empty member has to
    // open with status 0 and then deliver nothing, which is different from not being found.
    const Row rows[] = {
        {"readme.txt", "hello, cabinet"},
        {"README.TXT", "hello, cabinet"},
        {"docs\\guide.txt", "the guide"},
        {"empty.dat", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OwnedHandle member;
        ASSERT_EQ(open_member(cab.view.get(), row.name, 1, magpie::detail::kCabMemberPlain, member), 0);
        EXPECT_EQ(read_all(member.get()), row.content);
        // A nonzero answer means no: a member opened plain does not present itself as a storage.
        EXPECT_NE(member.get()->info(member.get(), IOINFO_IS_STORAGE, nullptr), 0);
    }
}

TEST(CabView, MissingMembersAnswerNotFound) {
    OpenCab cab(write_cabinet(kThree));
    ASSERT_EQ(cab.status, 0);
    // One character short, one too many, the last path element without its directory, no name at
    // all, and a bare directory: only the whole stored name counts as a match.
    for (const char* name : {"readme.tx", "readme.txt2", "guide.txt", "", "docs\\"}) {
        SCOPED_TRACE(name);
        OwnedHandle member;
        EXPECT_EQ(open_member(cab.view.get(), name, 1, magpie::detail::kCabMemberPlain, member), IOERR_NOTFOUND);
    }
}

TEST(CabView, MatchValueZeroOpensTheFirstMember) {
    OpenCab cab(write_cabinet(kThree));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    // The name matches no entry, so success shows that match value 0 disregards it.
    ASSERT_EQ(open_member(cab.view.get(), "no such name", 0, magpie::detail::kCabMemberPlain, member), 0);
    EXPECT_EQ(read_all(member.get()), "hello, cabinet");
}

// The stored name relies on 'g' not being a hex digit: it ends the \xaf escape. A letter from a to
// f in that place would be swallowed by the escape.
TEST(CabView, UtfEightNamesCompareAsText) {
    // "Ünïcode.xml" stored as UTF-8, asked for as UTF-16 code units.
    OpenCab cab(write_cabinet({{"\xc3\x9cn\xc3\xafgood.xml", "u", 0xA0}}));
    ASSERT_EQ(cab.status, 0);
    // The record is filled by hand because open_member takes a narrow string, while this test
    // needs exact UTF-16 units.
    IOCABMEMBERREC rec{};
    rec.cabinet = cab.view.get();
    rec.match = 1;
    const char16_t wanted[] = u"\u00dcn\u00efgood.xml";
    // sizeof counts the terminator as well: 11 characters and the closing zero make 12 units, 24
    // bytes.
    std::memcpy(rec.name, wanted, sizeof wanted);
    HIOFILE h = nullptr;
    ASSERT_EQ(cab.view.get()->open(&h, IOOPEN_CAB_MEMBER, &rec, magpie::detail::kCabMemberPlain), 0);
    OwnedHandle member(h);
    EXPECT_EQ(read_all(h), "u");
}

TEST(CabView, MemberIsASeekableStreamNamedAfterItsLastPathElement) {
    // The one-byte member in front shifts this one to folder offset 1, so its bytes do not line up
    // with the 32768-byte blocks.
    const std::string big = pattern(100000);  // spans four data blocks
    OpenCab cab(write_cabinet({{"first", "x"}, {"dir\\Big.bin", big}}));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    ASSERT_EQ(open_member(cab.view.get(), "dir\\big.bin", 1, magpie::detail::kCabMemberPlain, member), 0);
    HIOFILE h = member.get();
    EXPECT_EQ(read_all(h), big);

    // read_all left the position at the end, so this seek has to go backwards. Offset 40000 lies
    // in the second block, away from any block edge.
    ASSERT_EQ(h->seek(h, 0, 40000), 0);
    char buf[16];
    uint32_t got = 0;
    ASSERT_EQ(h->read(h, buf, sizeof buf, &got), 0);
    ASSERT_EQ(got, sizeof buf);
    EXPECT_EQ(std::string(buf, got), big.substr(40000, sizeof buf));

    char name[260] = {};
    ASSERT_EQ(h->info(h, IOINFO_NAME, name), 0);
    // The directory is dropped and the stored case is kept, although the member was asked for in
    // lower case.
    EXPECT_STREQ(name, "Big.bin");
}

// Tests both sides of the limit: a member of exactly the cap opens, and one byte more is refused.
TEST(CabView, MemberCapBoundsWhatIsUnpacked) {
    const uint32_t cap = magpie::detail::kCabMemberLimit;
    OpenCab cab(write_cabinet({{"at-cap", pattern(cap)}, {"past-cap", pattern(cap + 1)}}));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    ASSERT_EQ(open_member(cab.view.get(), "at-cap", 1, magpie::detail::kCabMemberPlain, member), 0);
    uint32_t got = 0;
    char last;
    HIOFILE h = member.get();
    // Whence 2 counts from the end, so this lands on the last byte; reading it shows that the
    // member at the cap was not cut short.
    ASSERT_EQ(h->seek(h, 2, -1), 0);
    ASSERT_EQ(h->read(h, &last, 1, &got), 0);
    EXPECT_EQ(got, 1u);

    const int32_t status = open_member(cab.view.get(), "past-cap", 1, magpie::detail::kCabMemberPlain, member);
    EXPECT_NE(status, 0);
    // The member is listed, so the refusal must be distinguishable from a missing name.
    EXPECT_NE(status, IOERR_NOTFOUND);
}

TEST(CabView, MemberFarIntoItsFolderDoesNotOpen) {
    // The member itself is small, but reaching it means unpacking the
    // folder up to its end.
    std::vector<CabEntry> entries;
    // Five members of the full limit put "late" at folder offset 5 * kCabMemberLimit, while each
    // filler on its own stays within the limit.
    for (int i = 0; i < 5; ++i)
        entries.push_back({"filler" + std::to_string(i), pattern(magpie::detail::kCabMemberLimit)});
    entries.push_back({"late", "late member"});
    OpenCab cab(write_cabinet(entries));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    const int32_t status = open_member(cab.view.get(), "late", 1, magpie::detail::kCabMemberPlain, member);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, IOERR_NOTFOUND);
    // The first member of the same view still opens: the refusal belongs to the distant member and
    // doesn't spoil the view.
    EXPECT_EQ(open_member(cab.view.get(), "filler0", 1, magpie::detail::kCabMemberPlain, member), 0);
}

TEST(CabView, DataThatIsNotACabinetDoesNotOpen) {
    const std::string good = write_cabinet(kThree);
    struct Row {
        const char* what;
        std::string data;
    };
    // The s suffix keeps embedded zero bytes, so the signature row is 8 bytes long instead of
    // ending after "MSCF". The 30-byte row ends inside the 36-byte fixed cabinet header, and the
    // "MSCE" row is intact apart from its signature.
    const Row rows[] = {
        {"empty", ""},
        {"signature only", "MSCF\0\0\0\0"s},
        {"header cut short", good.substr(0, 30)},
        {"file table cut short", good.substr(0, magpie::test::kCabFirstFileEntry + 5)},
        {"other signature", "MSCE" + good.substr(4)},
        {"ZIP", "PK\x03\x04"s + std::string(60, '\0')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        OpenCab cab(row.data);
        EXPECT_NE(cab.status, 0);
    }
}

// Damage that the directory survives: the view opens, the member does not,
// and the answer is not "no such member".
TEST(CabView, DamagedDataFailsTheMemberOpen) {
    // Both members share one folder of 50001 bytes. b.txt starts at offset 50000, in the second
    // block and behind all of a.txt, so damage in the first block has to stop both.
    const std::vector<CabEntry> entries = {{"a.txt", pattern(50000)}, {"b.txt", "b"}};
    const std::string good = write_cabinet(entries);
    // Overwrites bytes in a copy without changing its length, so later offsets stay valid. `with`
    // needs the s suffix when it contains zeros: "\x07\x00" as a plain literal would replace one
    // byte instead of two.
    auto patched = [&](size_t at, std::string with) {
        std::string s = good;
        s.replace(at, with.size(), with);
        return s;
    };
    struct Row {
        const char* what;
        std::string data;
    };
    // Each data block begins with an 8-byte header, so the first data offset minus 8 cuts before
    // that header, and minus 4 hits its two 16-bit sizes, making each 65535. The patched folder
    // offset reads as 0x00FFFFFF, about 16 million, far beyond this small file. One block holds
    // 32768 bytes, too few for either member.
    const Row rows[] = {
        {"truncated in the data", good.substr(0, good.size() - 20000)},
        {"truncated after the directory", good.substr(0, magpie::test::cab_first_data_offset(entries) - 8)},
        {"data offset past the end", patched(magpie::test::kCabFolderDataOffset, "\xff\xff\xff\x00"s)},
        {"unknown compression", patched(magpie::test::kCabFolderCompression, "\x07\x00"s)},
        {"too few data blocks", patched(magpie::test::kCabFolderBlockCount, "\x01\x00"s)},
        {"block longer than its maximum",
         patched(magpie::test::cab_first_data_offset(entries) - 4, "\xff\xff\xff\xff"s)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        OpenCab cab(row.data);
        if (cab.status != 0) continue;  // refused at the directory: also safe
        for (const char* name : {"a.txt", "b.txt"}) {
            OwnedHandle member;
            const int32_t status = open_member(cab.view.get(), name, 1, magpie::detail::kCabMemberPlain, member);
            EXPECT_NE(status, 0) << name;
            EXPECT_NE(status, IOERR_NOTFOUND) << name;
        }
    }
}

TEST(CabView, BadRecordsAndModesAreRefused) {
    OpenCab cab(write_cabinet(kThree));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    // The name exists and the record is good, so the mode alone causes these two refusals.
    EXPECT_NE(open_member(cab.view.get(), "readme.txt", 1, 0, member), 0);
    EXPECT_NE(open_member(cab.view.get(), "readme.txt", 1, 2, member), 0);

    // A record naming a stream that is not a cabinet view.
    IOCABMEMBERREC rec{};
    rec.cabinet = cab.stream.get();
    // Match value 0 would accept any first member, which leaves the wrong cabinet handle as the
    // only reason to refuse.
    rec.match = 0;
    HIOFILE h = nullptr;
    EXPECT_NE(cab.view.get()->open(&h, IOOPEN_CAB_MEMBER, &rec, magpie::detail::kCabMemberPlain), 0);
    EXPECT_EQ(h, nullptr);
    // A null record must be refused as well, with the receiving handle still null.
    EXPECT_NE(cab.view.get()->open(&h, IOOPEN_CAB_MEMBER, nullptr, magpie::detail::kCabMemberPlain), 0);
    EXPECT_EQ(h, nullptr);
}

TEST(CabView, MemberAsFileOfPlainBytesIsNoStorage) {
    OpenCab cab(write_cabinet(kThree));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    // Asking for a file is no error when the bytes are not a compound file: the member opens as an
    // ordinary stream and simply has no storage.
    ASSERT_EQ(open_member(cab.view.get(), "readme.txt", 1, magpie::detail::kCabMemberAsFile, member), 0);
    EXPECT_EQ(read_all(member.get()), "hello, cabinet");
    EXPECT_NE(member.get()->info(member.get(), IOINFO_IS_STORAGE, nullptr), 0);
    EXPECT_EQ(magpie::detail::cab_member_storage(member.get()), nullptr);
}

TEST(CabView, CompoundFileMemberIsAStorageOnlyAsFile) {
    // The same bytes are opened in both modes below, so a difference in the answers comes from the
    // mode and not from the content.
    const std::string cfb = magpie::test::CfbWriter().stream("Header", "header bytes").stream("1", "one").bytes();
    OpenCab cab(write_cabinet({{"data.bin", cfb}, {"other", "x"}}));
    ASSERT_EQ(cab.status, 0);

    OwnedHandle plain;
    ASSERT_EQ(open_member(cab.view.get(), "data.bin", 1, magpie::detail::kCabMemberPlain, plain), 0);
    EXPECT_NE(plain.get()->info(plain.get(), IOINFO_IS_STORAGE, nullptr), 0);
    EXPECT_EQ(magpie::detail::cab_member_storage(plain.get()), nullptr);
    EXPECT_EQ(read_all(plain.get()), cfb);

    OwnedHandle member;
    // Match value 0 works here because data.bin is the first entry.
    ASSERT_EQ(open_member(cab.view.get(), "data.bin", 0, magpie::detail::kCabMemberAsFile, member), 0);
    EXPECT_EQ(member.get()->info(member.get(), IOINFO_IS_STORAGE, nullptr), 0);
    // Borrowed from the member, hence not wrapped in an OwnedHandle; it is not used again once the
    // member is reset.
    HIOFILE storage = magpie::detail::cab_member_storage(member.get());
    ASSERT_NE(storage, nullptr);
    HIOFILE field = nullptr;
    // Fourteen pointers precede the field: byte 112 with 8-byte pointers, byte 56 with 4-byte
    // ones. memcpy reads it without claiming a type for that memory, so the layout of the member
    // handle must not shift.
    std::memcpy(&field, reinterpret_cast<const char*>(member.get()) + 14 * sizeof(void*), sizeof field);
    EXPECT_EQ(field, storage) << "the storage sits in the fifteenth pointer-size field";

    OwnedHandle header, one, missing;
    ASSERT_EQ(magpie::detail::open_child(storage, IOOPEN_CHILD_STREAM, "Header", header), 0);
    // A child that was never written fails to open, so the successful opens around it mean
    // something.
    EXPECT_NE(magpie::detail::open_child(storage, IOOPEN_CHILD_STREAM, "2", missing), 0);
    // A record may also name the member itself as the parent.
    ASSERT_EQ(magpie::detail::open_child(member.get(), IOOPEN_CHILD_STREAM, "1", one), 0);
    // Children keep the member's bytes alive after the member is closed.
    member.reset();
    EXPECT_EQ(read_all(header.get()), "header bytes");
    EXPECT_EQ(read_all(one.get()), "one");
}

TEST(CabView, CabinetInsideACabinetOpensThroughTheMember) {
    const std::string inner = write_cabinet({{"deep.txt", "deep content"}});
    OpenCab cab(write_cabinet({{"inner.cab", inner}}));
    ASSERT_EQ(cab.status, 0);
    OwnedHandle member;
    ASSERT_EQ(open_member(cab.view.get(), "inner.cab", 1, magpie::detail::kCabMemberPlain, member), 0);
    OwnedHandle nested;
    // The member serves as the parent stream of the inner view. The handles are declared from
    // outermost to innermost, so they are released in the opposite order: deep, nested, member,
    // then the outer cabinet.
    ASSERT_EQ(open_view(member.get(), nested), 0);
    OwnedHandle deep;
    ASSERT_EQ(open_member(nested.get(), "deep.txt", 1, magpie::detail::kCabMemberPlain, deep), 0);
    EXPECT_EQ(read_all(deep.get()), "deep content");
}

// A parent with only the 32-bit operations that delivers at most a few
// bytes per read: the view must neither rely on full reads nor on 64-bit
// positioning.
struct StingyStream : MagpieStream {
    std::string data;
    uint32_t pos = 0;

    // Fills the operation table with lambdas that capture nothing, since only those convert to
    // plain function pointers; each finds its object again by casting the handle. close does
    // nothing because the object lives on the test's stack.
    explicit StingyStream(std::string bytes) : data(std::move(bytes)) {
        close = [](HIOFILE) -> int32_t { return 0; };
        read = [](HIOFILE h, void* buf, uint32_t size, uint32_t* count) -> int32_t {
            auto* s = static_cast<StingyStream*>(h);
            // seek accepts positions past the end, so the subtraction is guarded: without the test
            // it would wrap to a huge unsigned count.
            const uint32_t left = s->pos < s->data.size() ? static_cast<uint32_t>(s->data.size()) - s->pos : 0;
            // With 10 bytes of data at position 8, a request for 4096 gives min(4096, 2, 7) = 2;
            // in the middle of a long stream it gives 7. The end of the data is a count of 0 with
            // status 0.
            const uint32_t n = std::min({size, left, 7u});
            std::memcpy(buf, s->data.data() + s->pos, n);
            s->pos += n;
            *count = n;
            return 0;
        };
        write = nullptr;
        seek = [](HIOFILE h, uint16_t whence, int32_t off) -> int32_t {
            auto* s = static_cast<StingyStream*>(h);
            // Computed in 64 bits so that a negative result is seen instead of wrapping: from the
            // end of 100 bytes, offset -101 gives -1 and is refused with the position unchanged.
            const int64_t base = whence == 0 ? 0 : whence == 1 ? s->pos : static_cast<int64_t>(s->data.size());
            if (base + off < 0) return IOERR_BADPARAM;
            s->pos = static_cast<uint32_t>(base + off);
            return 0;
        };
        tell = [](HIOFILE h, uint32_t* p) -> int32_t {
            *p = static_cast<StingyStream*>(h)->pos;
            return 0;
        };
        info = [](HIOFILE, uint32_t, void*) -> int32_t { return IOERR_UNSUPPORTED; };
        // The shared plain-stream open is what lets open_view ask this stream for a cabinet view.
        open = magpie::detail::plain_stream_open;
        // Null tells the view that only seek and tell exist.
        seek64 = nullptr;
        tell64 = nullptr;
    }
};

TEST(CabView, ReadsThroughShortReadsAndThirtyTwoBitPositioning) {
    const std::string big = pattern(70000);
    // Declared before the view so that it outlives it; no OwnedHandle owns this stream. The member
    // runs from folder offset 1 to 70001, across three blocks, each gathered from reads of at most
    // 7 bytes.
    StingyStream stream(write_cabinet({{"small", "s"}, {"big", big}}));
    OwnedHandle view;
    ASSERT_EQ(open_view(&stream, view), 0);
    OwnedHandle member;
    ASSERT_EQ(open_member(view.get(), "big", 1, magpie::detail::kCabMemberPlain, member), 0);
    EXPECT_EQ(read_all(member.get()), big);
}

TEST(CabView, CompressedCabinetsUnpack) {
    const std::string text = "compressible text, " + std::string(20000, 'z') + pattern(3000);
    const auto packed = magpie::test::gcab_cabinet({{"one.txt", text}, {"two.bin", pattern(5000)}});
    if (!packed) GTEST_SKIP() << "gcab is not installed";
    // The whole cabinet is smaller than one.txt alone, which proves that the data really was
    // compressed.
    ASSERT_LT(packed->size(), text.size());
    {
        OpenCab cab(*packed);
        ASSERT_EQ(cab.status, 0);
        OwnedHandle member;
        // The second member is opened before the first, so opening must not depend on the order in
        // which members are stored.
        ASSERT_EQ(open_member(cab.view.get(), "TWO.BIN", 1, magpie::detail::kCabMemberPlain, member), 0);
        EXPECT_EQ(read_all(member.get()), pattern(5000));
        ASSERT_EQ(open_member(cab.view.get(), "one.txt", 1, magpie::detail::kCabMemberPlain, member), 0);
        EXPECT_EQ(read_all(member.get()), text);
    }
    // Damage inside the compressed stream fails the unpacking, not the
    // process, whatever the decoder makes of it.
    for (size_t at = packed->size() / 2; at < packed->size(); at += 97) {
        std::string bad = *packed;
        // XOR with a nonzero mask changes the byte whatever its value was, so no round tests an
        // undamaged copy.
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        OpenCab cab(bad);
        if (cab.status != 0) continue;
        for (const char* name : {"one.txt", "two.bin"}) {
            OwnedHandle member;
            const int32_t status = open_member(cab.view.get(), name, 1, magpie::detail::kCabMemberPlain, member);
            // Success is accepted too, since a flipped byte may leave a member readable; only a
            // claim that the name is missing is wrong.
            EXPECT_NE(status, IOERR_NOTFOUND) << name << " at " << at;
        }
    }
}

}  // namespace

TEST(CabView, MembersListAndOpenByTheirPlace) {
    // Two members of one name: only their place tells them apart.
    const std::vector<CabEntry> entries = {{"a.txt", "first"}, {"A.TXT", "second one"}, {"docs\\b.txt", "third"}};
    OpenCab cab(write_cabinet(entries));
    ASSERT_EQ(cab.status, 0);
    const std::vector<magpie::detail::CabMemberInfo> members = magpie::detail::cab_view_members(cab.view.get());
    ASSERT_EQ(members.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(members[i].name, entries[i].name);
        EXPECT_EQ(members[i].size, entries[i].data.size());
        EXPECT_FALSE(members[i].continued);
        HIOFILE h = nullptr;
        // The index into the list is also the place to open, so both calls must keep the cabinet's
        // stored order.
        ASSERT_EQ(magpie::detail::open_cab_member_at(cab.view.get(), i, magpie::detail::kCabMemberPlain, &h), 0);
        OwnedHandle member(h);
        EXPECT_EQ(read_all(h), entries[i].data);
    }
    HIOFILE h = nullptr;
    // The first index past the last member is answered as not found, unlike a bad mode or a handle
    // that is no view, which are bad parameters.
    EXPECT_EQ(magpie::detail::open_cab_member_at(cab.view.get(), entries.size(), magpie::detail::kCabMemberPlain, &h),
              IOERR_NOTFOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(magpie::detail::open_cab_member_at(cab.view.get(), 0, 7, &h), IOERR_BADPARAM);
    // Only a view lists members.
    EXPECT_TRUE(magpie::detail::cab_view_members(cab.stream.get()).empty());
    EXPECT_EQ(magpie::detail::open_cab_member_at(cab.stream.get(), 0, magpie::detail::kCabMemberPlain, &h),
              IOERR_BADPARAM);
}

TEST(CabView, MemberPastTheCabinetsBlocksIsContinued) {
    // A cabinet of a set whose folder goes on in the next cabinet holds
    // fewer data blocks than its members need: the member that runs into
    // the missing block lies partly elsewhere and does not unpack here.
    const std::vector<CabEntry> entries = {{"head.bin", pattern(1000)}, {"tail.bin", pattern(40000)}};
    std::string bytes = write_cabinet(entries);
    // The count is a 16-bit little-endian field, so both bytes are set. The folder holds 41000
    // bytes and one block covers 32768: head.bin at 0 to 999 is complete, while tail.bin at 1000
    // to 40999 runs beyond it.
    bytes[magpie::test::kCabFolderBlockCount] = 1;  // of two
    bytes[magpie::test::kCabFolderBlockCount + 1] = 0;
    OpenCab cab(bytes);
    ASSERT_EQ(cab.status, 0);
    const auto members = magpie::detail::cab_view_members(cab.view.get());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_FALSE(members[0].continued);
    EXPECT_TRUE(members[1].continued);
    HIOFILE h = nullptr;
    ASSERT_EQ(magpie::detail::open_cab_member_at(cab.view.get(), 0, magpie::detail::kCabMemberPlain, &h), 0);
    OwnedHandle head(h);
    EXPECT_EQ(read_all(h), entries[0].data);
    // Still holds the handle that `head` owns; cleared so that the null check below speaks only of
    // the failed open.
    h = nullptr;
    EXPECT_NE(magpie::detail::open_cab_member_at(cab.view.get(), 1, magpie::detail::kCabMemberPlain, &h), 0);
    EXPECT_EQ(h, nullptr);
}
