// The cabinet view: open the input as a cabinet, open its first member and
// every member its file entries name, in both modes (plain bytes, and opened
// as a file, so a member holding a compound file becomes a storage), and read
// each to its end; a storage member's children are opened by the names the
// verifiers ask for.
//
// The view lists nothing, so the names come from the input's own file
// entries, read as the format lays them out.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/cab_view.h"

namespace {

using magpie::detail::OwnedHandle;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The names of the file entries: cFiles at 28, coffFiles at 16; each entry
// is 16 bytes of fields and a NUL-terminated name.
std::vector<std::string> member_names(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    if (size < 36) return names;
    size_t at = le32(data + 16);
    for (uint16_t n = le16(data + 28); n > 0 && names.size() < 64 && at + 16 < size; --n) {
        at += 16;
        const void* end = std::memchr(data + at, 0, size - at);
        if (!end) break;
        const size_t length = static_cast<const uint8_t*>(end) - (data + at);
        names.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length + 1;
    }
    names.emplace_back("content.xml");
    names.emplace_back("manifest.xsf");
    return names;
}

void read_member(HIOFILE view, const std::string* name, uint32_t mode) {
    IOCABMEMBERREC rec{};
    rec.cabinet = view;
    rec.match = name ? 1 : 0;
    if (name) {
        const size_t n = std::min(name->size(), sizeof rec.name / sizeof rec.name[0] - 1);
        for (size_t k = 0; k < n; ++k) rec.name[k] = static_cast<uint8_t>((*name)[k]);
    }
    HIOFILE h = nullptr;
    if (view->open(&h, IOOPEN_CAB_MEMBER, &rec, mode) != 0) return;
    OwnedHandle member(h);
    MAGPIE_FUZZ_CHECK(magpie::fuzz::drain(h) <= magpie::detail::kCabMemberLimit);
    if (mode != magpie::detail::kCabMemberAsFile) return;
    if (HIOFILE storage = magpie::detail::cab_member_storage(h)) {
        for (const char* child_name : {"WordDocument", "Workbook", "\x05SummaryInformation", "Contents"}) {
            OwnedHandle child;
            if (magpie::detail::open_child(storage, IOOPEN_CHILD_STREAM, child_name, child) == 0)
                magpie::fuzz::drain(child.get());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    magpie::fuzz::init_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OwnedHandle stream = magpie::fuzz::plain_stream(data, size, "input.cab");
    if (!stream) return 0;
    HIOFILE view = nullptr;
    if (magpie::detail::open_cab_view(stream.get(), &view) != 0) {
        MAGPIE_FUZZ_CHECK(view == nullptr);
        return 0;
    }
    OwnedHandle owned_view(view);
    read_member(view, nullptr, magpie::detail::kCabMemberPlain);
    read_member(view, nullptr, magpie::detail::kCabMemberAsFile);
    for (const std::string& name : member_names(data, size)) {
        read_member(view, &name, magpie::detail::kCabMemberPlain);
        read_member(view, &name, magpie::detail::kCabMemberAsFile);
    }
    return 0;
}
