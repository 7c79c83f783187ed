// The ZIP archive view: opening, member lookup, member reading and
// positioning, the member directory, and the bounds on hostile archives.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "host/stream.h"
#include "host/zip_view.h"
#include "support/binary_builders.h"
#include "support/custom_stream.h"
#include "support/streams.h"
#include "support/zip_writer.h"

using magpie::detail::OwnedHandle;
using magpie::test::ZipWriter;

namespace {

// Opens the archive view of a stream as the dispatcher does: the receiving
// variable holds the stream on entry.
int32_t open_view(HIOFILE stream, OwnedHandle& view) {
    HIOFILE h = stream;
    const int32_t status = stream->open(&h, IOOPEN_ZIP_VIEW, nullptr, 0);
    if (status == 0) view = OwnedHandle(h);
    else EXPECT_EQ(h, nullptr);
    return status;
}

int32_t open_member(HIOFILE view, const char* name, OwnedHandle& member) {
    return magpie::detail::open_child(view, IOOPEN_ZIP_MEMBER, name, member);
}

std::string read_some(HIOFILE h, uint32_t size) {
    std::string out(size, '\0');
    uint32_t got = 0;
    if (h->read(h, out.data(), size, &got) != 0) return "<error>";
    out.resize(got);
    return out;
}

std::string read_all(HIOFILE h) {
    std::string out, chunk;
    while (!(chunk = read_some(h, 65536)).empty() && chunk != "<error>") out += chunk;
    return out;
}

// Overwrites 16 bits at every place where sig starts, at offset field.
std::string patch_u16(std::string zip, const std::string& sig, size_t field, uint16_t value) {
    for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
        zip[at + field] = static_cast<char>(value & 0xFF);
        zip[at + field + 1] = static_cast<char>(value >> 8);
    }
    return zip;
}

uint32_t le32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A memory archive and its open view for one test.
struct Opened {
    std::string bytes;
    OwnedHandle stream;
    OwnedHandle view;

    explicit Opened(std::string zip) : bytes(std::move(zip)) {
        stream = OwnedHandle(magpie::test::open_memory(bytes));
        if (stream) EXPECT_EQ(open_view(stream.get(), view), 0);
    }
};

const std::string kDocument = "<?xml version=\"1.0\"?><doc>" + std::string(5000, 'a') + "</doc>";

std::string sample_archive() {
    return ZipWriter()
        .add("mimetype", "application/vnd.oasis.opendocument.text", ZipWriter::kStored)
        .add("Content.xml", kDocument)
        .folder("Pictures/")
        .add("Local/Notes/item.txt", "note")
        .add("META-INF/manifest.xml", "<manifest/>")
        .bytes();
}

TEST(ZipViewTest, MembersOpenByPathWithoutRegardToCase) {
    Opened z(sample_archive());
    ASSERT_TRUE(z.view);
    struct Row {
        const char* name;
        bool opens;
    } const rows[] = {
        {"mimetype", true},
        {"MIMETYPE", true},
        {"content.xml", true},
        {"meta-inf/manifest.xml", true},
        {"Pictures/", true},           // a folder entry of its own
        {"pictures/", true},
        {"Local/Notes/", true},        // implied by a member under it
        {"local/", true},
        {"Local/Note/", false},        // a prefix of a folder name is no folder
        {"Local/Notes", false},        // a folder is named with its "/"
        {"Content.xm", false},
        {"Content.xml/", false},
        {"missing", false},
        {"/mimetype", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OwnedHandle member;
        const int32_t status = open_member(z.view.get(), row.name, member);
        EXPECT_EQ(status == 0, row.opens);
        EXPECT_EQ(static_cast<bool>(member), row.opens);
    }
}

TEST(ZipViewTest, NamesReadAsUtf8OrCodePage437) {
    // Names written without the UTF-8 flag: UTF-8 when they read as UTF-8,
    // else DOS code page 437; the odd byte anywhere, in the first eight
    // bytes or after them.
    struct Row {
        std::string raw, shown;
    } const rows[] = {
        {"word/document.xml", "word/document.xml"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},                  // UTF-8 as it stands
        {"abcdefg\xc3\xa9", "abcdefg\xc3\xa9"},                  // across the eighth byte
        {"caf\x82.txt", "caf\xc3\xa9.txt"},                       // CP437 0x82 is U+00E9
        {"abcdefgh\x82ijk", "abcdefgh\xc3\xa9ijk"},
        {"abcdefghijklmno\x82", "abcdefghijklmno\xc3\xa9"},
        {"abcdefg\x01", "abcdefg\xe2\x98\xba"},                  // a control byte: U+263A
        {"abcdefgh\x7f", "abcdefgh\x7f"},                         // DEL is plain
        {"tab\tand\r\nbreaks", "tab\tand\r\nbreaks"},
        {std::string("abc\0defghijk", 11), "abc"},                // cut at a NUL
    };
    std::vector<std::pair<std::string, std::string>> members;
    for (const Row& row : rows) members.emplace_back(row.raw, "x");
    const std::string zip = magpie::test::streamed_zip(members, true);
    Opened z(zip);
    ASSERT_TRUE(z.view);
    ASSERT_EQ(magpie::detail::zip_view_member_count(z.view.get()), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].shown);
        EXPECT_EQ(std::string(magpie::detail::zip_view_member_name(z.view.get(), i)), rows[i].shown);
    }
}

