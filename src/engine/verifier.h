// Verifier dispatch: the candidate named by a signature record's check opcode
// selects a verifier, which answers a type ID or 0 (0 lets the walk go on).
//
// Each verifier family lists its entries in a verifiers.inc beside its
// sources; the dispatch table is built from those lists at compile time.
#pragma once

#include <cstdint>

#include "engine/probe.h"

namespace magpie::detail {

enum class ArgForm : uint8_t {
    kProbe,      // verifier(probe)
    kCandidate,  // verifier(probe, candidate)
    kExtension,  // verifier(probe, extension buffer)
    kResult,     // verifier(probe, result slot)
};

using VerifyProbeFn = uint16_t (*)(FIPROBE*);
using VerifyCandidateFn = uint16_t (*)(FIPROBE*, uint16_t);
using VerifyExtensionFn = uint16_t (*)(FIPROBE*, const char*);
using VerifyResultFn = uint16_t (*)(FIPROBE*, uint16_t*);

struct VerifierEntry {
    uint16_t candidate = 0;
    ArgForm form = ArgForm::kProbe;
    const char* name = nullptr;
    union {
        VerifyProbeFn probe;
        VerifyCandidateFn with_candidate;
        VerifyExtensionFn with_extension;
        VerifyResultFn with_result;
    } fn{nullptr};

    constexpr VerifierEntry() = default;
    constexpr VerifierEntry(uint16_t c, VerifyProbeFn f, const char* n)
        : candidate(c), form(ArgForm::kProbe), name(n) { fn.probe = f; }
    constexpr VerifierEntry(uint16_t c, VerifyCandidateFn f, const char* n)
        : candidate(c), form(ArgForm::kCandidate), name(n) { fn.with_candidate = f; }
    constexpr VerifierEntry(uint16_t c, VerifyExtensionFn f, const char* n)
        : candidate(c), form(ArgForm::kExtension), name(n) { fn.with_extension = f; }
    constexpr VerifierEntry(uint16_t c, VerifyResultFn f, const char* n)
        : candidate(c), form(ArgForm::kResult), name(n) { fn.with_result = f; }
};

// What a verifier may be given besides the probe.
struct VerifierArgs {
    const char* extension;  // 5-byte buffer, up to 4 upper-case characters
    uint16_t* result;       // the driver's result slot
};

// The entry for a candidate, or null when no verifier is built for it yet.
const VerifierEntry* find_verifier(uint16_t candidate);

// Runs the candidate's verifier; a candidate without one answers 0.
uint16_t run_verifier(uint16_t candidate, FIPROBE* probe, const VerifierArgs& args);

}  // namespace magpie::detail

// One line per verifier in a family's verifiers.inc:
//   MAGPIE_VERIFIER(1557, FIVerifyPDF)
#define MAGPIE_VERIFIER(candidate, function) \
    ::magpie::detail::VerifierEntry(candidate, &function, #function),
