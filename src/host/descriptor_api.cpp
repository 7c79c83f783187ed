// identify_descriptor: the C++ interface's entry for open descriptors, over
// the descriptor stream.
#include <cerrno>
#include <cstring>
#include <string>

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

// Both public entries end here; a null why selects the plain identification.
Identification descriptor_impl(int fd, const DescriptorOptions& descriptor, const IdentifyOptions& options,
                               Explanation* why) {
    const std::string name(descriptor.name);
    // An empty observe becomes a null pointer, the only thing the stream tests before calling it.
    // The pointer leads into descriptor, so the stream must be closed before this returns.
    const detail::DescriptorLimits limits{descriptor.memory_bytes, descriptor.max_bytes, descriptor.read_timeout_ms,
                                          descriptor.observe ? &descriptor.observe : nullptr};
    HIOFILE h = nullptr;
    int error = 0;
    // With opened_status given, a file that has a size is read from offset 0; without it, from the
    // descriptor's current offset.
    if (detail::open_descriptor_stream(fd, name.empty() ? nullptr : name.c_str(), limits, &h, &error,
                                       descriptor.opened_status) != 0 ||
        !h)
        return unreadable(error == EISDIR ? "is a directory" : std::strerror(error));
    // Takes the address of h, so the handle identified and closed below is whichever one it leaves
    // there.
    detail::open_as_storage(&h);
    Identification r = why ? identify_handle_explained(h, *why, options) : identify_handle(h, options);
    // Comes after identification, which reads through h. The descriptor streams do not close fd,
    // which stays the caller's.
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
