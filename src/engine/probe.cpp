#include "engine/probe.h"

#include <cstdlib>
#include <cstring>

#include "host/stream.h"
#include "magpie/host.h"

namespace {

constexpr uint32_t kDefaultWindow = 2 * 1024;

bool uses_64bit(HIOFILE h) {
    return h->info(h, IOINFO_HAS_64BIT, nullptr) == 0 && h->seek64 && h->tell64;
}

// Brings the stream to the window's start when someone else moved it.
bool align_stream(FIPROBE* p, bool wide) {
    HIOFILE h = p->handle;
    if (wide) {
        int64_t pos = 0;
        if (h->tell64(h, &pos) != 0) return false;
        if (pos != p->windowStart && h->seek64(h, 0, p->windowStart) != 0) return false;
    } else {
        uint32_t pos = 0;
        if (h->tell(h, &pos) != 0) return false;
        if (static_cast<int64_t>(pos) != p->windowStart &&
            h->seek(h, 0, static_cast<int32_t>(p->windowStart)) != 0)
            return false;
    }
    return true;
}

// Reuses the window when target lies inside it.
bool reuse_window(FIPROBE* p, int64_t target) {
    if (target < p->windowStart || target >= p->windowStart + static_cast<int64_t>(p->filled)) return false;
    p->remaining = static_cast<int32_t>(p->windowStart + p->filled - target);
    p->cursor = p->window + p->filled - p->remaining;
    return true;
}

void empty_window(FIPROBE* p) {
    p->remaining = 0;
    p->filled = 0;
    p->cursor = p->window;
}

}  // namespace

FIPROBE* FIProbeCreate(HIOFILE handle) {
    uint32_t option[4] = {0, 0, 0, 0};
    uint32_t size = sizeof option;
    uint32_t window_size = kDefaultWindow;
    if (UTGetGlobalOption(UTOPT_PROBE_WINDOW_KB, option, &size) == 0) window_size = option[0] * 1024u;
    // A window of zero bytes could never deliver data; keep the default then.
    if (window_size == 0) window_size = kDefaultWindow;

    auto* probe = static_cast<FIPROBE*>(std::calloc(1, sizeof(FIPROBE)));
    if (!probe) return nullptr;
    probe->self = probe;
    probe->window = static_cast<uint8_t*>(std::calloc(window_size, 1));
    if (!probe->window) {
        std::free(probe);
        return nullptr;
    }
    probe->windowSize = window_size;
    probe->damaged = false;
    probe->cursor = probe->window;
    probe->handle = handle;
    return probe;
}

HIOFILE FIProbeDestroy(FIPROBE* probe) {
    if (!probe) return nullptr;
    HIOFILE handle = probe->handle;
    std::free(probe->window);
    std::free(probe->self);
    return handle;
}

uint16_t FIProbeFill(FIPROBE* p) {
    HIOFILE h = p->handle;
    const bool wide = uses_64bit(h);
    p->windowStart += p->filled;
    if (!align_stream(p, wide)) {
        p->filled = 0;
    } else {
        uint32_t count = 0;
        if (magpie::detail::read_full(h, p->window, p->windowSize, &count) != 0) count = 0;
        p->filled = count;
    }
    p->cursor = p->window + 1;
    if (p->filled == 0) {
        p->remaining = 0;
        return kProbeEnd;
    }
    p->remaining = static_cast<int32_t>(p->filled) - 1;
    return p->window[0];
}

uint16_t FIProbeSeek(FIPROBE* p, int64_t offset, uint16_t whence) {
    HIOFILE h = p->handle;
    if (!uses_64bit(h)) return FIProbeSeek32(p, static_cast<int32_t>(offset), whence);
    int64_t target = offset;
    if (whence == 1) {
        target = FIProbeTell(p) + offset;
    } else if (whence == 2) {
        if (h->seek64(h, 2, offset) != 0) return kProbeEnd;
        if (h->tell64(h, &target) != 0) return kProbeEnd;
    }
    if (reuse_window(p, target)) return 0;
    empty_window(p);
    const int32_t status = h->seek64(h, 0, target);
    p->windowStart = target;
    return status == 0 ? 0 : kProbeEnd;
}

