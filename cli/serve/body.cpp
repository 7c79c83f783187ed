/*
 * Collects a body piece by piece and later hands it, whole, to identification or the member walk.
 * The sign of fd_ says where the bytes are: negative while memory_ holds them, otherwise in a
 * temporary file, and the body never moves back. append decides on the move, spill carries it out,
 * and the reading methods choose their source by the same test.
 */
#include "serve/body.h"

#include "magpie/host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace magpie::serve {

Identification identify_file_descriptor(int fd, const std::string& name, Explanation* why,
                                        const IdentifyOptions& options) {
    const DescriptorOptions d{name};
    return why ? identify_descriptor_explained(fd, *why, d, options) : identify_descriptor(fd, d, options);
}

Body::Body(const SpillOptions& options, uint64_t expected) : options_(options) {
    // A length of zero or above the threshold reserves nothing, so a declared length alone never
    // takes more than the threshold in memory.
    if (expected > 0 && expected <= options.threshold) {
        try {
            memory_.reserve(static_cast<size_t>(expected));
        } catch (const std::bad_alloc&) {
            // It grows as it arrives instead, or spills.
        }
    }
}

Body::~Body() {
    if (fd_ >= 0) ::close(fd_);
}

// Written at its own offsets, so the descriptor's offset stays at the start,
// where identification reads from.
bool Body::write_all(const char* data, size_t size, uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
        // An interrupted call has written nothing, so the same bytes are tried again at the same
        // offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = std::string("cannot store the body: ") + (n < 0 ? std::strerror(errno) : "short write");
            return false;
        }
        // pwrite may store only part: if 4 of 10 bytes go in at offset 100, the next round writes
        // 6 at 104.
        data += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Body::spill() {
    const std::string dir = options_.dir.empty() ? "/tmp" : options_.dir;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
        // File systems without unnamed temporary files: a named one,
        // unlinked at once.
        std::string tmpl = dir + "/magpie-body-XXXXXX";
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(tmpl.c_str());
    }
    if (fd_ < 0) {
        error_ = "cannot store the body under " + dir + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = write_all(memory_.data(), memory_.size(), 0);
    // Swapping with a temporary gives the memory back, where clear() could keep the capacity.
    std::string().swap(memory_);
    return ok;
}

bool Body::append(const char* data, size_t size) {
    // Counted before storing, so size_ - size below is the offset of this piece. With 4194300
    // bytes held and a 4194304 threshold, 10 more make the body spill: the old bytes go to offset
    // 0, the new ones to 4194300.
    size_ += size;
    if (fd_ < 0 && memory_.size() + size <= options_.threshold) {
        try {
            // A failed append leaves the string unchanged, so the spill writes just the earlier
            // bytes and the new piece follows once.
            memory_.append(data, size);
            return true;
        } catch (const std::bad_alloc&) {
            // No memory for it: the file is the place.
        }
    }
    if (fd_ < 0 && !spill()) return false;
    return write_all(data, size, size_ - size);
}

Identification Body::identify(const std::string& name, Explanation* why, const IdentifyOptions& options) const {
    if (fd_ >= 0) return identify_file_descriptor(fd_, name, why, options);
    return why ? identify_buffer_explained(memory_.data(), memory_.size(), name, *why, options)
               : identify_buffer(memory_.data(), memory_.size(), name, options);
}

WalkSummary Body::walk_members(const std::string& name, const Identification& input, const MemberCallback& callback,
                               const MemberOptions& options) const {
    if (fd_ < 0) return walk_members_buffer(memory_.data(), memory_.size(), name, input, callback, options);
    // A spilled body is read through its descriptor; nothing else names it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_PATH, self.c_str(), 1) != 0 || !h) {
        // Without a handle no member is reported, and the summary carries just the identification
        // passed in.
        WalkSummary none;
        none.input = input;
        return none;
    }
    WalkSummary summary = walk_members_handle(h, input, name, callback, options);
    h->close(h);
    return summary;
}

}  // namespace magpie::serve