TEST(ZipViewTest, ConvertedNamesTakeMoreRoomThanTheDirectory) {
    // Code page 437 names grow as they become UTF-8 (0x80 is U+00C7, two
    // bytes): hundreds of them outgrow what the directory's size suggests
    // for its names, and every name is kept whole.
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 300; ++i) members.emplace_back(std::to_string(i) + std::string(40, '\x80'), "x");
    Opened z(magpie::test::streamed_zip(members, true));
    ASSERT_TRUE(z.view);
    ASSERT_EQ(magpie::detail::zip_view_member_count(z.view.get()), members.size());
    std::string cedillas;
    for (int k = 0; k < 40; ++k) cedillas += "\xc3\x87";
    for (size_t i = 0; i < members.size(); ++i)
        ASSERT_EQ(std::string(magpie::detail::zip_view_member_name(z.view.get(), i)), std::to_string(i) + cedillas);
    OwnedHandle member;
    EXPECT_EQ(open_member(z.view.get(), ("299" + cedillas).c_str(), member), 0);
}

TEST(ZipViewTest, NameMatchingCanBeMadeExact) {
    Opened z(sample_archive());
    ASSERT_TRUE(z.view);
    uint32_t exact = 1;
    EXPECT_EQ(IOSetInfo(z.view.get(), 39, 2, &exact), 0);
    OwnedHandle member;
    EXPECT_NE(open_member(z.view.get(), "content.xml", member), 0);
    EXPECT_EQ(open_member(z.view.get(), "Content.xml", member), 0);
    EXPECT_NE(open_member(z.view.get(), "local/", member), 0);
    EXPECT_EQ(open_member(z.view.get(), "Local/", member), 0);

    uint32_t any_case = 0;
    EXPECT_EQ(IOSetInfo(z.view.get(), 39, 2, &any_case), 0);
    EXPECT_EQ(open_member(z.view.get(), "content.xml", member), 0);
    // Other handles take no archive settings and are not harmed by them.
    EXPECT_EQ(IOSetInfo(z.stream.get(), 39, 2, &exact), 0);
}

TEST(ZipViewTest, MemberDeliversInflatedBytesAndPositions) {
    Opened z(sample_archive());
    ASSERT_TRUE(z.view);
    OwnedHandle member;
    ASSERT_EQ(open_member(z.view.get(), "content.xml", member), 0);
    HIOFILE m = member.get();

    EXPECT_EQ(read_some(m, 5), "<?xml");
    // Forward by skipping, from the current position.
    ASSERT_EQ(m->seek(m, 1, 16), 0);
    EXPECT_EQ(read_some(m, 5), kDocument.substr(21, 5));
    // Backward: the member is reopened and read again from its start.
    ASSERT_EQ(m->seek(m, 0, 2), 0);
    EXPECT_EQ(read_some(m, 3), "xml");
    uint32_t pos = 0;
    ASSERT_EQ(m->tell(m, &pos), 0);
    EXPECT_EQ(pos, 5u);
    // From the end, as a probe does.
    ASSERT_EQ(m->seek(m, 2, -6), 0);
    EXPECT_EQ(read_some(m, 100), "</doc>");
    EXPECT_EQ(read_some(m, 100), "");
    ASSERT_EQ(m->seek(m, 2, 10), 0);
    EXPECT_EQ(read_some(m, 100), "");
    EXPECT_NE(m->seek(m, 0, -1), 0);

    ASSERT_EQ(m->seek(m, 0, 0), 0);
    EXPECT_EQ(read_all(m), kDocument);

    OwnedHandle stored;
    ASSERT_EQ(open_member(z.view.get(), "mimetype", stored), 0);
    EXPECT_EQ(read_all(stored.get()), "application/vnd.oasis.opendocument.text");
    char name[260] = {};
    ASSERT_EQ(stored.get()->info(stored.get(), IOINFO_NAME, name), 0);
    EXPECT_STREQ(name, "mimetype");

    // A folder holds no bytes.
    OwnedHandle folder;
    ASSERT_EQ(open_member(z.view.get(), "Local/", folder), 0);
    EXPECT_EQ(read_some(folder.get(), 10), "");
}

