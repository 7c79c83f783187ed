// FIIdHandle and friends: gather the inputs records may test, walk the
// signature table, remap rights-managed storages, and give the text fallback
// its turn when the gate allows.
#include "api/driver.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/interpreter.h"
#include "engine/probe.h"
#include "engine/verifier.h"
#include "host/stream.h"
#include "magpie/host.h"

namespace magpie::detail {
namespace {

constexpr uint16_t kUnidentified = 1999;
constexpr uint16_t kTextFallbackCandidate = 1170;

// The extension: up to 4 characters after the last '.' of the name,
// upper-cased; the scan runs over the whole name.
void capture_extension(HIOFILE h, char* extension) {
    uint32_t form = 2;
    h->info(h, IOINFO_NAME_FORM, &form);
    if (form == 4) {
        uint16_t wide[260] = {};
        if (h->info(h, IOINFO_NAME, wide) != 0) return;
        wide[259] = 0;
        int end = 0;
        while (wide[end]) ++end;
        int dot = end - 1;
        while (dot >= 0 && wide[dot] != '.') --dot;
        if (dot < 0) return;
        for (int i = 0; i < 4 && wide[dot + 1 + i]; ++i)
            extension[i] = static_cast<char>(std::toupper(wide[dot + 1 + i] & 0xFF));
    } else {
        char name[260] = {};
        if (h->info(h, IOINFO_NAME, name) != 0) return;
        name[259] = 0;
        const char* dot = std::strrchr(name, '.');
        if (!dot) return;
        for (int i = 0; i < 4 && dot[1 + i]; ++i)
            extension[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(dot[1 + i])));
    }
}

// A rights-managed storage has a child stream named by one byte c
// (7 to 21) followed by "DRMContent".
bool has_rights_managed_content(HIOFILE h) {
    for (int c = 7; c <= 21; ++c) {
        char name[12];
        name[0] = static_cast<char>(c);
        std::memcpy(name + 1, "DRMContent", 11);
        OwnedHandle child;
        if (open_child(h, IOOPEN_CHILD_STREAM, name, child) == 0) return true;
    }
    return false;
}

}  // namespace

bool read_failed(HIOFILE h, int* error) {
    int32_t value = 0;
    if (h->info(h, IOINFO_READ_FAILED, &value) != 0) return false;
    if (error) *error = value;
    return true;
}

int64_t stream_length(HIOFILE h) {
    if (h->seek64 && h->tell64 && h->info(h, IOINFO_HAS_64BIT, nullptr) == 0) {
        int64_t end = 0;
        const bool ok = h->seek64(h, 2, 0) == 0 && h->tell64(h, &end) == 0;
        h->seek64(h, 0, 0);
        return ok ? end : 0;
    }
    uint32_t end = 0;
    h->seek(h, 2, 0);
    h->tell(h, &end);
    h->seek(h, 0, 0);
    return end;
}

bool text_fallback_allowed(uint32_t flags) {
    if (flags & FIFLAG_DECIDE_TEXT) return (flags & FIFLAG_ALLOW_TEXT) != 0;
    HOPTIONSET set = UTGetGlobalOptionSet();
    if (!set) return false;
    uint32_t value = 0, size = 4;
    return UTGetOption(set, UTOPT_TEXT_FALLBACK, &value, &size) == 0 && (value & 1) != 0;
}

namespace {

// An answer drawn from bytes that stopped short because a read failed is
// no answer: the input could not be read.
int16_t settle_read_failure(HIOFILE handle, uint16_t* result, IdentifyTrace& t) {
    if (!read_failed(handle, &t.read_error)) return 0;
    t.read_failed = true;
    *result = kUnidentified;
    return -1;
}

}  // namespace

uint16_t rights_managed_remap(uint16_t r) {
    switch (r) {
        case 1126: case 1146: case 1185: case 1186:
            return 1317;
        case 1312: case 1313: case 1405: case 1415: case 1419: case 1436: case 1437: case 1438:
        case 1439: case 1440: case 1441: case 1446: case 1448: case 1451:
            return 1458;
        case 1455: case 1456: case 1457:
            return 1459;
        case 1538: case 1540: case 1543: case 1581: case 1592: case 1600:
            return 1642;
        case 1635: case 1636: case 1637:
            return 1643;
        default:
            return 1316;
    }
}

