/*
 * Holds the generated type table and finds entries by binary search, relying on an ID order
 * checked at compile time.
 */
#include "catalogue/catalogue.h"

#include <algorithm>

namespace magpie::detail {
namespace {

// Generated at build time from types.tsv, sorted by ID.
constexpr TypeInfo kTypes[] = {
#include "catalogue_table.inc"
};

constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < std::size(kTypes); ++i)
        if (kTypes[i - 1].id >= kTypes[i].id) return false;
    return true;
}
static_assert(sorted_and_unique(), "catalogue IDs must be unique and ascending");

}  // namespace

std::span<const TypeInfo> all_types() { return kTypes; }

const TypeInfo* find_type(uint16_t id) {
    auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), id,
                               [](const TypeInfo& t, uint16_t v) { return t.id < v; });
    // lower_bound stops at the first ID not below the wanted one, so an absent ID lands on a
    // neighbour or the end.
    return (it != std::end(kTypes) && it->id == id) ? &*it : nullptr;
}

}  // namespace magpie::detail
