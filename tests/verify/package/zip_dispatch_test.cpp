// The ZIP package dispatcher through the whole driver: the order of the
// package kinds, the drawing-package test, the member-name tests, and
// archives that are broken or built to be expensive.
#include <gtest/gtest.h>

#include <string>

#include "magpie/magpie.hpp"
#include "support/streams.h"
#include "support/zip_writer.h"
#include "verify/package/fixtures.h"

using magpie::test::identify;
using magpie::test::ZipWriter;

namespace {

// Builds ZIP archives member by member, sends them through the whole identification and compares
// the id. Many archives hold members of several package kinds at once, so the answer shows which
// test came first and whether it ended the search; 1802 is the plain ZIP answer. Most tests fill a
// table of rows and pass it to check. The test for broken archives has a loop of its own, because
// it also compares the damaged flag.
struct Row {
    const char* what;
    std::string zip;
    uint16_t expected;
};

// The array arrives as a pointer, so its length has to come along. An empty archive would mean
// that its builder failed, and the assertion then leaves this function and the remaining rows
// unchecked.
void check(const Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_FALSE(rows[i].zip.empty());
        EXPECT_EQ(identify(rows[i].zip), rows[i].expected);
    }
}

// The explicit length 8 keeps the zero bytes of the size field, so the form type starts at byte 8,
// where a RIFF header has it.
std::string riff(const char* form) { return std::string("RIFF\x10\0\0\0", 8) + form + std::string(8, '\0'); }

// Returns the writer and not its bytes, so that a test can append further members before it asks
// for them.
ZipWriter epub() {
    return ZipWriter()
        .add("mimetype", "application/epub+zip", ZipWriter::kStored)
        .add("META-INF/container.xml", "<container/>")
        .add("OEBPS/content.opf", "<package/>");
}

// A package whose main part has a content type of no row, holding the
// members of every later test as well.
std::string unknown_ooxml() {
    magpie::test::Ooxml p;
    // The relationships still lead to a main part, but its content type is plain text, so no
    // document type can be taken from it.
    p.content_type = "text/plain";
    // Left to later tests, these members would give other answers, such as 1834 for the EPUB pair,
    // 7001 for ChunkerData.cst or 2271 for the drawing. An answer of 1802 therefore shows that the
    // search ended with the OOXML test.
    p.extra_members = {{"mimetype", "application/epub+zip"},
                       {"META-INF/container.xml", "<container/>"},
                       {"META-INF/manifest.xml", magpie::test::odf_manifest({.media_type = "application/vnd.oasis.opendocument.text"})},
                       {"ChunkerData.cst", ""},
                       {"content/root.dat", riff("CDR9")}};
    return magpie::test::ooxml(p);
}

TEST(ZipDispatch, MemberNameTests) {
    // Neither mimetype nor META-INF/container.xml is enough by itself, since each alone gives
    // 1802. ChunkerData.cst is found in any letter case, needs no content, and wins over a
    // complete EPUB.
    const Row rows[] = {
        {"plain archive", ZipWriter().add("readme.txt", "hello").bytes(), 1802},
        {"mimetype alone", ZipWriter().add("mimetype", "application/epub+zip").bytes(), 1802},
        {"EPUB", epub().bytes(), 1834},
        {"container without mimetype", ZipWriter().add("META-INF/container.xml", "<container/>").bytes(), 1802},
        {"ChunkerData before EPUB", epub().add("ChunkerData.cst", "").bytes(), 7001},
        {"ChunkerData in other case", ZipWriter().add("chunkerdata.CST", "x").bytes(), 7001},
    };
    check(rows, std::size(rows));
}

