// The constant verifier dispatch table, merged from each family's list.
#include <algorithm>
#include <array>

#include "verify/binary/inline_binary.h"
#include "verify/storage/inline_storage.h"
#include "verify/text/inline_text.h"
#include "verify/xml/inline_xml.h"
#include "engine/verifier.h"
#include "verify/binary/text_coded.h"
#include "verify/binary/verifiers.h"
#include "verify/package/verifiers.h"
#include "verify/storage/verifiers.h"
#include "verify/system/verifiers.h"
#include "verify/text/verifiers.h"
#include "verify/xml/verifiers.h"

namespace magpie::detail {
namespace {

// Entries stand in include order, which carries no meaning: lookups go through the sorted copy, so
// a family's list may be added anywhere here.
constexpr VerifierEntry kUnsorted[] = {
    VerifierEntry(),  // keeps the array non-empty while families are empty
#include "verify/binary/inline_binary.inc"
#include "verify/storage/inline_storage.inc"
#include "verify/text/inline_text.inc"
#include "verify/xml/inline_xml.inc"
#include "verify/binary/text_coded.inc"
#include "verify/binary/verifiers.inc"
#include "verify/package/verifiers.inc"
#include "verify/storage/verifiers.inc"
#include "verify/system/verifiers.inc"
#include "verify/text/verifiers.inc"
#include "verify/xml/verifiers.inc"
};

constexpr size_t kCount = std::size(kUnsorted);

// Sorting at compile time puts the lowest and highest candidates at the two ends, where kLowest
// and kSpan read them, and brings equal candidates side by side for the uniqueness check.
constexpr std::array<VerifierEntry, kCount> sorted_entries() {
    std::array<VerifierEntry, kCount> entries{};
    for (size_t i = 0; i < kCount; ++i) entries[i] = kUnsorted[i];
    std::sort(entries.begin(), entries.end(),
              [](const VerifierEntry& a, const VerifierEntry& b) { return a.candidate < b.candidate; });
    return entries;
}

constexpr auto kEntries = sorted_entries();

// Comparing neighbours suffices only because kEntries is sorted. Without this check, the later of
// two equal candidates would silently overwrite the earlier one's slot in index_entries.
constexpr bool candidates_unique() {
    for (size_t i = 1; i < kCount; ++i)
        if (kEntries[i].candidate == kEntries[i - 1].candidate) return false;
    return true;
}
static_assert(candidates_unique(), "a candidate is dispatched to two verifiers");

// Every walk hands over to some forty verifiers, so the lookup is a direct
// index over the span of registered candidates rather than a search.
constexpr uint16_t kLowest = kEntries[0].candidate;
// Both ends count: candidates from 100 to 350 need 351 - 100 = 251 slots. The index grows with
// this spread, not with the number of entries.
constexpr size_t kSpan = size_t{kEntries[kCount - 1].candidate} - kLowest + 1;
constexpr uint8_t kNone = 0xFF;
// At most 254 entries pass, so the highest entry number is 253 and cannot be mistaken for kNone.
static_assert(kCount < kNone, "the index holds entry numbers in a byte");

constexpr std::array<uint8_t, kSpan> index_entries() {
    std::array<uint8_t, kSpan> index{};
    // Gaps must be marked before the entries go in, since a slot left at 0 would name entry 0.
    for (auto& slot : index) slot = kNone;
    for (size_t i = 0; i < kCount; ++i) index[kEntries[i].candidate - kLowest] = static_cast<uint8_t>(i);
    return index;
}

constexpr auto kIndex = index_entries();

}  // namespace

const VerifierEntry* find_verifier(uint16_t candidate) {
    // The range tests must come before the subscript, as kIndex covers only kLowest up to the
    // highest candidate.
    if (candidate == 0 || candidate < kLowest || candidate - kLowest >= kSpan) return nullptr;
    const uint8_t i = kIndex[candidate - kLowest];
    return i == kNone ? nullptr : &kEntries[i];
}

uint16_t run_verifier(uint16_t candidate, FIPROBE* probe, const VerifierArgs& args) {
    const VerifierEntry* entry = find_verifier(candidate);
    // An unknown candidate answers 0, just like a verifier that finds no match, so the walk moves
    // on to the next record.
    if (!entry) return 0;
    switch (entry->form) {
        case ArgForm::kProbe: return entry->fn.probe(probe);
        case ArgForm::kCandidate: return entry->fn.with_candidate(probe, candidate);
        case ArgForm::kExtension: return entry->fn.with_extension(probe, args.extension);
        case ArgForm::kResult: return entry->fn.with_result(probe, args.result);
    }
    return 0;
}

}  // namespace magpie::detail
