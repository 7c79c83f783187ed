// The C++ interface over the FI* entry points.
#include "magpie/magpie.hpp"


#include <cerrno>
#include <cstring>

#include "api/driver.h"
#include "api/extension_check.h"
#include "catalogue/catalogue.h"
#include "host/file_stream.h"
#include "host/storage_stream.h"
#include "engine/interpreter.h"
#include "engine/verifier.h"
#include "magpie/host.h"

namespace magpie {
namespace {

TypeInfo to_public(const detail::TypeInfo& t) {
    TypeInfo out;
    out.id = t.id;
    out.name = t.name;
    out.mime = t.mime;
    out.family = t.family;
    out.container = t.container;
    out.extensions = t.exts;
    return out;
}

// FIFLAG_DECIDE_TEXT is set every time, so text_fallback_allowed answers from FIFLAG_ALLOW_TEXT
// and does not consult the global option set.
uint32_t flags_for(const IdentifyOptions& options) {
    return uint32_t{FIFLAG_DECIDE_TEXT} | (options.text_fallback ? uint32_t{FIFLAG_ALLOW_TEXT} : 0u);
}

Identification unreadable(std::string reason) {
    Identification r;
    r.outcome = Outcome::kUnreadable;
    r.error = std::move(reason);
    return r;
}

void fill_explanation(const detail::IdentifyTrace& t, Explanation& why) {
    why = Explanation{};
    why.record = t.record;
    // The record is -1 when none answered; the test keeps that from turning into a huge unsigned
    // index.
    if (t.record >= 0) why.record_source = detail::signature_record_source(static_cast<unsigned>(t.record));
    why.candidate = t.candidate;
    // Candidate 0 means none was recorded, so no lookup is made.
    if (const detail::VerifierEntry* v = t.candidate ? detail::find_verifier(t.candidate) : nullptr) why.verifier = v->name;
    // Taken before the rights-management remap, so it can differ from the returned id: a walk
    // answer of 1126 in a rights-managed storage comes back as 1317.
    why.walk_result = t.walk_result;
    why.text_fallback = t.text_fallback;
    why.storage = t.storage;
    why.rights_managed = t.rights_managed;
    why.extension = t.extension;
}

// Identifies an open handle and tells an empty input apart, as FIIdFile does
// (without its line on standard output).
Identification run(HIOFILE h, const IdentifyOptions& options, Explanation* why) {
    Identification r;
    detail::IdentifyTrace trace;
    uint16_t id = kUnidentified;
    detail::identify_handle(h, flags_for(options), &id, &trace);
    // Filled before the read-failure return, so an unreadable input still gets its trace
    // explained.
    if (why) fill_explanation(trace, *why);
    // The trace, not the return value, tells a failed read. An error of 0 means the stream gave no
    // errno value, and EIO stands in for it.
    if (trace.read_failed) return unreadable(std::strerror(trace.read_error ? trace.read_error : EIO));
    r.id = id;
    r.damaged = trace.damaged;
    // Only an unidentified input has its length asked. This comes after the read-failure test
    // because stream_length also answers 0 when it fails.
    if (id == kUnidentified && detail::stream_length(h) == 0) r.outcome = Outcome::kEmpty;
    return r;
}

// Opens the path for reading without waiting, then judges what it is by
// the descriptor: a FIFO, device or socket put in place of a file is
// reported, never read (reading one may block for ever or consume what
// another program waits for).
Identification path_impl(const std::string& path, const IdentifyOptions& options, Explanation* why) {
    // c_str() would end at the NUL while the extension check sees the whole string: "a.pdf", NUL,
    // ".txt" would open a.pdf but be judged as txt.
    if (path.find('\0') != std::string::npos) return unreadable("the path holds a NUL byte");
    HIOFILE h = nullptr;
    const char* refusal = nullptr;
    // Cleared so that a value left by an earlier call is not reported as the reason this open
    // failed.
    errno = 0;
    if (detail::open_file_stream(path.c_str(), &h, &refusal) != 0 || !h) {
        if (refusal) return unreadable(refusal);
        return unreadable(errno ? std::strerror(errno) : "cannot be opened");
    }
    // Must precede run, whose walk asks the handle whether it is a storage. It gets the address of
    // h, so the handle used and closed below is whichever one it leaves there.
    detail::open_as_storage(&h);
    Identification r = run(h, options, why);
    h->close(h);
    // Needs only the id and the path, so the handle can be closed already. The result is 0 for a
    // listed extension, 1 for an unlisted one and -1 when there is nothing to compare.
    r.extension_mismatch = extension_mismatch(r.id, path);
    return r;
}

Identification buffer_impl(const void* data, std::size_t size, std::string_view name,
                           const IdentifyOptions& options, Explanation* why) {
    // A string_view need not end in a NUL, so the spec points into this copy, which outlives the
    // close of h. An empty name is passed as null.
    std::string name_copy(name);
    IOMEMSPEC spec{data, size, name_copy.empty() ? nullptr : name_copy.c_str()};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return unreadable("cannot open the buffer");
    Identification r = run(h, options, why);
    h->close(h);
    r.extension_mismatch = extension_mismatch(r.id, name);
    return r;
}

}  // namespace

uint16_t Identification::status() const {
    switch (outcome) {
        case Outcome::kIdentified: return FISTATUS_OK;
        case Outcome::kEmpty: return FISTATUS_EMPTY;
        // Leaves the switch for the shared failure status below.
        case Outcome::kUnreadable: break;
    }
    return FISTATUS_FAILED;
}

TypeInfo type_info(uint16_t id) {
    const detail::TypeInfo* t = detail::find_type(id);
    if (!t) {
        // An unknown ID comes back with only id filled in; its empty extension list makes
        // extension_mismatch answer -1.
        TypeInfo unknown;
        unknown.id = id;
        return unknown;
    }
    return to_public(*t);
}

std::vector<TypeInfo> all_types() {
    std::vector<TypeInfo> out;
    for (const detail::TypeInfo& t : detail::all_types()) out.push_back(to_public(t));
    return out;
}

Identification identify_path(const std::string& path, const IdentifyOptions& options) {
    return path_impl(path, options, nullptr);
}

Identification identify_buffer(const void* data, std::size_t size, std::string_view name,
                               const IdentifyOptions& options) {
    return buffer_impl(data, size, name, options, nullptr);
}

namespace {

// The handle stays open for the caller, unlike in the path and buffer variants, and the extension
// is judged by the name the stream itself reports.
Identification handle_impl(HIOFILE handle, const IdentifyOptions& options, Explanation* why) {
    if (!handle) return unreadable("no stream");
    Identification r = run(handle, options, why);
    r.extension_mismatch = detail::handle_extension_mismatch(r.id, handle);
    return r;
}

}  // namespace

Identification identify_handle(HIOFILE handle, const IdentifyOptions& options) {
    return handle_impl(handle, options, nullptr);
}

Identification identify_handle_explained(HIOFILE handle, Explanation& why, const IdentifyOptions& options) {
    // Cleared here because a null handle returns before run fills it.
    why = Explanation{};
    return handle_impl(handle, options, &why);
}

Identification identify_path_explained(const std::string& path, Explanation& why, const IdentifyOptions& options) {
    // A path that is refused or fails to open never reaches run, so this keeps an earlier
    // explanation from surviving.
    why = Explanation{};
    return path_impl(path, options, &why);
}

Identification identify_buffer_explained(const void* data, std::size_t size, std::string_view name,
                                         Explanation& why, const IdentifyOptions& options) {
    return buffer_impl(data, size, name, options, &why);
}

const char* version() { return MAGPIE_VERSION; }

}  // namespace magpie
