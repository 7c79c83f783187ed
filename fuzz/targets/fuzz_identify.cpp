// The whole identification of an input held in memory, as a caller's
// FIIdFile on a file would run it (a compound file opens as a storage).
//
// Input layout: byte 0 chooses the file name and the flags, the next bytes
// are the name's extension, the rest is the content.
//   bits 0-2  extension length 0-4 (5-7: the stream has no name)
//   bit 3     the text fallback may run
// fuzz/make_seeds writes the corpus in this layout, each sample under the
// extension it came with.
#include <cstring>
#include <string>

#include "catalogue/catalogue.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    magpie::fuzz::init_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned ext_length = data[0] & 7;
    const uint32_t flags = (data[0] & 8) ? (FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT) : FIFLAG_DECIDE_TEXT;
    size_t offset = 1;
    std::string name;
    const char* name_ptr = nullptr;
    if (ext_length <= 4) {
        const size_t n = std::min<size_t>(ext_length, size - offset);
        name = "input." + std::string(reinterpret_cast<const char*>(data + offset), n);
        name.resize(std::strlen(name.c_str()));
        name_ptr = name.c_str();
        offset += n;
    }

    IOMEMSPEC spec{data + offset, size - offset, name_ptr};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return 0;
    magpie::detail::OwnedHandle handle(h);

    uint16_t result = 0;
    FIIdHandle(h, flags, &result);
    // Every identification answers a type ID of the catalogue, 1999 when
    // nothing matched, and leaves the caller's handle at offset 0.
    MAGPIE_FUZZ_CHECK(result == FI_UNKNOWN || magpie::detail::find_type(result) != nullptr);
    uint32_t position = 1;
    MAGPIE_FUZZ_CHECK(h->tell(h, &position) == 0 && position == 0);
    return 0;
}
