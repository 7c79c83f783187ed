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
    bool read_failed = false;   // a read of the input failed: no answer was given
    int read_error = 0;         // its errno value, when the stream told it
};

// FIIdHandle with a trace; trace may be null.
int16_t identify_handle(HIOFILE handle, uint32_t flags, uint16_t* result, IdentifyTrace* trace);

// Whether the driver's own text-fallback turn may run: the flags decide when
// they carry FIFLAG_DECIDE_TEXT, else option 338486.
bool text_fallback_allowed(uint32_t flags);

// Whether a read of h (or of a stream opened from it) has failed, with the
// errno value in *error when the stream tells it.
bool read_failed(HIOFILE h, int* error);

// The stream's length, in 64 bits where it offers them; the stream is left
// at offset 0. Failures count as length 0.
int64_t stream_length(HIOFILE h);

// The rights-management remap of a walk's answer.
uint16_t rights_managed_remap(uint16_t walk_result);

}  // namespace magpie::detail
