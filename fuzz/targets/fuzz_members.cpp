// The member walk over one input, through the reader byte 0 chooses
// (bits 0-2: 0 the one the input's identification picks, else ZIP view,
// libarchive's archive readers, a compressed stream, the cabinet view, the
// compound-file reader, a mail message, an mbox file), under budgets small
// enough for a fuzzer's time and memory (bit 3 allows one temporary file,
// bit 4 lowers the memory cap to 4 KiB so that members, attached messages
// among them, spill or are judged from their first bytes); the content
// follows. Every member the walk reports is checked against
// the walk's contracts (depth within the budget, one parent per level,
// statuses that exist, no more members than allowed); a broken one aborts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/file_stream.h"
#include "magpie/fi.h"
#include "magpie/host.h"
#include "magpie/members.hpp"
#include "members/walker.h"

namespace {

using magpie::detail::members::ContainerKind;
using magpie::detail::members::Walker;

void fault(const char* what) {
    std::fprintf(stderr, "broken contract: %s\n", what);
    std::abort();
}

void check(const magpie::Member& m, const magpie::MemberOptions& o, uint64_t count) {
    if (m.record.depth == 0 || m.record.depth > o.max_depth) fault("member deeper than the depth budget");
    if (m.record.parents.size() != m.record.depth) fault("parent chain does not match the depth");
    if (magpie::member_status_name(m.record.status) == "unknown") fault("status outside the enumeration");
    if (count > o.max_members + 1) fault("more members than the member budget");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FIInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    magpie::MemberOptions o;
    o.max_depth = 4;
    o.max_members = 500;
    o.max_bytes = 64u << 20;
    o.memory_cap = (control & 16) ? 4u << 10 : 1u << 20;
    o.max_temp_files = (control & 8) ? 1 : 0;
    uint64_t count = 0;
    const magpie::MemberCallback each = [&](const magpie::Member& m) {
        check(m, o, ++count);
        return true;
    };
    const unsigned reader = control & 7;
    if (reader == 0) {
        magpie::walk_members_buffer(data, size, "input", each, o);
        return 0;
    }
    static const ContainerKind kKinds[] = {ContainerKind::kZip,     ContainerKind::kArchive,
                                           ContainerKind::kCompressed, ContainerKind::kCabinet,
                                           ContainerKind::kStorage, ContainerKind::kMail,
                                           ContainerKind::kMailbox};
    IOMEMSPEC spec{data, size, "input"};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return 0;
    Walker walker(o, each);
    walker.parents().push_back("input");
    walker.walk(h, kKinds[reader - 1], [&]() -> HIOFILE {
        // A plain stream for the compound-file reader: the storage handle
        // reads as zeros.
        HIOFILE p = nullptr;
        return magpie::detail::open_memory_stream(data, size, nullptr, &p) == 0 ? p : nullptr;
    });
    h->close(h);
    return 0;
}
