// The member walk over real archives, made at test time with the tools
// people make them with, nested and holding office documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "members/member_fixtures.h"
#include "support/cab_writer.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

const std::string kCorpus = MAGPIE_CORPUS_DIR;
const std::string kDocx = kCorpus + "/magika/basic/docx/doc.docx";
const std::string kDoc = kCorpus + "/file-tests/doc/PMD.doc";

// A folder "in" with a Word 2007+ document (one level down), a Word 97-2003
// document and a text file, as the archives below hold them.
void lay_out_documents(const Scratch& s) {
    ASSERT_TRUE(s.run("mkdir -p in/sub && cp '" + kDocx + "' in/sub/report.docx && cp '" + kDoc +
                      "' in/PMD.doc && printf 'plain words\\n' > in/note.txt"));
}

const Member* find_suffix(const Walked& w, const std::string& suffix) {
    for (const Member& m : w.members)
        if (!m.record.rest && m.record.name.ends_with(suffix)) return &m;
    return nullptr;
}

TEST(MemberWalk, DocxDeepInsideNestedArchivesAnswersWithItsParentChain) {
    if (!have_tool("7z") || !have_tool("zip")) GTEST_SKIP() << "7z or zip not installed";
    Scratch s("nested");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("cd in && zip -qr ../inner.zip . && cd .. && tar czf bundle.tar.gz inner.zip && "
                      "7z a -bd -y outer.7z bundle.tar.gz"));
    const std::string outer = s.path("outer.7z");
    const Walked w = walk_path(outer);
    EXPECT_EQ(w.summary.input.type().family, "7z");
    const Member* docx = w.find("sub/report.docx");
    ASSERT_NE(docx, nullptr);
    EXPECT_EQ(docx->id.type().family, "docx") << docx->id.name();
    EXPECT_EQ(docx->record.parents, (std::vector<std::string>{outer, "bundle.tar.gz", "bundle.tar", "inner.zip"}));
    EXPECT_EQ(docx->record.depth, 4u);
    EXPECT_EQ(docx->record.size, std::filesystem::file_size(kDocx));
    EXPECT_EQ(docx->record.status, MemberStatus::kOk);
    const Member* doc = w.find("PMD.doc");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->id.id, identify_path(kDoc).id);
    // Parents come before their members.
    std::vector<std::string> order;
    for (const Member& m : w.members) order.push_back(m.record.name);
    EXPECT_EQ(order.front(), "bundle.tar.gz");
    EXPECT_EQ(order[1], "bundle.tar");
    EXPECT_EQ(order[2], "inner.zip");
}

struct Tooling {
    const char* name;
    const char* tool;     // the program the case needs
    const char* command;  // run in the scratch folder, makes "archive" from in/
};

// Every archive kind the walk opens through libarchive or our own views, as
// its usual tool writes it.
const Tooling kArchiveKinds[] = {
    {"tar", "tar", "tar cf archive -C in ."},
    {"tar.xz", "xz", "tar cJf archive -C in ."},
    {"tar.zst", "zstd", "tar --zstd -cf archive -C in ."},
    {"tar.bz2", "bzip2", "tar cjf archive -C in ."},
    {"pax", "bsdtar", "bsdtar -cf archive --format pax -C in ."},
    {"cpio", "cpio", "cd in && find . | cpio -o -H newc > ../archive"},
    {"ar", "ar", "cd in && ar rc ../archive note.txt PMD.doc sub/report.docx"},
    {"zip", "zip", "cd in && zip -qr ../archive.zip . && mv ../archive.zip ../archive"},
    {"7z", "7z", "7z a -bd -y archive.7z ./in/* && mv archive.7z archive"},
    {"iso-genisoimage", "genisoimage", "genisoimage -quiet -R -o archive in"},
    {"iso-xorriso", "xorriso", "xorriso -as mkisofs -quiet -R -o archive in"},
    {"warc", "bsdtar", "bsdtar -cf archive --format warc -C in note.txt PMD.doc sub/report.docx"},
    {"cab", "gcab", "cd in && gcab -c ../archive note.txt PMD.doc sub/report.docx"},
    {"cab-mszip", "gcab", "cd in && gcab -z -c ../archive note.txt PMD.doc sub/report.docx"},
};

