// identify_descriptor: the C++ interface's entry for open descriptors, over
// the descriptor stream.
#include <cerrno>
#include <cstring>
#include <string>

#include "api/driver.h"
#include "engine/interpreter.h"
#include "engine/verifier.h"
#include "host/descriptor_stream.h"
#include "host/storage_stream.h"
#include "magpie/magpie.hpp"

namespace magpie {
namespace {

Identification unreadable(std::string reason) {
    Identification r;
    r.outcome = Outcome::kUnreadable;
    r.error = std::move(reason);
    return r;
}

// The trace of a second walk over the same stream, as an explanation: the
// explained form is a diagnostic, and the stream holds what it has read.
void explain(HIOFILE h, const IdentifyOptions& options, Explanation& why) {
    detail::IdentifyTrace t;
    uint16_t id = kUnidentified;
    const uint32_t flags = uint32_t{FIFLAG_DECIDE_TEXT} | (options.text_fallback ? uint32_t{FIFLAG_ALLOW_TEXT} : 0u);
    detail::identify_handle(h, flags, &id, &t);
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

Identification descriptor_impl(int fd, const DescriptorOptions& descriptor, const IdentifyOptions& options,
                               Explanation* why) {
    const std::string name(descriptor.name);
    const detail::DescriptorLimits limits{descriptor.memory_bytes, descriptor.max_bytes, descriptor.read_timeout_ms};
    HIOFILE h = nullptr;
    int error = 0;
    if (detail::open_descriptor_stream(fd, name.empty() ? nullptr : name.c_str(), limits, &h, &error) != 0 || !h)
        return unreadable(error == EISDIR ? "is a directory" : std::strerror(error));
    detail::open_as_storage(&h);
    Identification r = identify_handle(h, options);
    if (why) explain(h, options, *why);
    h->close(h);
    return r;
}

}  // namespace

Identification identify_descriptor(int fd, const DescriptorOptions& descriptor, const IdentifyOptions& options) {
    return descriptor_impl(fd, descriptor, options, nullptr);
}

Identification identify_descriptor_explained(int fd, Explanation& why, const DescriptorOptions& descriptor,
                                             const IdentifyOptions& options) {
    return descriptor_impl(fd, descriptor, options, &why);
}

}  // namespace magpie
