// Members that are not files of an archive: objects embedded in compound
// files, OLE package payloads, message attachments, MIME parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "members/member_fixtures.h"
#include "support/cfb_writer.h"
#include "support/zip_writer.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"s;
const char kWordClass[] = "{00020906-0000-0000-C000-000000000046}";
const char kExcelClass[] = "{00020820-0000-0000-C000-000000000046}";
const char kPackageClass[] = "{0003000C-0000-0000-C000-000000000046}";

std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// An OLE package's native data holding payload under file name.
std::string ole10_native(const std::string& file, const std::string& payload) {
    std::string body = "\x02\x00"s + file + '\0' + "C:\\src\\" + file + '\0' + le32(0x00030000) + le32(0) +
                       "C:\\tmp\\" + file + '\0' + le32(static_cast<uint32_t>(payload.size())) + payload;
    return le32(static_cast<uint32_t>(body.size())) + body;
}

std::string utf16(const std::string& s) {
    std::string out;
    for (char c : s) out += std::string{c, '\0'};
    return out + "\0\0"s;
}

// The embedded worksheet storage's streams, also written as a file of its own.
CfbWriter& worksheet(CfbWriter& w, const std::string& at) {
    const std::string prefix = at.empty() ? "" : at + "/";
    return w.stream(prefix + "Workbook", "\x09\x08\x10\x00\x00\x06\x05\x00"s + std::string(600, '\0'))
        .stream(prefix + "\x01" "CompObj", std::string(64, '\0'));
}

// A Word document embedding the worksheet as the storage at sheet and an
// OLE package holding a PDF as the storage at package.
CfbWriter document_with_objects(const std::string& sheet, const std::string& package) {
    CfbWriter doc;
    doc.root_class(class_id(kWordClass))
        .stream("WordDocument", std::string(1200, '\0'))
        .storage(sheet, class_id(kExcelClass))
        .storage(package, class_id(kPackageClass))
        .stream(package + "/\x01Ole10Native", ole10_native("summary.pdf", kPdf));
    worksheet(doc, sheet);
    return doc;
}

// The worksheet standing alone as a file.
Identification standalone_sheet() {
    CfbWriter alone;
    alone.root_class(class_id(kExcelClass));
    worksheet(alone, "");
    const std::string bytes = alone.bytes();
    return identify_buffer(bytes.data(), bytes.size());
}

