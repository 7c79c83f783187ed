// The ZIP view and the package library over it: open the input as a ZIP
// view, list every member, read every member to its end (and again after a
// seek back), open folder entries and names that are not there; then open it
// as a package, follow the package relationships the verifiers ask for and
// read the parts they lead to and the parts of the content types asked for.
#include <string>

#include "fuzz_support.h"
#include "host/zip_view.h"

namespace {

using magpie::detail::OwnedHandle;

// Reading stops after this many bytes over all members: a member delivers at
// most 4 MiB, and a small input can hold many.
constexpr uint64_t kTotalReadLimit = 16u << 20;

const char* const kRelationshipTypes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/office/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
    "http://schemas.microsoft.com/visio/2010/relationships/document",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties",
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
};

const char* const kContentTypes[] = {
    "application/vnd.openxmlformats-officedocument.extended-properties+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.openxmlformats-package.core-properties+xml",
};

void walk_members(HIOFILE view) {
    uint64_t total = 0;
    const uint64_t count = magpie::detail::zip_view_member_count(view);
    for (uint64_t i = 0; i < count && total < kTotalReadLimit; ++i) {
        const char* name = magpie::detail::zip_view_member_name(view, i);
        MAGPIE_FUZZ_CHECK(name != nullptr);
        OwnedHandle member;
        if (magpie::detail::open_child(view, IOOPEN_ZIP_MEMBER, name, member) != 0) continue;
        total += magpie::fuzz::drain(member.get(), kTotalReadLimit - total);
        if (member.get()->seek(member.get(), 0, 0) == 0) total += magpie::fuzz::drain(member.get(), 512);
    }
    MAGPIE_FUZZ_CHECK(magpie::detail::zip_view_member_name(view, count) == nullptr);
    for (const char* name : {"META-INF/", "word/", "no such member", ""}) {
        OwnedHandle member;
        if (magpie::detail::open_child(view, IOOPEN_ZIP_MEMBER, name, member) == 0)
            magpie::fuzz::drain(member.get(), 4096);
    }
}

void walk_package(HIOFILE view) {
    PKGHANDLE package = nullptr;
    if (PKGInitEx(view, &package) != 0) {
        MAGPIE_FUZZ_CHECK(package == nullptr || PKGDeinit(package) == 0);
        return;
    }
    for (const char* type : kRelationshipTypes) {
        PKGRELATTR rel{};
        if (PKGGetRelAttrByType(&rel, 0, type, package) != 0) continue;
        MAGPIE_FUZZ_CHECK(rel.target != nullptr);
        std::u16string target(reinterpret_cast<const char16_t*>(rel.target), rel.targetLength);
        PKGPART part = nullptr;
        if (PKGOpenFileByTarget(&part, reinterpret_cast<const uint16_t*>(target.c_str()), package) == 0) {
            if (HIOFILE h = PKGGetHIOFILE(part)) magpie::fuzz::drain(h, 1u << 20);
            PKGCloseFile(part);
        }
    }
    for (const char* type : kContentTypes)
        for (uint32_t skip = 0; skip < 3; ++skip) {
            uint32_t cursor = skip;
            PKGPART part = nullptr;
            if (PKGOpenFileByType(&part, &cursor, type, package) != 0) break;
            if (HIOFILE h = PKGGetHIOFILE(part)) magpie::fuzz::drain(h, 1u << 20);
            PKGCloseFile(part);
        }
    PKGDeinit(package);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    magpie::fuzz::init_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OwnedHandle stream = magpie::fuzz::plain_stream(data, size, "input.zip");
    if (!stream) return 0;
    HIOFILE view = nullptr;
    if (magpie::detail::open_zip_view(stream.get(), &view) != 0) {
        MAGPIE_FUZZ_CHECK(view == nullptr);
        return 0;
    }
    OwnedHandle owned_view(view);
    walk_members(view);
    walk_package(view);
    return 0;
}
