// Documents packaged as cabinets (candidate 1820, streams starting "MSCF"
// and four zero bytes).
//
// Three kinds of document are cabinets inside:
//  - an InfoPath form template holds "manifest.xsf", whose root is the
//    xDocumentClass element of the solution-definition namespace;
//  - a OneNote package holds a table of contents, "OneNote Table Of
//    Contents.onetoc2", and sections; each of those files begins with the
//    16-byte identifier of its file format;
//  - some cabinets carry a structured storage whose streams "Header" and
//    "1" mark it.
// Anything else stays a plain cabinet. Nothing is read through the probe:
// the cabinet view and its members are opened from the probe's stream.
#include <cstring>

#include "engine/probe.h"
#include "host/cab_view.h"
#include "host/stream.h"
#include "host/xml_pass.h"
#include "magpie/host.h"
#include "verify/xml/verifiers.h"

namespace {

using magpie::detail::OwnedHandle;
using magpie::detail::XmlPass;

constexpr uint16_t kTypeCabinet = 1820;
constexpr uint16_t kTypeInfoPathTemplate = 1823;
constexpr uint16_t kTypeOneNotePackage = 1824;
constexpr uint16_t kTypeStorageCabinet = 2217;

constexpr char kManifestName[] = "manifest.xsf";
constexpr char kTableOfContentsName[] = "OneNote Table Of Contents.onetoc2";

constexpr char kSolutionDefinitionNs[] = "http://schemas.microsoft.com/office/infopath/2003/solutionDefinition";
constexpr uint32_t kSolutionDefinitionNsId = 5000;
constexpr uint32_t kDocumentClassTag = 5101;
constexpr UTXMLTAGMAP kManifestTags[] = {{kDocumentClassTag, "xDocumentClass"}};
// The document class is the manifest's root; a manifest that shows other
// elements first is given this many before it is given up.
constexpr int kManifestElementBudget = 10;

// OneNote file-format identifiers as stored: the table of contents
// {43FF2FA1-EFD9-4C76-9EE2-10EA5722765F} and the section
// {7B5C52E4-D88C-4DA7-AEB1-5378D02996D3}.
constexpr uint8_t kTableOfContentsFormat[16] = {0xA1, 0x2F, 0xFF, 0x43, 0xD9, 0xEF, 0x76, 0x4C,
                                                0x9E, 0xE2, 0x10, 0xEA, 0x57, 0x22, 0x76, 0x5F};
constexpr uint8_t kSectionFormat[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                        0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};

// The member-open record, kept across attempts: the match value turns to 0
// ("the first member") once the table of contents was looked for by name.
class MemberRecord {
public:
    explicit MemberRecord(HIOFILE cabinet) {
        std::memset(&rec_, 0, sizeof rec_);
        rec_.cabinet = cabinet;
        rec_.match = 1;
    }
    void name(const char* name) { UTwsstrcpy(rec_.name, name); }
    void match_first() { rec_.match = 0; }

    int32_t open(uint32_t mode, OwnedHandle& member) {
        HIOFILE h = nullptr;
        const int32_t status = rec_.cabinet->open(&h, IOOPEN_CAB_MEMBER, &rec_, mode);
        if (status == 0) member = OwnedHandle(h);
        return status;
    }

private:
    IOCABMEMBERREC rec_;
};

bool manifest_declares_document_class(HIOFILE manifest) {
    XmlPass pass(manifest);
    if (!pass || !pass.add_map(kSolutionDefinitionNs, kSolutionDefinitionNsId, kManifestTags)) return false;
    int unregistered = 0;
    for (;;) {
        UTXMLTAGINFO tag{};
        if (pass.next(&tag) != 0) return false;
        if (tag.tagId == UTXML_NO_TAG) {
            if ((tag.flags & UTXML_CLOSING_TAG) == 0 && ++unregistered >= kManifestElementBudget) return false;
        } else if (tag.tagId == kDocumentClassTag) {
            return true;
        }
    }
}

// Reads a member's first 16 bytes. Answers false when the read itself fails;
// *matched tells whether they are one of the accepted identifiers.
bool read_format_id(HIOFILE member, bool accept_section, bool* matched) {
    uint8_t id[16];
    uint32_t got = 0;
    *matched = false;
    if (member->read(member, id, sizeof id, &got) != 0) return false;
    *matched = got == sizeof id && (std::memcmp(id, kTableOfContentsFormat, sizeof id) == 0 ||
                                    (accept_section && std::memcmp(id, kSectionFormat, sizeof id) == 0));
    return true;
}

bool has_child_stream(HIOFILE storage, const char* name) {
    OwnedHandle child;
    return magpie::detail::open_child(storage, IOOPEN_CHILD_STREAM, name, child) == 0;
}

uint16_t classify_cabinet(HIOFILE cabinet) {
    MemberRecord record(cabinet);

    record.name(kManifestName);
    {
        OwnedHandle manifest;
        if (record.open(magpie::detail::kCabMemberPlain, manifest) == 0 &&
            manifest_declares_document_class(manifest.get()))
            return kTypeInfoPathTemplate;
    }

    // The table of contents by name: only its own identifier counts.
    record.name(kTableOfContentsName);
    {
        OwnedHandle toc;
        const int32_t status = record.open(magpie::detail::kCabMemberPlain, toc);
        record.match_first();
        if (status == 0) {
            bool matched = false;
            if (!read_format_id(toc.get(), false, &matched)) return kTypeCabinet;
            if (matched) return kTypeOneNotePackage;
        } else if (status != IOERR_NOTFOUND) {
            return kTypeCabinet;  // a damaged cabinet: nothing more to learn
        }
    }

    // The first member: a table of contents or a section.
    {
        OwnedHandle first;
        const int32_t status = record.open(magpie::detail::kCabMemberPlain, first);
        if (status == 0) {
            bool matched = false;
            if (!read_format_id(first.get(), true, &matched)) return kTypeCabinet;
            if (matched) return kTypeOneNotePackage;
        } else if (status != IOERR_NOTFOUND) {
            return kTypeCabinet;
        }
    }

    // The first member once more, as a file that may be a storage.
    OwnedHandle member;
    if (record.open(magpie::detail::kCabMemberAsFile, member) != 0) return kTypeCabinet;
    if (member.get()->info(member.get(), IOINFO_IS_STORAGE, nullptr) != 0) return kTypeCabinet;
    HIOFILE storage = magpie::detail::cab_member_storage(member.get());
    if (storage && has_child_stream(storage, "Header") && has_child_stream(storage, "1")) return kTypeStorageCabinet;
    return kTypeCabinet;
}

}  // namespace

uint16_t FIVerifyCabinet(FIPROBE* probe) {
    OwnedHandle cabinet;
    if (magpie::detail::open_view(probe->handle, IOOPEN_CAB_VIEW, cabinet) != 0) return kTypeCabinet;
    return classify_cabinet(cabinet.get());
}
