// A request body as it arrives: held in memory, and moved to a private
// temporary file (unlinked from the start, so nothing is left behind on any
// exit) once it grows past a threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "magpie/magpie.hpp"
#include "magpie/members.hpp"

namespace magpie::serve {

struct SpillOptions {
    size_t threshold = 4u << 20;  // bytes kept in memory before spilling
    std::string dir;              // where the temporary file is made
};

class Body {
public:
    // expected: the length the client declared, when it did (memory for a
    // body that stays in memory is then taken once).
    Body(const SpillOptions& options, uint64_t expected);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // Appends bytes; false (with error()) when the temporary file cannot be
    // made or written.
    bool append(const char* data, size_t size);
    uint64_t size() const { return size_; }
    bool spilled() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // Identifies the body; name lends its extension.
    Identification identify(const std::string& name, Explanation* why, const IdentifyOptions& options) const;
    // Walks the members of the body identified as input, under its name.
    WalkSummary walk_members(const std::string& name, const Identification& input, const MemberCallback& callback,
                             const MemberOptions& options) const;

private:
    bool spill();
    bool write_all(const char* data, size_t size, uint64_t at);

    const SpillOptions& options_;
    std::string memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string error_;
};

// Identifies an open regular file from its descriptor's offset, under name
// (whose extension takes part, as it does for a body held in memory); the
// path that named the file is never looked up again.
Identification identify_file_descriptor(int fd, const std::string& name, Explanation* why,
                                        const IdentifyOptions& options);

}  // namespace magpie::serve
