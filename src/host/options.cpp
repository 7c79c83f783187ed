// The process-wide option set and the host's lifecycle. Options are read on
// every identification and may be written from any thread, so each value is
// an atomic.
#include <atomic>
#include <cstring>

#include "magpie/host.h"

namespace {

struct OptionSlot {
    uint32_t id;
    std::atomic<uint32_t> value;
};

struct OptionSet {
    OptionSlot slots[3] = {
        {UTOPT_PROBE_WINDOW_KB, 2},
        {UTOPT_HOST_FLAGS, 0},
        {UTOPT_TEXT_FALLBACK, 1},
    };
};

OptionSet g_options;
std::atomic<int> g_init_count{0};

// The probe allocates its window on every identification: keep it sane.
constexpr uint32_t kMaxWindowKb = 16 * 1024;

OptionSlot* find(HOPTIONSET set, uint32_t id) {
    if (set != &g_options) return nullptr;
    for (auto& slot : g_options.slots)
        if (slot.id == id) return &slot;
    return nullptr;
}

}  // namespace

extern "C" {

int32_t UTInit(uint32_t flags) {
    (void)flags;
    return g_init_count.fetch_add(1) == 0 ? 0 : 0x900;
}

int32_t UTDeInit(void) {
    int count = g_init_count.load();
    while (count > 0 && !g_init_count.compare_exchange_weak(count, count - 1)) {
    }
    return 0;
}

HOPTIONSET UTGetGlobalOptionSet(void) { return &g_options; }

int32_t UTGetOption(HOPTIONSET set, uint32_t option, void* value, uint32_t* size) {
    OptionSlot* slot = find(set, option);
    if (!slot || !value) return -1;
    // A size of 0 on entry asks for the value in its natural size.
    if (size && *size != 0 && *size < sizeof(uint32_t)) return -1;
    const uint32_t v = slot->value.load(std::memory_order_relaxed);
    std::memcpy(value, &v, sizeof v);
    if (size) *size = sizeof v;
    return 0;
}

int32_t UTSetOption(HOPTIONSET set, uint32_t option, const void* value, uint32_t size) {
    OptionSlot* slot = find(set, option);
    if (!slot || !value || size < sizeof(uint32_t)) return -1;
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    if (option == UTOPT_PROBE_WINDOW_KB && (v == 0 || v > kMaxWindowKb)) return -1;
    slot->value.store(v, std::memory_order_relaxed);
    return 0;
}

int32_t UTGetGlobalOption(uint32_t option, void* value, uint32_t* size) {
    return UTGetOption(&g_options, option, value, size);
}

}  // extern "C"