TEST(ZipViewTest, MemberDirectoryInArchiveOrder) {
    Opened z(sample_archive());
    ASSERT_TRUE(z.view);
    using magpie::detail::zip_view_member_count;
    using magpie::detail::zip_view_member_name;
    ASSERT_EQ(zip_view_member_count(z.view.get()), 5u);
    const char* expected[] = {"mimetype", "Content.xml", "Pictures/", "Local/Notes/item.txt",
                              "META-INF/manifest.xml"};
    for (uint64_t i = 0; i < 5; ++i) EXPECT_STREQ(zip_view_member_name(z.view.get(), i), expected[i]);
    EXPECT_EQ(zip_view_member_name(z.view.get(), 5), nullptr);
    // A plain stream has no member directory.
    EXPECT_EQ(zip_view_member_count(z.stream.get()), 0u);
    EXPECT_EQ(zip_view_member_name(z.stream.get(), 0), nullptr);
}

// A sound archive is read through its central directory; one whose
// directory is missing or unreadable opens only when its local headers
// still hold members, and says it was recovered.
TEST(ZipViewTest, OnlyReadableArchivesOpen) {
    const std::string good = sample_archive();
    ASSERT_FALSE(good.empty());
    const size_t eocd = good.rfind("PK\x05\x06");
    ASSERT_NE(eocd, std::string::npos);
    std::string bad_directory = good;
    bad_directory[eocd + 16] ^= 0x5A;  // the central directory's offset
    std::string bad_count = good;
    bad_count[eocd + 10] = 40;  // more entries than the directory holds

    enum Opens { kNo, kSound, kRecovered };
    struct Row {
        const char* what;
        std::string data;
        Opens opens;
    } const rows[] = {
        {"sound archive", good, kSound},
        {"data appended to an archive", good + "trailing bytes", kSound},
        {"streamed archive", magpie::test::streamed_zip({{"a.txt", "alpha"}, {"b.txt", "beta"}}), kSound},
        {"empty stream", "", kNo},
        {"local header only", good.substr(0, 40), kRecovered},
        {"local header cut inside its name", good.substr(0, 34), kNo},
        {"cut before the end record", good.substr(0, eocd), kRecovered},
        {"central directory offset broken", bad_directory, kRecovered},
        {"entry count broken", bad_count, kRecovered},
        {"text", "PK\x03\x04 is not enough to be an archive", kNo},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OwnedHandle stream(magpie::test::open_memory(row.data));
        ASSERT_TRUE(stream);
        OwnedHandle view;
        EXPECT_EQ(open_view(stream.get(), view) == 0, row.opens != kNo);
        EXPECT_EQ(magpie::detail::zip_view_recovered(view.get()), row.opens == kRecovered);
    }
}