TEST(EmbeddedMembers, CompoundFileObjectsPackagesAndPlainStreams) {
    const Walked w =
        walk_bytes(document_with_objects("ObjectPool/_1234567890", "ObjectPool/_1234567891").bytes(), "report.doc");

    // The worksheet is identified through its own storage handle, exactly
    // as the same storage standing alone as a file.
    const Identification standalone = standalone_sheet();
    const Member* sheet = w.find("ObjectPool/_1234567890");
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(standalone.id, kUnidentified);
    EXPECT_EQ(sheet->id.id, standalone.id) << sheet->id.name();
    EXPECT_EQ(sheet->record.depth, 1u);

    // The package object is a member, and its payload a member of it.
    const Member* package = w.find("ObjectPool/_1234567891");
    ASSERT_NE(package, nullptr);
    const Member* pdf = w.find("summary.pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->id.type().family, "pdf");
    EXPECT_EQ(pdf->record.size, kPdf.size());
    EXPECT_EQ(pdf->record.parents, (std::vector<std::string>{"report.doc", "ObjectPool/_1234567891"}));
    // The document's own streams are not members.
    EXPECT_EQ(w.members.size(), 3u);
}

TEST(EmbeddedMembers, StoragesOfOneNameAreNotAnsweredForEachOther) {
    // Sibling names are unique in a sound compound file; a hostile one
    // repeats a name, and opening by name reaches only one of the two.
    CfbImage image = document_with_objects("ObjectPool/_1", "ObjectPool/_2").build();
    image.bytes[image.entry_offset("ObjectPool/_2") + 2] = '1';  // "_2" becomes "_1"
    const Walked w = walk_bytes(image.bytes, "twins.doc");

    const uint16_t sheet_id = standalone_sheet().id;
    size_t unreadable = 0;
    for (const Member& m : w.members) {
        if (m.record.name != "ObjectPool/_1") continue;
        if (m.record.status == MemberStatus::kUnreadable) {
            ++unreadable;
            EXPECT_EQ(m.id.id, kUnidentified);
        }
    }
    // One of the two opens as itself; the other is not given its content.
    EXPECT_EQ(unreadable, 1u);
    const bool sheet_reached = std::any_of(w.members.begin(), w.members.end(), [&](const Member& m) {
        return m.record.status == MemberStatus::kOk && m.id.id == sheet_id;
    });
    const bool package_reached = w.find("summary.pdf") != nullptr;
    EXPECT_NE(sheet_reached, package_reached);
}

TEST(EmbeddedMembers, MessageAttachmentsByTheirFileNames) {
    CfbWriter inner_msg;  // an attached message: its own attachment inside
    CfbWriter msg;
    msg.root_class(class_id("{00020D0B-0000-0000-C000-000000000046}"))
        .stream("__substg1.0_001A001F", utf16("IPM.Note"))
        .stream("__attach_version1.0_#00000000/__substg1.0_37010102", kPdf)
        .stream("__attach_version1.0_#00000000/__substg1.0_3707001F", utf16("quarterly report.pdf"))
        .stream("__attach_version1.0_#00000001/__substg1.0_3001001F", utf16("Forwarded"))
        .storage("__attach_version1.0_#00000001/__substg1.0_3701000D")
        .stream("__attach_version1.0_#00000001/__substg1.0_3701000D/__substg1.0_001A001F", utf16("IPM.Note"))
        .stream("__attach_version1.0_#00000001/__substg1.0_3701000D/__attach_version1.0_#00000000/__substg1.0_37010102",
                "GIF89a\x01\x00\x01\x00\x00\x00\x00;"s)
        .stream("__attach_version1.0_#00000001/__substg1.0_3701000D/__attach_version1.0_#00000000/__substg1.0_3704001E",
                "dot.gif"s);
    const Walked w = walk_bytes(msg.bytes(), "mail.msg");
    const Member* pdf = w.find("quarterly report.pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->id.type().family, "pdf");
    const Member* forwarded = w.find("Forwarded");
    ASSERT_NE(forwarded, nullptr);
    const Member* gif = w.find("dot.gif");
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(gif->id.type().family, "gif");
    EXPECT_EQ(gif->record.parents, (std::vector<std::string>{"mail.msg", "Forwarded"}));
    EXPECT_EQ(gif->record.depth, 2u);
}

// A mail message with a base64 attachment, a quoted-printable one, a
// uuencoded one, a text body (not a member) and an attached message with an
// attachment of its own.
std::string message_with_parts() {
    const std::string b64 = base64(kPdf);
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
           "--XX\r\nContent-Type: text/plain\r\n\r\nThe body text.\r\n"
           "--XX\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n" +
           b64 +
           "\r\n--XX\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n"
           "Content-Disposition: attachment; filename=\"page.html\"\r\n\r\n"
           "<!DOCTYPE html>\r\n<html><head><title>x=3D1</title></head><body>caf=C3=A9</body></html>\r\n"
           "--XX\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: x-uuencode\r\n"
           "Content-Disposition: attachment; filename=\"dot.gif\"\r\n\r\n"
           "begin 644 dot.gif\r\n.1TE&.#EA`0`!`````#L`\r\n`\r\nend\r\n"
           "--XX\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: c@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"YY\"\r\n\r\n"
           "--YY\r\nContent-Type: text/plain\r\n\r\nInner text.\r\n"
           "--YY\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64 + "\r\n--YY--\r\n--XX--\r\n";
}

TEST(EmbeddedMembers, MailPartsDecodedAndAttachedMessagesWalked) {
    const Walked w = walk_bytes(message_with_parts(), "parts.eml");
    EXPECT_EQ(w.summary.input.type().family, "mail");
    const Member* pdf = w.find("a.pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->id.type().family, "pdf");
    EXPECT_EQ(pdf->record.size, kPdf.size());  // decoded, not the base64 text
    const Member* html = w.find("page.html");
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->id.type().family, "html");
    const Member* gif = w.find("dot.gif");
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(gif->id.type().family, "gif");
    EXPECT_EQ(gif->record.size, 14u);
    const Member* inner = w.find("inner.eml");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->id.type().family, "mail");
    // An unnamed part of a non-text type is a member too, under a stand-in.
    size_t nested = 0;
    for (const Member& m : w.members)
        if (m.record.depth == 2) {
            ++nested;
            EXPECT_EQ(m.record.parents, (std::vector<std::string>{"parts.eml", "inner.eml"}));
            EXPECT_EQ(m.id.type().family, "pdf");
        }
    EXPECT_EQ(nested, 1u);
    // The text bodies are the messages' own, not members.
    std::vector<std::string> top;
    for (const Member& m : w.members)
        if (m.record.depth == 1) top.push_back(m.record.name);
    EXPECT_EQ(top, (std::vector<std::string>{"a.pdf", "page.html", "dot.gif", "inner.eml"}));
}

TEST(EmbeddedMembers, MailboxMessagesAreMembers) {
    const std::string message = message_with_parts();
    const std::string mbox = "From a@example.org Thu Dec 24 10:00:00 2026\n" + message +
                             "\nFrom b@example.org Thu Dec 24 11:00:00 2026\nFrom: b@example.org\nSubject: two\n\nSecond.\n";
    const Walked w = walk_bytes(mbox, "box.mbox");
    std::vector<std::string> top;
    for (const Member& m : w.members)
        if (m.record.depth == 1) top.push_back(m.record.name);
    EXPECT_EQ(top, (std::vector<std::string>{"message-1.eml", "message-2.eml"}));
    const Member* pdf = w.find("a.pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->record.parents, (std::vector<std::string>{"box.mbox", "message-1.eml"}));
    for (const Member& m : w.members)
        if (m.record.depth == 1) EXPECT_EQ(m.id.type().family, "mail") << m.record.name;
}

}  // namespace
}  // namespace magpie::test
