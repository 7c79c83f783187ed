// The package library over a ZIP view: which archives are packages, the
// package-level relationships as written, and parts opened by name or by
// relationship type.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "host/package.h"
#include "host/stream.h"
#include "support/streams.h"
#include "support/zip_writer.h"

using magpie::detail::OwnedHandle;
using magpie::test::ZipWriter;

namespace {

// Builds small ZIP archives in memory and checks what the package calls answer for them. Opened
// carries the bytes through each stage: a memory stream, a ZIP view opened from it, then PKGInitEx
// on the view. A test that needs a package asserts that status() is 0 before it passes package()
// on. Lookups by type fill a PKGRELATTR, while parts opened by type or by name are read through
// PKGGetHIOFILE and closed before their Opened is destroyed. Where a call must fail, an output
// pointer often starts as a non-null dummy, so that finding null afterwards proves the call
// cleared it.
static_assert(offsetof(PKGRELATTR, target) == 24);
// With an eight-byte pointer at 24, target ends at 32, so four bytes lie between it and this
// field.
static_assert(offsetof(PKGRELATTR, targetLength) == 36);
// Together with the offset of 36, this leaves at most four bytes for targetLength and whatever
// follows it.
static_assert(sizeof(PKGRELATTR) <= 40);

// Must stay an array rather than a pointer: the exact-match test takes sizeof of it to cut a
// prefix.
constexpr char kOfficeDocument[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr char kCoreProperties[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
constexpr char kHyperlink[] = "http://example.com/relationships/link";

const std::string kContentTypes =
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";

// The body is pasted in unescaped, so callers pass finished elements, normally made by rel(). The
// namespace is a parameter so that a test can write the same part in another one.
std::string relationships(const std::string& body,
                          const char* ns = "http://schemas.openxmlformats.org/package/2006/relationships") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + ns + "\">" + body +
           "</Relationships>";
}

// Extra follows the closing quote of Target directly, so it has to bring its own leading space, as
// in " TargetMode=\"External\"".
std::string rel(const std::string& id, const std::string& type, const std::string& target,
                const std::string& extra = "") {
    return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"" + extra + "/>";
}

// Turns each char into one UTF-16 unit without decoding UTF-8, so it is right for ASCII only.
// Names beyond ASCII are written as u"" literals instead.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The pointer is into s and ends with a zero unit; it is good only while s lives unchanged.
const uint16_t* units(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// A failing read ends the loop just as the end of the data does, so an error shows up in the tests
// as missing content, not as a status.
std::string read_all(HIOFILE h) {
    std::string out;
    char buf[4096];
    uint32_t got = 0;
    while (h->read(h, buf, sizeof buf, &got) == 0 && got > 0) out.append(buf, got);
    return out;
}

// A memory archive, its view and (when it is one) its package.
class Opened {
public:
    // Each step runs only if the one before it succeeded. If the stream or the view cannot be
    // opened, status_ keeps its initial -1 and the test sees a failure like any other.
    explicit Opened(std::string zip) : bytes_(std::move(zip)) {
        stream_ = OwnedHandle(magpie::test::open_memory(bytes_));
        HIOFILE h = stream_.get();
        // The same variable goes in as the stream and comes out as the view. The stream's own
        // handle stays in stream_, so both are owned separately.
        if (h && h->open(&h, IOOPEN_ZIP_VIEW, nullptr, 0) == 0) view_ = OwnedHandle(h);
        if (view_) status_ = PKGInitEx(view_.get(), &package_);
    }
    // The destructor body runs before the members are destroyed, so the package is released while
    // its view and stream are still open.
    ~Opened() {
        if (status_ == 0) PKGDeinit(package_);
    }
    int16_t status() const { return status_; }
    PKGHANDLE package() const { return package_; }

private:
    // Members are destroyed in reverse order: the view, then the stream, then the bytes the stream
    // was opened on. Keep the declarations in this order.
    std::string bytes_;
    OwnedHandle stream_, view_;
    PKGHANDLE package_ = nullptr;
    int16_t status_ = -1;
};

// Every part has different content, so the text read back tells which part was opened. The space
// in the media name is there for the percent-encoding rows.
std::string package_with(const std::string& rels_body) {
    return ZipWriter()
        .add("[Content_Types].xml", kContentTypes)
        .add("_rels/.rels", relationships(rels_body))
        .add("word/document.xml", "<document/>")
        .add("docProps/core.xml", "<core/>")
        .add("media/a b.png", "png bytes")
        .bytes();
}

TEST(PackageTest, OnlyArchivesWithContentTypesArePackages) {
    struct Row {
        const char* what;
        std::string zip;
        bool package;
    } const rows[] = {
        {"content types and relationships", package_with(rel("rId1", kOfficeDocument, "word/document.xml")), true},
        {"content types alone", ZipWriter().add("[Content_Types].xml", kContentTypes).bytes(), true},
        {"content types named in other case", ZipWriter().add("[content_types].XML", kContentTypes).bytes(), true},
        {"OpenDocument", ZipWriter().add("mimetype", "application/vnd.oasis.opendocument.text")
                             .add("META-INF/manifest.xml", "<manifest/>").bytes(), false},
        {"EPUB", ZipWriter().add("mimetype", "application/epub+zip")
                     .add("META-INF/container.xml", "<container/>").bytes(), false},
        {"relationships without content types", ZipWriter().add("_rels/.rels", relationships("")).bytes(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Opened z(row.zip);
        EXPECT_EQ(z.status() == 0, row.package);
    }
    PKGHANDLE package = reinterpret_cast<PKGHANDLE>(1);
    EXPECT_NE(PKGInitEx(nullptr, &package), 0);
    EXPECT_EQ(package, nullptr);
}

TEST(PackageTest, RelationshipTargetsAreKeptAsWritten) {
    struct Row {
        const char* what;
        std::string target;
    } const rows[] = {
        {"relative", "word/document.xml"},
        {"absolute", "/word/document.xml"},
        {"dot segment", "./word/document.xml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The core properties relationship comes first, so a lookup that took the first entry
        // instead of matching the type would fail here.
        Opened z(package_with(rel("rId9", kCoreProperties, "docProps/core.xml") +
                              rel("rId1", kOfficeDocument, row.target)));
        ASSERT_EQ(z.status(), 0);
        PKGRELATTR attr;
        ASSERT_EQ(PKGGetRelAttrByType(&attr, 0, kOfficeDocument, z.package()), 0);
        ASSERT_NE(attr.target, nullptr);
        // Building the string from a bare pointer reads up to a zero unit, so this also requires
        // the target to be terminated.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(attr.target)), wide(row.target));
        // The length leaves out the terminator and counts the prefix as written: 17 for the
        // relative target, 18 for the absolute one, 19 with the dot segment.
        EXPECT_EQ(attr.targetLength, row.target.size());

        // The part opens whichever way its target is written.
        PKGPART part = nullptr;
        uint32_t cursor = 0;
        ASSERT_EQ(PKGOpenFileByType(&part, &cursor, kOfficeDocument, z.package()), 0);
        EXPECT_EQ(read_all(PKGGetHIOFILE(part)), "<document/>");
        EXPECT_EQ(PKGCloseFile(part), 0);
    }
}

TEST(PackageTest, RelationshipTypesAreMatchedExactly) {
    Opened z(package_with(rel("rId1", kOfficeDocument, "word/document.xml")));
    ASSERT_EQ(z.status(), 0);
    PKGRELATTR attr;
    EXPECT_NE(PKGGetRelAttrByType(&attr, 0, kCoreProperties, z.package()), 0);
    // sizeof counts the terminating zero, so subtracting 2 also drops the final "t" and leaves a
    // type ending in "officeDocumen".
    const std::string prefix(kOfficeDocument, sizeof kOfficeDocument - 2);
    EXPECT_NE(PKGGetRelAttrByType(&attr, 0, prefix.c_str(), z.package()), 0);
    EXPECT_NE(PKGGetRelAttrByType(&attr, 0, (std::string(kOfficeDocument) + "x").c_str(), z.package()), 0);
    PKGPART part = reinterpret_cast<PKGPART>(1);
    uint32_t cursor = 0;
    EXPECT_NE(PKGOpenFileByType(&part, &cursor, kCoreProperties, z.package()), 0);
    EXPECT_EQ(part, nullptr);
}

// Both the Relationships element and the relationship type use the older XPS addresses; the lookup
// must not insist on the usual namespace.
TEST(PackageTest, RelationshipsInTheDraftNamespace) {
    const std::string zip =
        ZipWriter()
            .add("[Content_Types].xml", kContentTypes)
            .add("_rels/.rels", relationships(rel("rId1", "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
                                                  "FixedDocumentSequence.fdseq"),
                                              "http://schemas.microsoft.com/xps/2005/06/relationships"))
            .add("FixedDocumentSequence.fdseq", "<FixedDocumentSequence/>")
            .bytes();
    Opened z(zip);
    ASSERT_EQ(z.status(), 0);
    PKGRELATTR attr;
    EXPECT_EQ(PKGGetRelAttrByType(&attr, 0, "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
                                  z.package()),
              0);
}

TEST(PackageTest, PartsOpenByName) {
    Opened z(package_with(""));
    ASSERT_EQ(z.status(), 0);
    struct Row {
        const char* name;
        const char* content;  // null: does not open
    } const rows[] = {
        {"[Content_Types].xml", kContentTypes.c_str()},
        {"/word/document.xml", "<document/>"},
        {"word/document.xml", "<document/>"},
        {"word/../word/./document.xml", "<document/>"},
        {"media/a%20b.png", "png bytes"},
        {"media/a b.png", "png bytes"},
        {"word/", nullptr},
        {"word/missing.xml", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PKGPART part = reinterpret_cast<PKGPART>(1);
        // Kept in a local because units() only points into it.
        const std::u16string name = wide(row.name);
        const int16_t status = PKGOpenFileByTarget(&part, units(name), z.package());
        if (row.content) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(read_all(PKGGetHIOFILE(part)), row.content);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_EQ(part, nullptr);
        }
        EXPECT_EQ(PKGCloseFile(part), 0);  // null after a failure, and accepted
    }
}

// Four relationships share one type: the first is external, the second names a part that is not in
// the archive, and only the last two can be opened.
TEST(PackageTest, OpenByTypeSkipsExternalTargetsAndAdvancesItsCursor) {
    Opened z(package_with(rel("rId1", kHyperlink, "http://example.com/", " TargetMode=\"External\"") +
                          rel("rId2", kHyperlink, "missing.xml") +
                          rel("rId3", kHyperlink, "word/document.xml") +
                          rel("rId4", kHyperlink, "docProps/core.xml")));
    ASSERT_EQ(z.status(), 0);
    PKGRELATTR attr;
    // The attribute lookup, unlike opening, does not pass over the external relationship and
    // returns it first.
    ASSERT_EQ(PKGGetRelAttrByType(&attr, 0, kHyperlink, z.package()), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(attr.target)), u"http://example.com/");

    const char* expected[] = {"<document/>", "<core/>"};
    // One cursor serves all three calls. The first passes rId1 and rId2 and opens rId3, the second
    // goes on to rId4, and the third finds nothing left. Resetting it between calls would open the
    // document again.
    uint32_t cursor = 0;
    for (const char* content : expected) {
        PKGPART part = nullptr;
        ASSERT_EQ(PKGOpenFileByType(&part, &cursor, kHyperlink, z.package()), 0);
        EXPECT_EQ(read_all(PKGGetHIOFILE(part)), content);
        PKGCloseFile(part);
    }
    PKGPART part = nullptr;
    EXPECT_NE(PKGOpenFileByType(&part, &cursor, kHyperlink, z.package()), 0);
}

TEST(PackageTest, RelationshipsPartThatIsNotXml) {
    // A package whose relationships cannot be read is still a package,
    // without relationships.
    const std::string zip = ZipWriter()
                                .add("[Content_Types].xml", kContentTypes)
                                .add("_rels/.rels", "<Relationships><Relationship Type=")
                                .bytes();
    Opened z(zip);
    ASSERT_EQ(z.status(), 0);
    PKGRELATTR attr;
    EXPECT_NE(PKGGetRelAttrByType(&attr, 0, kOfficeDocument, z.package()), 0);
}

// An empty result means the name leads to no member, as when it ends at a folder. A ".." at the
// root is dropped: in "a/../../b/c/../d.xml" the first one removes "a", the second has nothing to
// remove, and the third removes "c", which leaves "b/d.xml".
TEST(PackageTest, PartMemberPaths) {
    struct Row {
        // Held as UTF-16 so that a row can contain a lone surrogate, which has no UTF-8 form.
        std::u16string name;
        const char* path;
    } const rows[] = {
        {u"word/document.xml", "word/document.xml"},
        {u"/word/document.xml", "word/document.xml"},
        {u"./word//document.xml", "word/document.xml"},
        {u"../../word/document.xml", "word/document.xml"},
        {u"word/media/../document.xml#frag", "word/document.xml"},
        {u"a/b/../../c.xml", "c.xml"},
        {u"a/../../b/c/../d.xml", "b/d.xml"},
        {u"word/media/images/../../../x/./y.xml", "x/y.xml"},
        {u"docs/r\u00e9sum\u00e9.xml", "docs/r\xc3\xa9sum\xc3\xa9.xml"},
        {u"word/", ""},
        {u"word/..", ""},
        {u"/", ""},
        {u"", ""},
        {std::u16string(1, char16_t(0xD800)) + u"x.xml", ""},  // unpaired surrogate
    };
    for (const Row& row : rows) EXPECT_EQ(magpie::detail::part_member_path(row.name), row.path);
}

}  // namespace