// Every kind of break the recovery handles, made by editing sound archives:
// the members come back from the local headers in archive order, and read
// their bytes (a member cut short delivers what is there, then fails).
TEST(ZipViewTest, BrokenDirectoriesAreRecoveredFromLocalHeaders) {
    std::mt19937 rng(21);
    std::string big(20000, '\0');
    for (char& c : big) c = static_cast<char>('a' + rng() % 26);  // deflates to about 12 KB
    const std::vector<std::pair<std::string, std::string>> members = {
        {"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"word/document.xml", big}};
    ZipWriter writer;
    for (const auto& [name, content] : members) writer.add(name, content);
    const std::string sound = writer.bytes();
    const std::string streamed = magpie::test::streamed_zip(members);
    const std::string streamed_stored = magpie::test::streamed_zip(members, true);
    auto directory_of = [](const std::string& zip) { return zip.find("PK\x01\x02"); };
    auto end_of = [](const std::string& zip) { return zip.rfind("PK\x05\x06"); };
    std::string wrong_offsets = sound;
    for (size_t at = directory_of(sound); at != std::string::npos; at = wrong_offsets.find("PK\x01\x02", at + 1))
        wrong_offsets[at + 42] ^= 0x40;  // every entry's local-header offset
    std::string garbage_end = sound;
    for (size_t i = end_of(sound) + 4; i < garbage_end.size(); ++i) garbage_end[i] = static_cast<char>(0xA5);
    std::string bad_entry = sound;
    bad_entry[directory_of(sound)] = 'X';

    struct Row {
        const char* what;
        std::string data;
        size_t complete;  // members that read whole
    } const rows[] = {
        {"directory cut off", sound.substr(0, directory_of(sound)), 3},
        {"cut inside the directory", sound.substr(0, directory_of(sound) + 30), 3},
        {"local-header offsets wrong", wrong_offsets, 3},
        {"garbage end record", garbage_end, 3},
        {"directory entry broken", bad_entry, 3},
        {"data descriptors, directory removed", streamed.substr(0, directory_of(streamed)), 3},
        {"stored with data descriptors, directory removed", streamed_stored.substr(0, directory_of(streamed_stored)), 3},
        {"cut inside the last member", sound.substr(0, sound.find("word/document.xml") + 4000), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Opened z(row.data);
        ASSERT_TRUE(z.view);
        EXPECT_TRUE(magpie::detail::zip_view_recovered(z.view.get()));
        ASSERT_EQ(magpie::detail::zip_view_member_count(z.view.get()), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_STREQ(magpie::detail::zip_view_member_name(z.view.get(), i), members[i].first.c_str());
            OwnedHandle member;
            ASSERT_EQ(open_member(z.view.get(), members[i].first.c_str(), member), 0);
            if (i < row.complete) {
                EXPECT_TRUE(read_all(member.get()) == members[i].second);
            } else {
                // What the archive still holds, then a read error, never more.
                EXPECT_LT(read_all(member.get()).size(), members[i].second.size());
                EXPECT_EQ(read_some(member.get(), 100), "<error>");
            }
        }
    }
}

// Recovery stays within the member bounds: a member written with a data
// descriptor whose deflated data never ends is given what the archive
// holds, and delivers no more than any member may.
TEST(ZipViewTest, RecoveryIsBounded) {
    constexpr uint64_t kMatches = (uint64_t{1} << 30) / 258;
    std::string zip = magpie::test::streamed_zip({{"bomb.xml", "x"}});
    zip = zip.substr(0, zip.find("PK\x07\x08"));
    zip.resize(zip.size() - 3);  // the deflated "x"
    zip += magpie::test::deflate_zeros(kMatches);
    Opened z(zip);
    ASSERT_TRUE(z.view);
    EXPECT_TRUE(magpie::detail::zip_view_recovered(z.view.get()));
    EXPECT_EQ(magpie::detail::zip_view_member_count(z.view.get()), 1u);
    OwnedHandle member;
    ASSERT_EQ(open_member(z.view.get(), "bomb.xml", member), 0);
    EXPECT_LE(static_cast<int64_t>(read_all(member.get()).size()), magpie::detail::kZipMemberReadLimit);

    // Many members whose ends can only be found by inflating them: the walk
    // stops once it has inflated its budget, with the members found so far.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 24; ++i) many.push_back({"part" + std::to_string(i), std::string(1 << 20, '\0')});
    std::string streamed = magpie::test::streamed_zip(many);
    streamed.resize(streamed.find("PK\x01\x02"));
    Opened m(streamed);
    ASSERT_TRUE(m.view);
    EXPECT_TRUE(magpie::detail::zip_view_recovered(m.view.get()));
    const uint64_t found = magpie::detail::zip_view_member_count(m.view.get());
    EXPECT_GE(found, 8u);
    EXPECT_LT(found, many.size());
}

// The archive's end is read once and kept for libzip and for member reads;
// members before it, inside it and across its start all read their bytes,
// whatever the archive's size and comment length.
TEST(ZipViewTest, MembersReadAcrossTheKeptEndOfTheArchive) {
    std::mt19937 rng(65578);
    auto noise = [&rng](size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(rng());
        return out;
    };
    const std::string text = "<w:document>" + std::string(3000, 'x') + "</w:document>";
    for (size_t filler : {0u, 900u, 30000u, 60000u, 65000u, 65500u, 65600u, 70000u, 100000u, 140000u, 300000u}) {
        for (size_t comment : {0u, 17u, 4000u, 65535u}) {
            SCOPED_TRACE("filler " + std::to_string(filler) + ", comment " + std::to_string(comment));
            const std::string first = noise(filler), last = noise(5000 + filler % 977);
            std::string zip = ZipWriter()
                                  .add("first.bin", first, ZipWriter::kStored)
                                  .add("word/document.xml", text)
                                  .add("last.bin", last, ZipWriter::kStored)
                                  .bytes();
            ASSERT_GE(zip.size(), 22u);
            ASSERT_EQ(zip.compare(zip.size() - 22, 4, "PK\x05\x06"), 0);
            zip[zip.size() - 2] = static_cast<char>(comment & 0xFF);
            zip[zip.size() - 1] = static_cast<char>(comment >> 8);
            zip += std::string(comment, 'c');
            // A memory buffer is read in place; a caller's stream (here one
            // that delivers at most 1000 bytes a read) through its reads,
            // from the kept tail and a window read ahead before it.
            OwnedHandle memory(magpie::test::open_memory(zip));
            ASSERT_TRUE(memory);
            magpie::test::CustomStream callers(zip);
            callers.max_read = 1000;
            for (HIOFILE stream : {memory.get(), static_cast<HIOFILE>(&callers)}) {
                SCOPED_TRACE(stream == memory.get() ? "memory stream" : "caller's stream");
                OwnedHandle view;
                ASSERT_EQ(magpie::detail::open_zip_view(stream, view.out()), 0);
                // Out of directory order, and each member twice.
                for (int round = 0; round < 2; ++round) {
                    for (const auto& [name, content] : {std::pair{"last.bin", &last},
                                                         std::pair{"word/document.xml", &text},
                                                         std::pair{"first.bin", &first}}) {
                        SCOPED_TRACE(name);
                        OwnedHandle member;
                        ASSERT_EQ(open_member(view.get(), name, member), 0);
                        EXPECT_TRUE(read_all(member.get()) == *content);
                    }
                }
            }
        }
    }
}

TEST(ZipViewTest, GoingBackInAMemberInflatedWholeReadsNothingAgain) {
    // Readers that look at a part's first bytes and then start it over
    // (the XML reader does) must not inflate it twice. The member lies
    // before the kept end of a caller's stream, and its deflated data is
    // too large for the read-ahead window, so inflating it again would
    // show as reads of the stream.
    std::mt19937 rng(11);
    std::string part = "<?xml version=\"1.0\"?><Types>";
    while (part.size() < 300'000) part += "<Override PartName=\"/p" + std::to_string(rng()) + ".xml\"/>";
    part += "</Types>";
    const std::string filler(100'000, 'f');
    const std::string zip =
        ZipWriter().add("[Content_Types].xml", part).add("filler.bin", filler, ZipWriter::kStored).bytes();
    magpie::test::CustomStream callers(zip);
    OwnedHandle view;
    ASSERT_EQ(magpie::detail::open_zip_view(&callers, view.out()), 0);
    OwnedHandle member;
    ASSERT_EQ(open_member(view.get(), "[content_types].xml", member), 0);
    HIOFILE m = member.get();
    EXPECT_EQ(read_some(m, 64), part.substr(0, 64));
    const int reads = callers.reads;
    ASSERT_EQ(m->seek(m, 0, 0), 0);
    EXPECT_EQ(read_all(m), part);
    ASSERT_EQ(m->seek(m, 0, 1000), 0);
    EXPECT_EQ(read_some(m, 10), part.substr(1000, 10));
    EXPECT_EQ(callers.reads, reads);
}

TEST(ZipViewTest, ViewOverFileAndOverAMember) {
    const std::string inner = ZipWriter().add("Index/Document.iwa", "body").bytes();
    const std::string outer = ZipWriter().add("Index.zip", inner).add("other", "x").bytes();
    magpie::test::TempFile file(outer, "outer.zip");
    OwnedHandle stream;
    ASSERT_EQ(IOOpen(stream.out(), IOTYPE_PATH, file.path().c_str(), 1), 0);
    OwnedHandle view;
    ASSERT_EQ(open_view(stream.get(), view), 0);
    char name[260] = {};
    ASSERT_EQ(view.get()->info(view.get(), IOINFO_NAME, name), 0);
    EXPECT_STREQ(name, "outer.zip");

    // A member is a stream like any other: it opens as an archive in turn.
    OwnedHandle member;
    ASSERT_EQ(open_member(view.get(), "index.zip", member), 0);
    OwnedHandle inner_view;
    ASSERT_EQ(open_view(member.get(), inner_view), 0);
    OwnedHandle body;
    ASSERT_EQ(open_member(inner_view.get(), "index/document.iwa", body), 0);
    EXPECT_EQ(read_all(body.get()), "body");
}

TEST(ZipViewTest, AnArchiveStoredLastIsNotTakenForTheDirectory) {
    // Archives kept uncompressed inside one another put their own end
    // records and directories in the outer archive's tail; the outer end
    // record is the one whose comment reaches the end of the file.
    std::string inner = "innermost\n";
    for (int level = 0; level < 999; ++level) inner = ZipWriter().add("z.zip", inner, ZipWriter::kStored).bytes();
    const std::string outer = ZipWriter().add("z.zip", inner, ZipWriter::kStored).bytes();
    OwnedHandle stream(magpie::test::open_memory(outer));
    OwnedHandle view;
    ASSERT_EQ(open_view(stream.get(), view), 0);
    EXPECT_EQ(magpie::detail::zip_view_member_count(view.get()), 1u);
    OwnedHandle member;
    ASSERT_EQ(open_member(view.get(), "z.zip", member), 0);
    EXPECT_EQ(read_all(member.get()).size(), inner.size());
}

TEST(ZipViewTest, EndRecordIsFoundWhereverItFallsInTheTail) {
    // The end record is searched for many bytes at a time: it is found at
    // every offset within such a stride and in the bytes after the last
    // one, among bytes that resemble its signature, as the archive's own
    // end record (the directory reads, nothing is recovered).
    const std::string decoys("PX\x05\x06K\x05\x06\x05\x06\x06\x05P", 13);
    auto repeated = [&](size_t n) {
        std::string out;
        while (out.size() < n) out += decoys;
        out.resize(n);
        return out;
    };
    for (const size_t comment : {size_t{0}, size_t{37}, size_t{300}}) {
        for (size_t filler = 0; filler < 130; ++filler) {
            SCOPED_TRACE("comment " + std::to_string(comment) + ", filler " + std::to_string(filler));
            std::string zip = ZipWriter()
                                  .add("filler", repeated(filler), ZipWriter::kStored)
                                  .add("a.txt", "hello", ZipWriter::kStored)
                                  .bytes();
            zip[zip.size() - 2] = static_cast<char>(comment & 0xFF);
            zip[zip.size() - 1] = static_cast<char>(comment >> 8);
            zip += repeated(comment);
            Opened z(zip);
            ASSERT_TRUE(z.view);
            EXPECT_FALSE(magpie::detail::zip_view_recovered(z.view.get()));
            EXPECT_EQ(magpie::detail::zip_view_member_count(z.view.get()), 2u);
        }
    }
}

TEST(ZipViewTest, RepeatedEndRecordsReadTheirDirectoryOnce) {
    // A crafted tail repeating one end record hundreds of times, none of
    // them ending the file: the 100 KB directory they all name is read once,
    // not once a record.
    std::string zip = ZipWriter().add("a.txt", "hello", ZipWriter::kStored).bytes();
    const size_t end = zip.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    std::string record = zip.substr(end, 22);
    zip.resize(end);
    // Pad the directory with comment bytes on its one entry.
    const size_t central = zip.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    const uint16_t comment = 60000;
    zip[central + 32] = static_cast<char>(comment & 0xFF);
    zip[central + 33] = static_cast<char>(comment >> 8);
    zip += std::string(comment, 'c');
    const uint32_t dir_size = static_cast<uint32_t>(zip.size() - central);
    for (int i = 0; i < 4; ++i) record[12 + i] = static_cast<char>(dir_size >> (8 * i));
    zip += std::string(70000, '\0');
    for (int i = 0; i < 500; ++i) zip += record;
    zip += "x";
    magpie::test::CustomStream stream(zip);
    stream.delegate_views = true;
    OwnedHandle view;
    ASSERT_EQ(open_view(stream.handle(), view), 0);
    EXPECT_EQ(magpie::detail::zip_view_member_count(view.get()), 1u);
    EXPECT_LT(stream.reads, 50);
}

TEST(ZipViewTest, MembersOutliveTheirView) {
    Opened z(sample_archive());
    ASSERT_TRUE(z.view);
    OwnedHandle member;
    ASSERT_EQ(open_member(z.view.get(), "content.xml", member), 0);
    z.view.reset();
    EXPECT_EQ(read_all(member.get()), kDocument);
}

TEST(ZipViewTest, UndecodableMemberExistsButDoesNotRead) {
    // Compression method 98 (PPMd) in both headers: libzip has no decoder for it.
    std::string zip = ZipWriter().add("content/root.dat", "RIFF....CDR9", ZipWriter::kStored).bytes();
    zip = patch_u16(zip, "PK\x03\x04", 8, 98);
    zip = patch_u16(zip, "PK\x01\x02", 10, 98);
    Opened z(zip);
    ASSERT_TRUE(z.view);
    OwnedHandle member;
    ASSERT_EQ(open_member(z.view.get(), "content/root.dat", member), 0);
    uint32_t got = 7;
    char buf[4];
    EXPECT_NE(member.get()->read(member.get(), buf, 4, &got), 0);
    EXPECT_EQ(got, 0u);
}

// --- members of the methods beyond deflate -----------------------------------------

// Text that compresses, but not to nothing: words drawn from a small set.
std::string varied_text(size_t size) {
    static const char* const kWords[] = {"member ", "archive ", "bzip2 ", "package ", "<part/> ", "\n", "0.5 "};
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < size) out += kWords[rng() % std::size(kWords)];
    out.resize(size);
    return out;
}

// Where the data of the first member starts, behind its local header.
size_t first_data_offset(const std::string& zip) {
    const auto le16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
    return 30 + le16(26) + le16(28);
}

void put_le32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A stored archive rewritten to claim that its one member's bytes are data
// of method, inflating to content: how archives of methods the test writer
// cannot make are built.
std::string claiming_method(const std::string& data, const std::string& content, uint16_t method) {
    std::string zip = ZipWriter().add("doc.txt", data, ZipWriter::kStored).bytes();
    zip = patch_u16(zip, "PK\x03\x04", 8, method);
    zip = patch_u16(zip, "PK\x01\x02", 10, method);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const size_t central = zip.find("PK\x01\x02");
    put_le32(zip, 14, crc);
    put_le32(zip, 22, static_cast<uint32_t>(content.size()));
    put_le32(zip, central + 16, crc);
    put_le32(zip, central + 24, static_cast<uint32_t>(content.size()));
    return zip;
}

std::string zstd_frame(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
}

// Archives written by the real tools, one member each.
std::string archive_made_with(const char* tool, const std::string& command, const std::string& content) {
    if (!magpie::test::have_tool(tool)) return {};
    magpie::test::ScratchDir dir;
    std::ofstream(dir.path("doc.txt"), std::ios::binary) << content;
    if (!magpie::test::run_quietly("cd '" + dir.path("") + "' && " + command)) return {};
    return magpie::test::read_file(dir.path("a.zip")).value_or("");
}

std::string member_content(const std::string& zip) {
    Opened z(zip);
    if (!z.view) return "<no view>";
    OwnedHandle member;
    if (open_member(z.view.get(), "doc.txt", member) != 0) return "<no member>";
    return read_all(member.get());
}

TEST(ZipViewTest, MembersOfOtherMethodsDecode) {
    const std::string content = varied_text(300'000);
    struct Row {
        const char* what;
        std::string zip;
        size_t header;  // bytes of the data before the compressed stream proper
    } const rows[] = {
        {"bzip2 (zip -Z bzip2)", archive_made_with("zip", "zip -q -Z bzip2 a.zip doc.txt", content), 0},
        {"LZMA (7z -mm=LZMA)", archive_made_with("7z", "7z a -bd -y -tzip -mm=LZMA a.zip doc.txt", content), 9},
        {"Zstandard", claiming_method(zstd_frame(content), content, 93), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.zip.empty()) {
            ADD_FAILURE() << "the archive could not be made";
            continue;
        }
        EXPECT_EQ(member_content(row.zip), content);

        // A backward seek starts the decoder again from the member's start.
        Opened z(row.zip);
        OwnedHandle member;
        ASSERT_EQ(open_member(z.view.get(), "doc.txt", member), 0);
        HIOFILE m = member.get();
        EXPECT_EQ(read_some(m, 70'000), content.substr(0, 70'000));
        ASSERT_EQ(m->seek(m, 0, 1000), 0);
        EXPECT_EQ(read_some(m, 100), content.substr(1000, 100));
        ASSERT_EQ(m->seek(m, 0, 250'000), 0);
        EXPECT_EQ(read_some(m, 100), content.substr(250'000, 100));

        // Damage inside the compressed data fails the member: by the
        // decoder, or at the end by the size and CRC check.
        std::string damaged = row.zip;
        const size_t data = first_data_offset(damaged) + row.header;
        for (size_t i = 0; i < 64; ++i) damaged[data + 2000 + i] = static_cast<char>(damaged[data + 2000 + i] ^ 0x5A);
        EXPECT_NE(member_content(damaged), content);
    }
}

TEST(ZipViewTest, LzmaDictionaryClaimsDoNotSizeTheDecoder) {
    const std::string content = varied_text(50'000);
    std::string zip = archive_made_with("7z", "7z a -bd -y -tzip -mm=LZMA a.zip doc.txt", content);
    if (zip.empty()) GTEST_SKIP() << "7z not installed";
    // The properties' dictionary size, claimed at 4 GiB: the member decodes
    // with a dictionary no larger than what it can reach back into.
    put_le32(zip, first_data_offset(zip) + 5, 0xFFFFFFFF);
    EXPECT_EQ(member_content(zip), content);
    // Properties of another length are not LZMA's.
    zip[first_data_offset(zip) + 2] = 4;
    EXPECT_EQ(member_content(zip), "");
}

TEST(ZipViewTest, OtherMethodsAreBoundedAsDeflatedMembersAre) {
    // Zeros compress far past deflate's 1032 to 1: the member delivers what
    // deflate data of its size could hold, then fails.
    const std::string zeros(8u << 20, '\0');
    const std::string frame = zstd_frame(zeros);
    ASSERT_LT(frame.size() * 1032, zeros.size());
    const std::string bomb = member_content(claiming_method(frame, zeros, 93));
    EXPECT_EQ(bomb.size(), frame.size() * 1032);
    EXPECT_EQ(bomb.find_first_not_of('\0'), std::string::npos);
    // Data that compresses as text does stops at the read limit.
    const std::string text = varied_text(6u << 20);
    const std::string all = member_content(claiming_method(zstd_frame(text), text, 93));
    EXPECT_EQ(static_cast<int64_t>(all.size()), magpie::detail::kZipMemberReadLimit);
    EXPECT_TRUE(all == text.substr(0, all.size()));
}

TEST(ZipViewTest, InflatingStopsAtTheReadLimit) {
    // A megabyte of deflated data that inflates to a gigabyte of zeros.
    constexpr uint64_t kMatches = (uint64_t{1} << 30) / 258;
    constexpr uint64_t kInflated = 1 + 258 * kMatches;
    const std::string zip = ZipWriter().add_deflated("bomb.xml", magpie::test::deflate_zeros(kMatches), kInflated)
                                .add("small.txt", "small")
                                .bytes();
    ASSERT_FALSE(zip.empty());
    EXPECT_LT(zip.size(), 2u << 20);
    Opened z(zip);
    ASSERT_TRUE(z.view);
    OwnedHandle member;
    ASSERT_EQ(open_member(z.view.get(), "bomb.xml", member), 0);
    HIOFILE m = member.get();

    // The end is where the directory says, and getting there inflates nothing.
    ASSERT_EQ(m->seek64(m, 2, 0), 0);
    int64_t end = 0;
    ASSERT_EQ(m->tell64(m, &end), 0);
    EXPECT_EQ(end, static_cast<int64_t>(kInflated));
    EXPECT_EQ(read_some(m, 16), "");

    ASSERT_EQ(m->seek(m, 0, 0), 0);
    EXPECT_EQ(read_some(m, 4), std::string(4, '\0'));
    const std::string all = read_all(m);
    EXPECT_EQ(static_cast<int64_t>(all.size()) + 4, magpie::detail::kZipMemberReadLimit);
    EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
    // Far positions are not reached by inflating either.
    ASSERT_EQ(m->seek(m, 0, 1 << 30), 0);
    EXPECT_EQ(read_some(m, 16), "");

    OwnedHandle small;
    ASSERT_EQ(open_member(z.view.get(), "small.txt", small), 0);
    EXPECT_EQ(read_all(small.get()), "small");
}

TEST(ZipViewTest, ThousandsOfMembers) {
    ZipWriter writer;
    constexpr int kMembers = 6000;
    for (int i = 0; i < kMembers; ++i) writer.add("dir" + std::to_string(i % 7) + "/m" + std::to_string(i), "", ZipWriter::kStored);
    // One name twice, told apart by case: a lookup finds the first.
    writer.add("Twice/Name.xml", "first", ZipWriter::kStored).add("twice/name.XML", "second", ZipWriter::kStored);
    Opened z(writer.bytes());
    ASSERT_TRUE(z.view);
    EXPECT_EQ(magpie::detail::zip_view_member_count(z.view.get()), static_cast<uint64_t>(kMembers + 2));
    // The first lookups walk the directory, later ones go through the
    // sorted index: both answer alike.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OwnedHandle member;
        EXPECT_EQ(open_member(z.view.get(), "DIR0/M5999", member), 0);
        EXPECT_EQ(open_member(z.view.get(), "dir6/", member), 0);
        EXPECT_NE(open_member(z.view.get(), "dir7/", member), 0);
        EXPECT_NE(open_member(z.view.get(), "dir4/m6000", member), 0);
        ASSERT_EQ(open_member(z.view.get(), "TWICE/NAME.xml", member), 0);
        EXPECT_EQ(read_all(member.get()), "first");
    }
}

// The archive with ZIP64 end records in front of its end record, which
// then defers its counts to them; the ZIP64 record claims members.
std::string with_zip64_count(const std::string& zip, uint64_t members) {
    const size_t eocd = zip.rfind("PK\x05\x06");
    auto le = [](uint64_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    const uint64_t cd_size = le32_at(zip, eocd + 12), cd_offset = le32_at(zip, eocd + 16);
    const std::string record = std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                               le(members, 8) + le(members, 8) + le(cd_size, 8) + le(cd_offset, 8);
    const std::string locator = std::string("PK\x06\x07", 4) + le(0, 4) + le(eocd, 8) + le(1, 4);
    std::string end = zip.substr(eocd);
    end[8] = end[9] = end[10] = end[11] = static_cast<char>(0xFF);
    return zip.substr(0, eocd) + record + locator + end;
}

TEST(ZipViewTest, DirectoryClaimingMillionsOfMembersIsRefused) {
    const std::string zip = ZipWriter().add("a", "1").add("b", "2").bytes();
    struct Row {
        const char* what;
        std::string data;
        bool opens;
    } const rows[] = {
        {"ZIP64 count that is true", with_zip64_count(zip, 2), true},
        {"ZIP64 count of ten million", with_zip64_count(zip, 10'000'000), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OwnedHandle stream(magpie::test::open_memory(row.data));
        OwnedHandle view;
        EXPECT_EQ(open_view(stream.get(), view) == 0, row.opens);
    }
}

}  // namespace
