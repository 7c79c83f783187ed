// Packages decided by their members: mailbox archives and the two
// generations of iWork documents, through the whole driver.
#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"
#include "support/zip_writer.h"

using magpie::test::identify;
using magpie::test::ZipWriter;

namespace {

// Unlike a parameterized case, a row holds the finished archive, since these packages differ in
// their members and not in a few fields.
struct Row {
    const char* what;
    std::string zip;
    uint16_t expected;
};

// Shared loop for the tables below. A wrong id is reported and the loop goes on, but an empty
// archive is fatal and ends check(), leaving the later rows untested. The trace adds the row's
// text to either message.
void check(const Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_FALSE(rows[i].zip.empty());
        EXPECT_EQ(identify(rows[i].zip), rows[i].expected);
    }
}

// Returns a fresh writer on every call, so rows can add members without affecting each other. This
// member alone does not make a mail archive.
ZipWriter mailbox() { return ZipWriter().add("Categories.xml", "<categories/>"); }

// Both halves are needed: the categories member and one of the known folders below "Local". A
// folder counts through its own entry or through any member inside it, without regard to case.
// "Local/Notes" without the final slash is a file and does not count.
TEST(MailArchive, CategoriesAndAFolderTree) {
    const Row rows[] = {
        {"notes folder entry", mailbox().folder("Local/Notes/").bytes(), 1381},
        {"messages under a folder", mailbox().add("Local/com.microsoft.__Messages/Inbox/1.xml", "<m/>").bytes(), 1381},
        {"address book in other case", mailbox().add("local/address book/contact.xml", "<c/>").bytes(), 1381},
        {"calendar", mailbox().folder("Local/Calendar/").bytes(), 1381},
        {"tasks", mailbox().folder("Local/Tasks/").bytes(), 1381},
        {"categories without folders", mailbox().add("Local/other.xml", "").bytes(), 1802},
        {"a file named like a folder", mailbox().add("Local/Notes", "").bytes(), 1802},
        {"folders without categories", ZipWriter().folder("Local/Notes/").folder("Local/Tasks/").bytes(), 1802},
    };
    check(rows, std::size(rows));
}

// iWork 2009: an XML index whose root element names the application.
std::string index_xml(const char* prefix, const char* ns_end, const char* root) {
    // The prefix is declared and used by the same element, so it has to be identical in the
    // declaration, the root tags and the body for the text to be valid XML with namespaces. The
    // arguments ("ls", "ls", "document") give the root ls:document.
    return std::string("<?xml version=\"1.0\"?><") + prefix + ":" + root + " xmlns:" + prefix +
           "=\"http://developer.apple.com/namespaces/" + ns_end + "\" " + prefix +
           ":version=\"92008102400\"><" + prefix + ":body/></" + prefix + ":" + root + ">";
}

// The history member is always written, because an index without it is not recognized. The writer
// is returned instead of its bytes so that a row can still add members.
ZipWriter iwork09(const char* index_name, const std::string& index, bool preview) {
    ZipWriter z;
    z.add("buildVersionHistory.plist", "<plist/>").add(index_name, index);
    // The preview's presence moves each application to the next id: 1367 to 1368, 1485 to 1486 and
    // 2231 to 2232.
    if (preview) z.add("QuickLook/Preview.pdf", "%PDF-1.3");
    return z;
}

// Pages and Numbers both call their index "index.xml", so the namespace of the root element has to
// tell them apart. If both index names are present, "index.xml" is read and "index.apxl" ignored,
// which is why that row gives 1485.
TEST(IndexXmlPackage, RootElementDecides) {
    const Row rows[] = {
        {"Keynote with preview", iwork09("index.apxl", index_xml("key", "keynote2", "presentation"), true).bytes(), 2232},
        {"Keynote", iwork09("index.apxl", index_xml("key", "keynote2", "presentation"), false).bytes(), 2231},
        {"Pages", iwork09("index.xml", index_xml("sl", "sl", "document"), false).bytes(), 1367},
        {"Pages with preview", iwork09("index.xml", index_xml("sl", "sl", "document"), true).bytes(), 1368},
        {"Numbers", iwork09("index.xml", index_xml("ls", "ls", "document"), false).bytes(), 1485},
        {"Numbers with preview", iwork09("Index.XML", index_xml("ls", "ls", "document"), true).bytes(), 1486},
        {"index.xml taken before index.apxl",
         iwork09("index.xml", index_xml("ls", "ls", "document"), false)
             .add("index.apxl", index_xml("key", "keynote2", "presentation"))
             .bytes(),
         1485},
        {"root element in no namespace of ours", iwork09("index.xml", index_xml("x", "other", "document"), false).bytes(),
         1802},
        // An index, even one that cannot be read, ends the dispatch: the
        // "ChunkerData.cst" member is not looked at.
        {"unreadable index", iwork09("index.xml", "<sl:document xmlns:sl=", false).add("ChunkerData.cst", "").bytes(),
         1802},
        {"no index: the later kinds go on",
         ZipWriter().add("buildVersionHistory.plist", "").add("ChunkerData.cst", "").bytes(), 7001},
        {"index without its history", ZipWriter().add("index.xml", index_xml("sl", "sl", "document")).bytes(), 1802},
    };
    check(rows, std::size(rows));
}

