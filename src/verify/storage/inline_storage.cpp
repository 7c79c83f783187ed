// In-line storage verifiers: two office-suite main streams whose first
// eight bytes tell a document of the suite from what the class identifier
// announced.
#include "verify/storage/inline_storage.h"

#include "host/stream.h"

namespace {

using magpie::detail::OwnedHandle;
using magpie::detail::ProbeGuard;

// A suite document header: 00 00 02 00 07 10 C9 00.
constexpr uint32_t kSuiteHeader1 = 0x00020000;
constexpr uint32_t kSuiteHeader2 = 0x00C91007;
constexpr uint16_t kSuiteDocument = 1433;
// A spreadsheet's native header: 01 00 0E 00 "QPW9".
constexpr uint32_t kNativeHeader1 = 0x000E0001;
constexpr uint32_t kNativeHeader2 = 0x39575051;
constexpr uint16_t kNativeSpreadsheet = 1445;

struct Head {
    bool opened = false;
    uint32_t d1 = 0;  // each stays 0 when it cannot be read
    uint32_t d2 = 0;
};

// The first two little-endian 32-bit values of a child stream.
Head read_head(FIPROBE* probe, const char* name) {
    Head head;
    HIOFILE h = probe->handle;
    if (h->info(h, IOINFO_IS_STORAGE, nullptr) != 0) return head;
    OwnedHandle child;
    if (magpie::detail::open_child(h, IOOPEN_CHILD_STREAM, name, child) != 0) return head;
    head.opened = true;
    ProbeGuard p(child.get());
    if (p) {
        FIProbeGetDWordLE(p.get(), &head.d1);
        FIProbeGetDWordLE(p.get(), &head.d2);
    }
    return head;
}

}  // namespace

uint16_t FIVerifyPerfectOfficeMain(FIPROBE* probe, uint16_t candidate) {
    if (probe->handle->info(probe->handle, IOINFO_IS_STORAGE, nullptr) != 0) return 0;
    const Head head = read_head(probe, "PerfectOffice_MAIN");
    if (!head.opened) return candidate;
    return head.d1 == kSuiteHeader1 && head.d2 == kSuiteHeader2 ? kSuiteDocument : candidate;
}

uint16_t FIVerifyNativeContentMain(FIPROBE* probe) {
    const Head head = read_head(probe, "NativeContent_MAIN");
    return head.opened && head.d1 == kNativeHeader1 && head.d2 == kNativeHeader2 ? kNativeSpreadsheet : 0;
}
