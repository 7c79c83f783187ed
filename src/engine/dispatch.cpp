// The constant verifier dispatch table, merged from each family's list.
#include <algorithm>
#include <array>

#include "engine/inline_binary.h"
#include "engine/inline_storage.h"
#include "engine/inline_text.h"
#include "engine/inline_xml.h"
#include "engine/verifier.h"
#include "verify/binary/text_coded.h"
#include "verify/binary/verifiers.h"
#include "verify/package/verifiers.h"
#include "verify/storage/verifiers.h"
#include "verify/text/verifiers.h"
#include "verify/xml/verifiers.h"

namespace magpie::detail {
namespace {

constexpr VerifierEntry kUnsorted[] = {
    VerifierEntry(),  // keeps the array non-empty while families are empty
#include "engine/inline_binary.inc"
#include "engine/inline_storage.inc"
#include "engine/inline_text.inc"
#include "engine/inline_xml.inc"
#include "verify/binary/text_coded.inc"
#include "verify/binary/verifiers.inc"
#include "verify/package/verifiers.inc"
#include "verify/storage/verifiers.inc"
#include "verify/text/verifiers.inc"
#include "verify/xml/verifiers.inc"
};

constexpr size_t kCount = std::size(kUnsorted);

constexpr std::array<VerifierEntry, kCount> sorted_entries() {
    std::array<VerifierEntry, kCount> entries{};
    for (size_t i = 0; i < kCount; ++i) entries[i] = kUnsorted[i];
    std::sort(entries.begin(), entries.end(),
              [](const VerifierEntry& a, const VerifierEntry& b) { return a.candidate < b.candidate; });
    return entries;
}

constexpr auto kEntries = sorted_entries();

constexpr bool candidates_unique() {
    for (size_t i = 1; i < kCount; ++i)
        if (kEntries[i].candidate == kEntries[i - 1].candidate) return false;
    return true;
}
static_assert(candidates_unique(), "a candidate is dispatched to two verifiers");

}  // namespace

const VerifierEntry* find_verifier(uint16_t candidate) {
    if (candidate == 0) return nullptr;
    auto it = std::lower_bound(kEntries.begin(), kEntries.end(), candidate,
                               [](const VerifierEntry& e, uint16_t c) { return e.candidate < c; });
    if (it == kEntries.end() || it->candidate != candidate) return nullptr;
    return &*it;
}

uint16_t run_verifier(uint16_t candidate, FIPROBE* probe, const VerifierArgs& args) {
    const VerifierEntry* entry = find_verifier(candidate);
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
