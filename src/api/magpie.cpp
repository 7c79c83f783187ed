// The C++ interface over the FI* entry points.
#include "magpie/magpie.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "api/driver.h"
#include "catalogue/catalogue.h"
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

uint32_t flags_for(const IdentifyOptions& options) {
    return uint32_t{FIFLAG_DECIDE_TEXT} | (options.text_fallback ? uint32_t{FIFLAG_ALLOW_TEXT} : 0u);
}

Identification unreadable(std::string reason) {
    Identification r;
    r.outcome = Outcome::kUnreadable;
    r.error = std::move(reason);
    return r;
}

const char* special_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    return nullptr;
}

void fill_explanation(const detail::IdentifyTrace& t, Explanation& why) {
    why = Explanation{};
    why.record = t.record;
    if (t.record >= 0) why.record_source = detail::signature_record_source(static_cast<unsigned>(t.record));
    why.candidate = t.candidate;
    if (const detail::VerifierEntry* v = t.candidate ? detail::find_verifier(t.candidate) : nullptr) why.verifier = v->name;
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
    r.id = id;
    r.damaged = trace.damaged;
    if (id == kUnidentified) {
        uint32_t size = 0;
        h->seek(h, 2, 0);
        h->tell(h, &size);
        h->seek(h, 0, 0);
        if (size == 0) r.outcome = Outcome::kEmpty;
    }
    if (why) fill_explanation(trace, *why);
    return r;
}

Identification path_impl(const std::string& path, const IdentifyOptions& options, Explanation* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unreadable(std::strerror(errno));
    if (const char* kind = special_kind(st.st_mode)) return unreadable(kind);
    HIOFILE h = nullptr;
    errno = 0;
    if (IOOpen(&h, IOTYPE_PATH, path.c_str(), 1) != 0 || !h)
        return unreadable(errno ? std::strerror(errno) : "cannot be opened");
    Identification r = run(h, options, why);
    h->close(h);
    r.extension_mismatch = extension_mismatch(r.id, path);
    return r;
}

Identification buffer_impl(const void* data, std::size_t size, std::string_view name,
                           const IdentifyOptions& options, Explanation* why) {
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
        case Outcome::kUnreadable: break;
    }
    return FISTATUS_FAILED;
}

TypeInfo type_info(uint16_t id) {
    const detail::TypeInfo* t = detail::find_type(id);
    if (!t) {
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

Identification identify_handle(HIOFILE handle, const IdentifyOptions& options) {
    if (!handle) return unreadable("no stream");
    return run(handle, options, nullptr);
}

Identification identify_path_explained(const std::string& path, Explanation& why, const IdentifyOptions& options) {
    why = Explanation{};
    return path_impl(path, options, &why);
}

Identification identify_buffer_explained(const void* data, std::size_t size, std::string_view name,
                                         Explanation& why, const IdentifyOptions& options) {
    return buffer_impl(data, size, name, options, &why);
}

const char* version() { return MAGPIE_VERSION; }

}  // namespace magpie