// Every member of a sound archive moved under one folder, as zipping a
// bundle lays it out.
std::string in_folder(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& members) {
    // The folder is simply put in front of each name, so callers must pass it with its final
    // slash.
    ZipWriter z;
    for (const auto& [name, content] : members) z.add(folder + name, content);
    return z.bytes();
}

// Sets the compression method of every member named name, in both headers,
// to one no reader decodes (98).
std::string undecodable(std::string zip, const std::string& name) {
    for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
        // Offset of the member's name from the signature: 30 bytes in a local header, 46 in a
        // central directory entry.
        const size_t name_at = std::string(sig) == "PK\x03\x04" ? 30 : 46;
        for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
            if (zip.compare(at + name_at, name.size(), name) != 0) continue;
            // The method field is at offset 8 in the local header and 10 in the central one, where
            // the additional "version made by" field shifts it. Both copies are changed so that
            // the two headers agree.
            const size_t method = at + (name_at == 30 ? 8 : 10);
            // Two bytes in little-endian order, overwritten in place. The archive's length stays
            // the same, so its stored offsets remain valid.
            zip[method] = 98;
            zip[method + 1] = 0;
        }
    }
    return zip;
}

// A bundle is recognized through the extension of its single top folder, in any case; plain
// "Talk/" gives 1802 for the same members. When the index cannot be decoded, its name has to do:
// "index.apxl" belongs to Keynote alone and still gives 2232, while "index.xml" fits two
// applications and gives 1802.
TEST(IworkPackages, ZippedBundlesAndUnreadableIndexes) {
    const std::string keynote09 = index_xml("key", "keynote2", "presentation");
    const Row rows[] = {
        {"Keynote bundle", in_folder("Talk.key/", {{"Metadata/BuildVersionHistory.plist", "<plist/>"}, {"Index/Slide.iwa", ""}}), 2277},
        {"Numbers bundle", in_folder("Sums.numbers/", {{"Metadata/BuildVersionHistory.plist", "<plist/>"},
                                                      {"Index/Tables/DataList.iwa", ""}, {"Index/Document.iwa", ""}}),
         2510},
        {"Pages 2009 bundle", in_folder("Letter.PAGES/", {{"buildVersionHistory.plist", ""},
                                                          {"index.xml", index_xml("sl", "sl", "document")}}),
         1367},
        {"folder of another name", in_folder("Talk/", {{"Metadata/BuildVersionHistory.plist", "<plist/>"}, {"Index/Slide.iwa", ""}}), 1802},
        {"Keynote 2009 with an undecodable index",
         undecodable(iwork09("index.apxl", keynote09, true).bytes(), "index.apxl"), 2232},
        {"Pages 2009 with an undecodable index: Pages and Numbers share the name",
         undecodable(iwork09("index.xml", index_xml("sl", "sl", "document"), false).bytes(), "index.xml"), 1802},
    };
    check(rows, std::size(rows));
}

ZipWriter iwa(bool index_zip) {
    ZipWriter z;
    z.add("Metadata/BuildVersionHistory.plist", "<plist/>").add("Metadata/Properties.plist", "");
    // A complete archive nested as one member. The document inside it is not a member of the outer
    // package, so it cannot serve as the body.
    if (index_zip) z.add("Index.zip", ZipWriter().add("Index/Document.iwa", "iwa").bytes());
    return z;
}