TEST(MemberWalk, EveryArchiveKindListsItsDocuments) {
    for (const Tooling& t : kArchiveKinds) {
        SCOPED_TRACE(t.name);
        if (!have_tool(t.tool)) continue;
        Scratch s(t.name);
        lay_out_documents(s);
        ASSERT_TRUE(s.run(t.command));
        const Walked w = walk_path(s.path("archive"));
        const Member* docx = find_suffix(w, "report.docx");
        ASSERT_NE(docx, nullptr) << w.summary.input.name();
        EXPECT_EQ(docx->id.type().family, "docx");
        EXPECT_EQ(docx->record.size, std::filesystem::file_size(kDocx));
        const Member* doc = find_suffix(w, "PMD.doc");
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->id.id, identify_path(kDoc).id);
        const Member* note = find_suffix(w, "note.txt");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->id.type().container, "text");
        for (const Member& m : w.members) {
            // libarchive's WARC reader finds the end of the archives its own
            // writer makes cut off, after their last record.
            if (m.record.rest && std::string(t.name) == "warc") continue;
            EXPECT_EQ(m.record.status, MemberStatus::kOk) << m.record.name;
        }
    }
}

// xar archives are identified but not opened: the archive library's xar
// reader shuts the XML library down for the whole process.
TEST(MemberWalk, XarArchivesAreNotOpened) {
    if (!have_tool("bsdtar")) GTEST_SKIP() << "no bsdtar";
    Scratch s("xar");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("bsdtar -cf archive --format xar -C in ."));
    const Walked w = walk_path(s.path("archive"));
    EXPECT_EQ(w.summary.input.type().family, "xar");
    EXPECT_TRUE(w.members.empty());
}

// A single compressed stream has one member, its decompressed data, named
// from the gzip header or the outer name.
TEST(MemberWalk, CompressedStreamsHoldTheirDecompressedDocument) {
    const Tooling kinds[] = {
        {"gzip", "gzip", "gzip -c in/sub/report.docx > report.docx.gz"},
        {"gzip-named", "gzip", "cp in/sub/report.docx report.docx && gzip -N report.docx && mv report.docx.gz x.gz"},
        {"bzip2", "bzip2", "bzip2 -c in/sub/report.docx > report.docx.bz2"},
        {"xz", "xz", "xz -c in/sub/report.docx > report.docx.xz"},
        {"lzma", "xz", "xz --format=lzma -c in/sub/report.docx > report.docx.lzma"},
        {"zstd", "zstd", "zstd -q -c in/sub/report.docx > report.docx.zst"},
        {"lz4", "lz4", "lz4 -q -c in/sub/report.docx > report.docx.lz4"},
        {"compress", "compress", "compress -c in/sub/report.docx > report.docx.Z"},
    };
    for (const Tooling& t : kinds) {
        SCOPED_TRACE(t.name);
        if (!have_tool(t.tool)) continue;
        Scratch s(t.name);
        lay_out_documents(s);
        ASSERT_TRUE(s.run(std::string(t.command) + " && rm -r in && mv * archive.bin"));
        const Walked w = walk_path(s.path("archive.bin"));
        ASSERT_EQ(w.members.size(), 1u) << w.summary.input.name();
        const Member& m = w.members[0];
        EXPECT_EQ(m.id.type().family, "docx");
        EXPECT_EQ(m.record.size, std::filesystem::file_size(kDocx));
        EXPECT_EQ(m.record.depth, 1u);
    }
    // The name: the one the gzip header stores, else the outer name less
    // its compression suffix.
    Scratch s("names");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("cp in/sub/report.docx r.docx && gzip -N r.docx && mv r.docx.gz stored.gz && "
                      "gzip -n -c in/note.txt > note.txt.gz && tar czf t.tgz -C in note.txt"));
    EXPECT_EQ(walk_path(s.path("stored.gz")).members.at(0).record.name, "r.docx");
    EXPECT_EQ(walk_path(s.path("note.txt.gz")).members.at(0).record.name, "note.txt");
    const Walked tgz = walk_path(s.path("t.tgz"));
    EXPECT_EQ(tgz.members.at(0).record.name, "t.tar");
    ASSERT_NE(tgz.find("note.txt"), nullptr);
}

