// Enumeration and naming of type IDs through the string table.
#include <cstring>

#include "magpie/host.h"

namespace {

constexpr uint16_t kBeforeFirst = 999;
constexpr uint16_t kAfterLast = 9999;
constexpr uint32_t key_of(uint16_t id) { return uint32_t{id} | 0x10000u; }

}  // namespace

extern "C" {

int32_t FIGetFirstId(uint16_t* cursor, uint16_t* id, char* name, uint16_t nameSize) {
    if (!cursor) return 0;
    *cursor = kBeforeFirst;
    return FIGetNextId(cursor, id, name, nameSize);
}

int32_t FIGetNextId(uint16_t* cursor, uint16_t* id, char* name, uint16_t nameSize) {
    if (!cursor) return 0;
    // A cursor already at the end stays there.
    if (*cursor >= kAfterLast) {
        *cursor = kAfterLast;
        if (id) *id = kAfterLast;
        return 0;
    }
    ++*cursor;
    while (UTGetString(key_of(*cursor), name, nameSize, 0) != 0) {
        if (*cursor == kAfterLast) break;
        ++*cursor;
    }
    if (id) *id = *cursor;
    return *cursor != kAfterLast ? 1 : 0;
}

int32_t FIGetIDString(uint16_t id, char* name, uint16_t nameSize) {
    if (!name) return 0;
    if (id < 1000 || id > 5102) {
        if (nameSize > 0) name[0] = 0;
        return 0;
    }
    // Cleared first, so an ID without a name counts as an empty one.
    if (nameSize > 0) name[0] = 0;
    UTGetString(key_of(id), name, nameSize, 0);
    if (nameSize == 0) return 0;
    return static_cast<int32_t>(strnlen(name, nameSize));
}

}  // extern "C"
