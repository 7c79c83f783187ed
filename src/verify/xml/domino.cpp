// Domino XML (DXL) exports: a database export tells by its template and
// document count whether it is a mail file; a single-document export by
// the form the document was made with.
//
// The root capture has already seen the DXL namespace; the first
// "database", "databaseinfo" or "document" element decides. Exports carry
// these near the top, so the scan gives up after ten elements of other
// vocabularies.
#include <cstdint>

#include "host/xml_pass.h"
#include "verify/xml/verifiers.h"

namespace {

using magpie::detail::XmlPass;

constexpr const char* kDxlNamespace = "http://www.lotus.com/dxl";
constexpr uint32_t kDxlNamespaceId = 5000;

enum : uint32_t { kDatabase = 5101, kDatabaseInfo = 5102, kDocument = 5103 };
constexpr UTXMLTAGMAP kDxlTags[] = {{kDatabase, "database"}, {kDatabaseInfo, "databaseinfo"}, {kDocument, "document"}};

constexpr uint16_t kDxlExport = 2007;
constexpr uint16_t kMailDatabase = 2015;
constexpr uint16_t kMailMessage = 2016;  // also a mail database of at most one document
constexpr uint16_t kOtherExport = 2017;
constexpr uint16_t kMailRule = 2018;

constexpr uint16_t kMaxForeignElements = 10;

// Number of UTF-16 units before the terminator, from the reader's length.
uint32_t units(uint32_t length) { return length ? length - 1 : 0; }

struct Scan {
    bool mail = false;       // the database was made from a mail template
    bool few_docs = true;    // it reports fewer than two documents (or no count)
    uint16_t foreign = 0;    // opening elements outside the DXL vocabulary
    uint16_t result = kDxlExport;
};

// <database fromtemplate="StdR85Mail">: mail templates end their name in
// "Mail"; a database made from no template is no mail file.
void on_database(XmlPass& pass, Scan& scan) {
    const uint16_t* value = nullptr;
    uint32_t length = 0;
    if (!pass.attribute("fromtemplate", &value, &length)) {
        scan.mail = false;
        return;
    }
    const uint32_t n = units(length);
    if (n >= 4 && UTwsstrncmp(value + n - 4, "Mail", 4) == 0) scan.mail = true;
}

// <databaseinfo numberofdocuments="250">: decides the database kind.
void on_database_info(XmlPass& pass, Scan& scan) {
    const uint16_t* value = nullptr;
    if (pass.attribute("numberofdocuments", &value)) {
        uint32_t count = 0;
        UTXMLGetDecDWord(value, &count, nullptr);
        scan.few_docs = count < 2;
    }
    if (!scan.mail) scan.result = kOtherExport;
    else scan.result = scan.few_docs ? kMailMessage : kMailDatabase;
}

// <document form="Memo">: a message; form "Mailrule": a mail rule.
void on_document(XmlPass& pass, Scan& scan) {
    const uint16_t* value = nullptr;
    uint32_t length = 0;
    if (!pass.attribute("form", &value, &length)) {
        scan.result = kOtherExport;
        return;
    }
    const uint32_t n = units(length);
    if (n >= 4 && UTwsstrncmp(value, "Memo", 4) == 0) scan.result = kMailMessage;
    else if (n >= 8 && UTwsstrncmp(value, "Mailrule", 8) == 0) scan.result = kMailRule;
    else scan.result = kOtherExport;
}

}  // namespace

uint16_t FIVerifyDominoXML(FIPROBE* probe) {
    XmlPass pass(probe->handle);
    if (!pass) return kDxlExport;
    if (!pass.add_map(kDxlNamespace, kDxlNamespaceId, kDxlTags)) return kDxlExport;

    Scan scan;
    UTXMLTAGINFO tag{};
    while (scan.result == kDxlExport && pass.next(&tag) == 0) {
        switch (tag.tagId) {
            case UTXML_NO_TAG:
                if (!(tag.flags & UTXML_CLOSING_TAG)) ++scan.foreign;
                break;
            case kDatabase: on_database(pass, scan); break;
            case kDatabaseInfo: on_database_info(pass, scan); break;
            case kDocument: on_document(pass, scan); break;
            default: break;
        }
        if (scan.foreign >= kMaxForeignElements) break;
    }
    return scan.result;
}