// A compressed tar larger than the memory cap is walked through the filter,
// entry by entry: no temporary file is needed (none is allowed here).
TEST(MemberWalk, CompressedArchivesLargerThanMemoryAreStreamed) {
    Scratch s("streamed");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("tar czf big.tar.gz -C in . && xz -c in/PMD.doc > doc.xz"));
    MemberOptions o;
    o.memory_cap = 16 * 1024;
    o.max_temp_files = 0;
    const Walked w = walk_path(s.path("big.tar.gz"), o);
    ASSERT_FALSE(w.members.empty());
    EXPECT_EQ(w.members[0].record.name, "big.tar");
    EXPECT_EQ(w.members[0].id.type().family, "tar");
    EXPECT_FALSE(w.members[0].record.size_known);
    const Member* docx = w.find("./sub/report.docx");
    ASSERT_NE(docx, nullptr);
    // Larger than the cap and, with no temporary file, judged from its head.
    EXPECT_EQ(docx->record.status, MemberStatus::kTempFileLimit);
    EXPECT_EQ(docx->record.parents, (std::vector<std::string>{s.path("big.tar.gz"), "big.tar"}));
    const Member* note = w.find("./note.txt");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->record.status, MemberStatus::kOk);
    // A compressed file that is no archive is one member, whatever its size.
    const Walked doc = walk_path(s.path("doc.xz"), o);
    ASSERT_EQ(doc.members.size(), 1u);
    EXPECT_EQ(doc.members[0].record.name, "doc");
    EXPECT_EQ(doc.members[0].record.size, std::filesystem::file_size(kDoc));
}

TEST(MemberWalk, RarArchivesOfBothVersions) {
    for (const char* name : {"normal.rar", "rar-v4-archive.rar"}) {
        SCOPED_TRACE(name);
        const Walked w = walk_path(kCorpus + "/file-tests/rar/" + name);
        const Member* m = w.find("test.txt");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->record.status, MemberStatus::kOk);
        EXPECT_EQ(m->id.type().container, "text");
    }
    // Names hidden by encryption: nothing to list, and the walk says why.
    const Walked hidden = walk_path(kCorpus + "/file-tests/rar/encrypted-hidden-filenames.rar");
    ASSERT_EQ(hidden.members.size(), 1u);
    EXPECT_TRUE(hidden.members[0].record.rest);
    EXPECT_EQ(hidden.members[0].record.status, MemberStatus::kEncrypted);
}

TEST(MemberWalk, EncryptedMembersAreReportedWithTheirNames) {
    if (!have_tool("zip") || !have_tool("7z")) GTEST_SKIP() << "zip or 7z not installed";
    Scratch s("encrypted");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("cd in && zip -q -P secret ../z.zip note.txt PMD.doc && 7z a -bd -y -psecret ../x.7z note.txt"));
    const Walked z = walk_path(s.path("z.zip"));
    ASSERT_EQ(z.members.size(), 2u);
    for (const Member& m : z.members) {
        EXPECT_EQ(m.record.status, MemberStatus::kEncrypted) << m.record.name;
        EXPECT_EQ(m.id.id, kUnidentified);
    }
    EXPECT_EQ(z.find("PMD.doc")->record.size, std::filesystem::file_size(kDoc));
    const Walked x = walk_path(s.path("x.7z"));
    ASSERT_EQ(x.members.size(), 1u);
    EXPECT_EQ(x.members[0].record.name, "note.txt");
    EXPECT_EQ(x.members[0].record.status, MemberStatus::kEncrypted);
}

