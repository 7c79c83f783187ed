// The identification driver behind FIIdHandle, with an optional trace of
// why the answer is what it is.
#pragma once

#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

struct IdentifyTrace {
    int record = -1;            // the record that answered, or -1
    uint16_t candidate = 0;     // its candidate when it handed over to a verifier
    uint16_t walk_result = 0;   // what the walk answered before any remap
    bool text_fallback = false; // the driver's own fallback turn decided
    bool rights_managed = false;
    char extension[5] = {};
    bool storage = false;
    bool damaged = false;       // a verifier answered from a damaged structure
};

// FIIdHandle with a trace; trace may be null.
int16_t identify_handle(HIOFILE handle, uint32_t flags, uint16_t* result, IdentifyTrace* trace);

// Whether the driver's own text-fallback turn may run: the flags decide when
// they carry FIFLAG_DECIDE_TEXT, else option 338486.
bool text_fallback_allowed(uint32_t flags);

// The rights-management remap of a walk's answer.
uint16_t rights_managed_remap(uint16_t walk_result);

}  // namespace magpie::detail