uint16_t FIProbeSeek32(FIPROBE* p, int32_t offset, uint16_t whence) {
    HIOFILE h = p->handle;
    uint32_t target = static_cast<uint32_t>(offset);
    if (whence == 1) {
        target = static_cast<uint32_t>(FIProbeTell(p)) + static_cast<uint32_t>(offset);
    } else if (whence == 2) {
        if (h->seek(h, 2, offset) != 0) return kProbeEnd;
        if (h->tell(h, &target) != 0) return kProbeEnd;
    }
    if (reuse_window(p, static_cast<int64_t>(target))) return 0;
    empty_window(p);
    const int32_t status = h->seek(h, 0, static_cast<int32_t>(target));
    p->windowStart = static_cast<int32_t>(target);
    return status == 0 ? 0 : kProbeEnd;
}

bool FIProbeSetPosition32(FIPROBE* p, uint32_t target) {
    if (reuse_window(p, static_cast<int64_t>(target))) return true;
    empty_window(p);
    HIOFILE h = p->handle;
    const int32_t status = h->seek(h, 0, static_cast<int32_t>(target));
    p->windowStart = static_cast<int32_t>(target);
    return status == 0;
}

int32_t FIProbeGetWordLE(FIPROBE* p) {
    const uint16_t b0 = FIProbeGetByte(p);
    const uint16_t b1 = FIProbeGetByte(p);
    if (b0 == kProbeEnd || b1 == kProbeEnd) return -1;
    return b0 + 256 * b1;
}

int32_t FIProbeGetWordBE(FIPROBE* p) {
    const uint16_t b0 = FIProbeGetByte(p);
    const uint16_t b1 = FIProbeGetByte(p);
    if (b0 == kProbeEnd || b1 == kProbeEnd) return -1;
    return 256 * b0 + b1;
}

namespace {

bool read4(FIPROBE* p, uint16_t (&b)[4]) {
    for (auto& byte : b) {
        byte = FIProbeGetByte(p);
        if (byte == kProbeEnd) return false;
    }
    return true;
}

}  // namespace

int32_t FIProbeGetDWordLE(FIPROBE* p, uint32_t* value) {
    uint16_t b[4];
    if (!read4(p, b)) return -1;
    *value = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return 0;
}

int32_t FIProbeGetDWordBE(FIPROBE* p, uint32_t* value) {
    uint16_t b[4];
    if (!read4(p, b)) return -1;
    *value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return 0;
}

uint16_t FIProbeSkip(uint16_t count, FIPROBE* p) {
    uint32_t left = count;
    while (left > 0) {
        uint32_t available = 0;
        FIProbePeek(p, &available);
        if (available == 0) return kProbeEnd;
        const uint32_t n = available < left ? available : left;
        FIProbeConsume(p, n);
        left -= n;
    }
    return 0;
}

int32_t FIProbeReadCard(FIPROBE* p, uint8_t* record, uint32_t* sequence) {
    if (!record) return 0;
    HIOFILE h = p->handle;
    uint32_t count = 0;
    if (magpie::detail::read_full(h, record, 80, &count) != 0 || count != 80) return 0;
    uint8_t end[2];
    count = 0;
    if (magpie::detail::read_full(h, end, 2, &count) != 0 || count != 2) return 0;
    const bool cr_lf = (end[0] == '\r' && end[1] == '\n') || (end[0] == '\n' && end[1] == '\r');
    if (!cr_lf) h->seek(h, 1, (end[0] == '\r' || end[0] == '\n') ? -1 : -2);
    uint32_t number = 0;
    for (int i = 73; i <= 79 && record[i] != 0; ++i) {
        number *= 10;
        if (record[i] != ' ') number += static_cast<uint32_t>(record[i] - '0');
    }
    if (sequence) *sequence = number;
    return 1;
}