TEST(MemberWalk, DirectoriesAreNotMembersAndPlainFilesHaveNone) {
    Scratch s("plain");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("mkdir -p in/empty/deeper && tar cf t.tar -C in ."));
    const Walked t = walk_path(s.path("t.tar"));
    EXPECT_EQ(t.members.size(), 3u);
    for (const Member& m : t.members) EXPECT_FALSE(m.record.name.ends_with("/")) << m.record.name;
    // A Word 2007+ document is a ZIP file, but its parts are not members.
    EXPECT_TRUE(walk_path(kDocx).members.empty());
    EXPECT_TRUE(walk_path(s.path("in/note.txt")).members.empty());
    const Walked missing = walk_path(s.path("no-such-file"));
    EXPECT_FALSE(missing.summary.input.ok());
    EXPECT_TRUE(missing.members.empty());
}

TEST(MemberWalk, MembersOfOneNameEachAnswerForTheirOwnBytes) {
    // An archive may hold two members of one name (Python's zipfile writes
    // them, with a warning; a cabinet's directory is a plain list); the
    // second must not be answered with the first one's identification.
    const std::string text = "plain words on a line\n";
    const std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00"s;
    Scratch s("twins");
    ASSERT_TRUE(s.run("/usr/bin/python3 -W ignore -c \"import zipfile; z = zipfile.ZipFile('twins.zip', 'w'); "
                      "z.writestr('a.txt', 'plain words on a line\\n'); "
                      "z.writestr('a.txt', b'GIF89a\\x01\\x00\\x01\\x00\\x80\\x00\\x00'); z.close()\""));
    const std::vector<CabEntry> cab_entries = {{"a.txt", text}, {"a.txt", gif}};
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {{"twins.zip", s.read("twins.zip")}, {"twins.cab", write_cabinet(cab_entries)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walked w = walk_bytes(c.bytes, c.name);
        ASSERT_EQ(w.members.size(), 2u);
        EXPECT_EQ(w.members[0].record.name, "a.txt");
        EXPECT_EQ(w.members[1].record.name, "a.txt");
        EXPECT_EQ(w.members[0].id.id, 4022);  // 7-bit ASCII text
        EXPECT_EQ(w.members[1].id.id, 1503);  // GIF
        EXPECT_EQ(w.members[0].record.size, text.size());
        EXPECT_EQ(w.members[1].record.size, gif.size());
    }
}

TEST(MemberWalk, CabinetMembersThatGoOnInAnotherCabinetAreTruncated) {
    // One data block of the two the members need: the second member runs
    // on into the next cabinet of its set.
    std::string bytes = write_cabinet({{"head.txt", "plain words on a line\n"}, {"tail.bin", std::string(40000, 'x')}});
    bytes[kCabFolderBlockCount] = 1;
    bytes[kCabFolderBlockCount + 1] = 0;
    const Walked w = walk_bytes(bytes, "part1.cab");
    ASSERT_EQ(w.members.size(), 2u);
    EXPECT_EQ(w.members[0].record.status, MemberStatus::kOk);
    EXPECT_EQ(w.members[0].id.id, 4022);
    EXPECT_EQ(w.members[1].record.name, "tail.bin");
    EXPECT_EQ(w.members[1].record.status, MemberStatus::kTruncated);
    EXPECT_EQ(w.members[1].record.size, 40000u);
}

TEST(MemberWalk, CallbackStopsTheWalk) {
    Scratch s("stop");
    lay_out_documents(s);
    ASSERT_TRUE(s.run("tar cf t.tar -C in ."));
    int calls = 0;
    const WalkSummary summary = walk_members_path(s.path("t.tar"), [&](const Member&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(summary.stopped);
}

}  // namespace
}  // namespace magpie::test