TEST(ZipDispatch, DrawingPackages) {
    // The drawing member first, its compression method set to 98 (PPMd),
    // which libzip cannot decode, in both of its headers.
    std::string undecodable = ZipWriter().add("content/root.dat", riff("CDR9"), ZipWriter::kStored)
                                  .add("ChunkerData.cst", "")
                                  .bytes();
    // The method field is at byte 8 of a local header and at byte 10 of a directory entry. The
    // drawing was added first, so its local header starts the file and the first directory
    // signature found is its own.
    undecodable[8] = 98;
    undecodable[undecodable.find("PK\x01\x02") + 10] = 98;
    // Most rows that expect 1802 also hold ChunkerData.cst, which would give 7001 if the search
    // went on after the drawing member was read. In the row with two drawing members root.dat is
    // added first, yet riffData.cdr gives the answer, so the preference does not follow the order
    // in the archive.
    const Row rows[] = {
        {"root.dat, CorelDRAW form", ZipWriter().add("content/root.dat", riff("CDR9")).bytes(), 2271},
        {"riffData.cdr, CorelDRAW form", ZipWriter().add("content/riffData.cdr", riff("CDRA")).bytes(), 2271},
        {"root.dat, CDTH form", ZipWriter().add("Content/Root.dat", riff("CDTH")).bytes(), 2274},
        {"riffData.cdr before root.dat",
         ZipWriter().add("content/root.dat", riff("CDR9")).add("content/riffData.cdr", riff("CDTH")).bytes(), 2274},
        // A drawing member that is read decides, whatever it holds.
        {"RIFX", ZipWriter().add("content/root.dat", "RIFX" + riff("CDR9").substr(4)).add("ChunkerData.cst", "").bytes(),
         1802},
        {"other RIFF form", ZipWriter().add("content/root.dat", riff("WAVE")).add("ChunkerData.cst", "").bytes(), 1802},
        {"two bytes", ZipWriter().add("content/root.dat", "RI").add("ChunkerData.cst", "").bytes(), 1802},
        {"RIFF without its form", ZipWriter().add("content/root.dat", "RIFF\x10\0").add("ChunkerData.cst", "").bytes(),
         1802},
        // A member that cannot be read lets the later tests run.
        {"undecodable member", undecodable, 7001},
    };
    check(rows, std::size(rows));
}

TEST(ZipDispatch, FirstKindThatDecidesEndsTheDispatch) {
    // Each row holds the members of two kinds or more, and the expected id belongs to the one
    // tested earlier. Together they fix the order OpenDocument, mail archive, drawing, iWork.
    // Adding a kind in the wrong place changes one of these answers.
    const Row rows[] = {
        {"OOXML package answering ZIP", unknown_ooxml(), 1802},
        {"mail archive before drawing",
         ZipWriter().add("Categories.xml", "").folder("Local/Notes/").add("content/root.dat", riff("CDR9")).bytes(), 1381},
        {"drawing before iWork",
         ZipWriter().add("content/root.dat", riff("CDR9")).add("Metadata/BuildVersionHistory.plist", "")
             .add("Index/Document.iwa", "")
             .bytes(),
         2271},
        {"OpenDocument before mail archive",
         ZipWriter()
             .add("META-INF/manifest.xml",
                  magpie::test::odf_manifest({.media_type = "application/vnd.oasis.opendocument.text", .version = "1.2"}))
             .add("Categories.xml", "")
             .folder("Local/Notes/")
             .bytes(),
         1331},
    };
    check(rows, std::size(rows));
}

