// ZIP package dispatch (candidate 1802).
//
// The signature has matched a local-file header at offset 0, so the input is
// at least a ZIP archive. The dispatcher opens its directory as an archive
// view and asks the package verifiers, one kind after another; the first
// that decides fixes the answer. The order is the order of how much each
// kind asks of the archive: a package or manifest structure first, bare
// member names last, so a package never falls to a test of loose names.
//
// An archive whose central directory could not be read opens with the
// members its local headers still hold; the answer from such a view is
// marked damaged ("Word document, damaged" rather than "ZIP archive").
#include <cstring>

#include "host/stream.h"
#include "host/zip_view.h"
#include "verify/package/package_common.h"
#include "verify/package/verifiers.h"

namespace {

using magpie::detail::Member;
using magpie::detail::member_exists;
using magpie::detail::OwnedHandle;

constexpr uint16_t kZip = 1802;
constexpr uint16_t kCorelDraw = 2271;       // "RIFF" form "CDRx"
constexpr uint16_t kCorelPackage = 2274;    // "RIFF" form "CDTH"
constexpr uint16_t kChunkerData = 7001;
constexpr uint16_t kEpub = 1834;

using PackageVerifier = uint16_t (*)(HIOFILE, uint16_t*);

// Asked before the drawing-package test.
constexpr PackageVerifier kStructuredKinds[] = {
    FIVerifyOfficeOpenXml,
    FIVerifyOpenDocument,
    FIVerifyMailArchive,
};
// Asked after it.
constexpr PackageVerifier kNamedKinds[] = {
    FIVerifyIndexXmlPackage,
    FIVerifyIwaPackage,
};

bool read_exactly(HIOFILE h, char* buffer, uint32_t size, bool* read_ok) {
    uint32_t got = 0;
    *read_ok = h->read(h, buffer, size, &got) == 0;
    return *read_ok && got == size;
}

// Zipped drawings keep their RIFF document in "content/riffData.cdr" (or
// "content/root.dat"). Answers true when the test decided the archive: the
// member was there and its last read succeeded, whatever it held.
bool drawing_package(HIOFILE view, uint16_t* result) {
    Member member(view, "content/riffData.cdr");
    if (!member) member = Member(view, "content/root.dat");
    if (!member) return false;
    HIOFILE m = member.get();
    char head[4];
    bool read_ok = false;
    if (m->seek(m, 0, 0) == 0 && read_exactly(m, head, 4, &read_ok) && std::memcmp(head, "RIFF", 4) == 0) {
        // The RIFF size lies between the signature and the form type.
        if (m->seek(m, 1, 4) == 0 && read_exactly(m, head, 4, &read_ok)) {
            if (std::memcmp(head, "CDR", 3) == 0) *result = kCorelDraw;
            else if (std::memcmp(head, "CDTH", 4) == 0) *result = kCorelPackage;
        }
    }
    return read_ok;
}

uint16_t dispatch(HIOFILE view) {
    uint16_t result = kZip;
    for (PackageVerifier verify : kStructuredKinds)
        if (verify(view, &result) == 0) return result;
    if (drawing_package(view, &result)) return result;
    for (PackageVerifier verify : kNamedKinds)
        if (verify(view, &result) == 0) return result;
    if (member_exists(view, "ChunkerData.cst")) return kChunkerData;
    // The container layout of an EPUB publication.
    if (member_exists(view, "META-INF/container.xml") && member_exists(view, "mimetype")) return kEpub;
    return result;
}

}  // namespace

uint16_t FIVerifyZipPackage(FIPROBE* probe) {
    OwnedHandle view;
    if (magpie::detail::open_view(probe->handle, IOOPEN_ZIP_VIEW, view) != 0) return kZip;
    uint32_t any_case = 0;
    IOSetInfo(view.get(), 39, 2, &any_case);
    if (magpie::detail::zip_view_recovered(view.get())) probe->damaged = true;
    return dispatch(view.get());
}