namespace {

// The walk over the signature table and, when it answers nothing, the text
// fallback's turn; answers the walk's result (1999 when nothing claimed the
// input) and fills the trace.
uint16_t walk_and_verify(FIPROBE* probe, uint32_t flags, uint16_t* result, IdentifyTrace& t) {
    HIOFILE handle = probe->handle;
    char extension[5] = {};
    uint8_t class_id[16] = {};
    // The root name is captured by the first record that tests it; until
    // then only its first unit, "not yet", is looked at.
    uint16_t root_name[256];
    root_name[0] = 0xFFFF;
    uint32_t storage = 0;
    *result = 0;

    if (handle->info(handle, IOINFO_IS_STORAGE, nullptr) == 0 &&
        handle->info(handle, IOINFO_CLASS_ID, class_id) == 0)
        storage = 1;
    capture_extension(handle, extension);
    std::memcpy(t.extension, extension, sizeof extension);
    t.storage = storage == 1;
    t.rights_managed = storage == 1 && has_rights_managed_content(handle);

    const RecordInputs inputs{extension, storage, class_id, root_name, result};
    unsigned number = 0;
    uint16_t answer = run_signature_walk(&number, probe, inputs);
    if (answer != 0) {
        t.record = static_cast<int>(number);
        const uint8_t* end = next_record(signature_record(number));
        // A record that handed over ends in FF 0C and the candidate.
        if (end && end[-6] == 0xFF && end[-5] == 0x0C) t.candidate = static_cast<uint16_t>(end[-4] | (end[-3] << 8));
    } else {
        if (text_fallback_allowed(flags) && storage == 0 && FIProbeTell(probe) != 0) {
            answer = run_verifier(kTextFallbackCandidate, probe, VerifierArgs{extension, result});
            t.text_fallback = answer != 0;
        }
        if (answer == 0) answer = kUnidentified;
    }
    t.walk_result = answer;
    t.damaged = probe->damaged;
    return answer;
}

}  // namespace

int16_t identify_handle(HIOFILE handle, uint32_t flags, uint16_t* result, IdentifyTrace* trace) {
    uint16_t scratch = 0;
    if (!result) result = &scratch;
    IdentifyTrace local;
    IdentifyTrace& t = trace ? *trace : local;
    t = IdentifyTrace{};
    if (!handle) {
        *result = kUnidentified;
        return -1;
    }
    ProbeGuard guard(handle);
    if (!guard) {
        *result = kUnidentified;
        return -1;
    }
    const uint16_t walk = walk_and_verify(guard.get(), flags, result, t);
    // The handle is given back where it started, whatever the walk did.
    handle->seek(handle, 0, 0);
    // Only an answer of the walk itself is remapped, not the fallback's.
    *result = t.rights_managed && t.record >= 0 ? rights_managed_remap(walk) : walk;
    return settle_read_failure(handle, result, t);
}

}  // namespace magpie::detail

extern "C" {

int32_t FIInit(void) {
    int32_t status = UTInit(2);
    if (status == 0x900) status = 0;
    HOPTIONSET set = UTGetGlobalOptionSet();
    if (!set) return status;
    uint32_t value = 0, size = 0;
    UTGetOption(set, UTOPT_HOST_FLAGS, &value, &size);
    value |= 4;
    UTSetOption(set, UTOPT_HOST_FLAGS, &value, 4);
    return status;
}

int32_t FIDeInit(void) { return UTDeInit(); }

int16_t FIIdHandle(HIOFILE handle, uint32_t flags, uint16_t* result) {
    return magpie::detail::identify_handle(handle, flags, result, nullptr);
}

uint16_t FIIdFile(uint32_t specType, const void* spec, uint32_t flags, uint16_t* result) {
    uint16_t scratch = 0;
    if (!result) result = &scratch;
    *result = 0;
    HIOFILE h = nullptr;
    if (IOOpen(&h, specType, spec, 1) != 0 || !h) return 0xFFFF;
    auto status = static_cast<uint16_t>(FIIdHandle(h, flags | FIFLAG_DECIDE_TEXT, result));
    if (*result == 1999) {
        // The length in 64 bits where the stream offers it: a 32-bit tell
        // fails past 4 GiB, and a failed tell must not make a large file
        // "empty".
        if (magpie::detail::stream_length(h) == 0) {
            status = FISTATUS_EMPTY;
            std::fputs("An error occurred during the FI process. File is Empty.\n", stdout);
        }
    }
    h->close(h);
    return status;
}

uint16_t FIIdFileEx(uint32_t specType, const void* spec, uint32_t flags, uint16_t* result, char* name,
                    uint16_t nameSize) {
    const uint16_t status = FIIdFile(specType, spec, flags, result);
    if (status != 0 || !name) return status;
    UTGetString(static_cast<uint32_t>(*result) | 0x10000u, name, nameSize, 0);
    return 0;
}

uint16_t FIIdSpecial(HIOFILE handle, uint16_t check) {
    if (check != FI_CHECK_ENCODED || !handle) return 0;
    magpie::detail::ProbeGuard probe(handle);
    if (!probe) return 0;
    return magpie::detail::run_verifier(FI_CHECK_ENCODED, probe.get(), magpie::detail::VerifierArgs{"", nullptr});
}

}  // extern "C"