// Archives whose central directory cannot be read are answered from the
// members their local headers still hold, and marked damaged; what holds no
// member stays a ZIP archive.
TEST(ZipDispatch, BrokenArchivesAreAnsweredFromTheirLocalHeaders) {
    const std::string good = epub().bytes();
    const size_t eocd = good.rfind("PK\x05\x06");
    ASSERT_NE(eocd, std::string::npos);
    std::string bad_offset = good;
    // Byte 16 of the end record is the low byte of the directory's offset. An XOR with a value
    // other than zero always changes it, so the record stays in place but points elsewhere.
    bad_offset[eocd + 16] ^= 0x33;
    std::string bad_entry = good;
    // Spoils the signature of the first directory entry alone; the end record still gives the
    // right offset.
    bad_entry[good.find("PK\x01\x02")] = 'X';
    magpie::test::Ooxml word;
    word.content_type = std::string(magpie::test::kOpenXml) + "wordprocessingml.document.main+xml";
    const std::string docx = magpie::test::ooxml(word);
    // A Word package as a streaming writer lays it out, its directory lost.
    const std::string streamed = magpie::test::streamed_zip({
        {"[Content_Types].xml",
         std::string("<Types xmlns=\"") + magpie::test::kContentTypesNs +
             "\"><Override PartName=\"/word/document.xml\" ContentType=\"" + magpie::test::kOpenXml +
             "wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"r\" Type=\"" + magpie::test::kOfficeDocumentRel +
                            "\" Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", "<document/>"},
    });
    // Cutting at the first directory signature takes away the directory and the end record
    // together and leaves just the local headers and their data.
    const std::string streamed_docx = streamed.substr(0, streamed.find("PK\x01\x02"));
    // The damaged flag is a column of its own because the right id is not enough: a broken EPUB
    // and a sound one both answer 1834. The 30 bytes of "local header only" are the fixed part of
    // a header without even a name, so no member is recovered and the file stays a plain ZIP that
    // is not marked damaged.
    struct Case {
        const char* what;
        std::string zip;
        uint16_t expected;
        bool damaged;
    } const cases[] = {
        {"sound EPUB", good, 1834, false},
        {"central directory offset broken", bad_offset, 1834, true},
        {"central directory entry broken", bad_entry, 1834, true},
        {"no end record", good.substr(0, eocd), 1834, true},
        {"cut in half", good.substr(0, good.size() / 2), 1834, true},
        {"local header only", good.substr(0, 30), 1802, false},
        {"sound Word document", docx, 1312, false},
        {"sound streamed Word document", streamed, 1312, false},
        {"Word document without its directory", docx.substr(0, docx.find("PK\x01\x02")), 1312, true},
        {"streamed Word document without its directory", streamed_docx, 1312, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // identify returns only the id, so the call goes to the interface that reports damage as
        // well.
        const magpie::Identification r = magpie::identify_buffer(c.zip.data(), c.zip.size());
        EXPECT_EQ(r.id, c.expected);
        EXPECT_EQ(r.damaged, c.damaged);
    }
}

TEST(ZipDispatch, ExpensiveArchivesStayCheap) {
    // Members that inflate to a gigabyte from a megabyte.
    constexpr uint64_t kMatches = (uint64_t{1} << 30) / 258;
    const std::string zeros = magpie::test::deflate_zeros(kMatches);
    // One first byte and then matches of 258, the longest that deflate has. 2^30 / 258 is 4161790
    // in whole numbers, so the size is 1073741821, three bytes short of a gigabyte. It has to
    // agree with what the compressed data really yields.
    const uint64_t inflated = 1 + 258 * kMatches;
    ZipWriter many;
    // Here the cost lies in the number of members and not in their size, as each of them is empty.
    for (int i = 0; i < 20000; ++i) many.add("f/" + std::to_string(i), "", ZipWriter::kStored);
    // Content types that go on and on without naming the main part: the
    // walk ends where the member stops delivering.
    const std::string default_element = "<Default Extension=\"q\" ContentType=\"a/b\"/>";
    const std::string endless_types =
        ZipWriter()
            .add_repeated("[Content_Types].xml",
                          std::string("<Types xmlns=\"") + magpie::test::kContentTypesNs + "\">", default_element,
                          uint64_t{16} << 20)
            .add("_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                "<Relationship Id=\"r\" Type=\"" + magpie::test::kOfficeDocumentRel +
                                    "\" Target=\"word/document.xml\"/></Relationships>")
            .add("word/document.xml", "<document/>")
            .bytes();
    // The rows compare answers alone, so a reader that inflates everything shows up as a slow
    // test. The EPUB row is still 1834 although its mimetype member holds zeros, so the presence
    // of the two names decides there and not their content.
    const Row rows[] = {
        {"content types part", endless_types, 1802},
        {"manifest", ZipWriter().add_deflated("META-INF/manifest.xml", zeros, inflated).bytes(), 1802},
        {"drawing member", ZipWriter().add_deflated("content/root.dat", zeros, inflated).bytes(), 1802},
        {"iWork index",
         ZipWriter().add("buildVersionHistory.plist", "").add_deflated("index.xml", zeros, inflated).bytes(), 1802},
        {"EPUB members", ZipWriter().add_deflated("mimetype", zeros, inflated)
                             .add_deflated("META-INF/container.xml", zeros, inflated)
                             .bytes(),
         1834},
        {"twenty thousand members", many.bytes(), 1802},
    };
    check(rows, std::size(rows));
}

TEST(ZipDispatch, ArchiveOnDisk) {
    // The object has to stay alive until the identification is done, as the path belongs to it.
    magpie::test::TempFile file(epub().bytes(), "book.epub");
    uint16_t result = 0;
    // An assertion, so that result is not compared after a call that failed.
    ASSERT_EQ(FIIdFile(IOTYPE_PATH, file.path().c_str(), FIFLAG_DECIDE_TEXT, &result), 0);
    EXPECT_EQ(result, 1834);
}

}  // namespace
