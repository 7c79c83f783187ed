// The type-ID catalogue: display name, MIME type, usual extensions and
// family and outer container of every type ID the library can answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace magpie::detail {

struct TypeInfo {
    uint16_t id;
    const char* family;  // groups related IDs: "pdf", "docx", "text", ...
    const char* name;    // display name
    const char* mime;    // empty when no registered or customary type exists
    const char* exts;    // comma-separated, lower case, without dots
    // The outer container the format lives in: "compound" (compound file),
    // "zip" (ZIP package), "xml", "text", "cabinet" or "none".
    const char* container;
};

// Every entry, in increasing ID order.
std::span<const TypeInfo> all_types();
// The entry for id, or null.
const TypeInfo* find_type(uint16_t id);

}  // namespace magpie::detail
