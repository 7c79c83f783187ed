// The string table: display names of type IDs under the key id | 0x10000.
#include <cstring>

#include "catalogue/catalogue.h"
#include "magpie/host.h"

extern "C" int32_t UTGetString(uint32_t key, char* buffer, uint16_t size, uint32_t reserved) {
    (void)reserved;
    if ((key & 0xFFFF0000u) != 0x10000u) return -1;
    const magpie::detail::TypeInfo* type = magpie::detail::find_type(static_cast<uint16_t>(key & 0xFFFF));
    if (!type) return -1;
    if (buffer && size > 0) {
        const size_t n = std::min<size_t>(std::strlen(type->name), size - 1u);
        std::memcpy(buffer, type->name, n);
        buffer[n] = 0;
    }
    return 0;
}