// Slides are looked for first, then table lists, then the plain document, since Keynote and
// Numbers packages contain "Index/Document.iwa" too. An "Index.zip" next to the body selects
// another id, such as 1390 instead of 1391. The table list's name is compared with its case: in
// lower case it is passed over and the package counts as Pages.
TEST(IwaPackage, BodyMembersDecide) {
    const Row rows[] = {
        {"Pages", iwa(false).add("Index/Document.iwa", "").bytes(), 1391},
        {"Pages with its index archive", iwa(true).add("Index/Document.iwa", "").bytes(), 1390},
        {"index archive alone is no body", iwa(true).add("Preview.jpg", "").bytes(), 1802},
        {"Keynote", iwa(false).add("Index/Slide.iwa", "").add("Index/Document.iwa", "").bytes(), 2277},
        {"Keynote, first slide", iwa(false).add("Index/Slide1.iwa", "").bytes(), 2277},
        {"Keynote with its index archive", iwa(true).add("Index/Slide.iwa", "").bytes(), 2273},
        {"Numbers", iwa(false).add("Index/Tables/DataList-890.iwa", "").add("Index/Document.iwa", "").bytes(), 2510},
        {"Numbers with its index archive", iwa(true).add("Index/Tables/DataList.iwa", "").bytes(), 2509},
        {"Numbers table list in other case is not taken",
         iwa(false).add("Index/tables/datalist.iwa", "").add("Index/Document.iwa", "").bytes(), 1391},
        {"slides before tables", iwa(true).add("Index/Tables/DataList.iwa", "").add("Index/Slide.iwa", "").bytes(), 2273},
        {"history only", iwa(false).add("Data/image.png", "").bytes(), 1802},
        {"body without history", ZipWriter().add("Index/Document.iwa", "").bytes(), 1802},
    };
    check(rows, std::size(rows));
}

// "Index/Document.iwa" whose first object has the given type: one chunk
// holding a Snappy block of literals (the object's info message, then a
// payload), made here as a writer of the format lays it out.
std::string document_iwa(uint32_t type) {
    std::string varint_type;
    // Base-128 varint: seven bits at a time, lowest first, with the high bit set on every byte but
    // the last. Type 10000 becomes 90 4E in hexadecimal, type 1 just 01.
    for (uint32_t v = type; ; v >>= 7) {
        if (v < 0x80) {
            varint_type += static_cast<char>(v);
            break;
        }
        varint_type += static_cast<char>((v & 0x7F) | 0x80);
    }
    // Protocol Buffers fields: field 1 is the type and field 3 the payload length, 5 for "ABCDE".
    // Type 1 gives four bytes, 08 01 18 05.
    const std::string message_info = "\x08" + varint_type + "\x18\x05";
    // Field 1 holds 1, and field 2 embeds the message above behind its length. The lengths here
    // are single bytes, which works while they stay below 128. For type 1 this comes to 8 bytes.
    const std::string archive_info = std::string("\x08\x01\x12", 3) + static_cast<char>(message_info.size()) + message_info;
    const std::string data = static_cast<char>(archive_info.size()) + archive_info + "ABCDE";
    // A Snappy block starts with the uncompressed length, then the literal's tag, which is its
    // length less one, shifted left by two. For type 1 the data has 1 + 8 + 5 = 14 bytes, so the
    // tag is 13 << 2 = 52. This one-byte form holds up to 60 bytes.
    const std::string block = static_cast<char>(data.size()) + std::string(1, static_cast<char>((data.size() - 1) << 2)) + data;
    // The chunk header is a zero byte and the block's length in three little-endian bytes; 16 for
    // type 1.
    return std::string(1, '\0') + static_cast<char>(block.size()) + std::string(2, '\0') + block;
}

// Both typed packages have the same members, so only the type of the first object can separate
// 1391 from 2510. If the document cannot be read, the decision falls back to the member names, and
// the table list gives 2510.
TEST(IworkPackages, ADocumentsOwnTypeComesBeforeItsTables) {
    auto package = [](uint32_t type) {
        return iwa(false)
            .add("Index/Document.iwa", document_iwa(type))
            .add("Index/Tables/DataList.iwa", "")
            .bytes();
    };
    const Row rows[] = {
        {"Pages document with a table", package(10000), 1391},
        {"Numbers spreadsheet", package(1), 2510},
        {"root object unreadable", iwa(false).add("Index/Document.iwa", "xyz").add("Index/Tables/DataList.iwa", "").bytes(),
         2510},
    };
    check(rows, std::size(rows));
}

// The deciding member comes after 5000 others and there is no "Index/Document.iwa" to fall back
// on. A search that gave up early would not reach 2510.
TEST(IwaPackage, TableListAmongThousandsOfMembers) {
    ZipWriter z = iwa(false);
    for (int i = 0; i < 5000; ++i) z.add("Data/image-" + std::to_string(i) + ".png", "", ZipWriter::kStored);
    z.add("Index/Tables/DataList-9.iwa", "");
    EXPECT_EQ(identify(z.bytes()), 2510);
}

}  // namespace
