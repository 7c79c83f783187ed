#include "engine/probe.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/memory_stream.h"
#include "host/stream.h"
#include "magpie/host.h"

namespace {

using magpie::detail::kDefaultProbeWindow;

bool uses_64bit(HIOFILE h) {
    return h->info(h, IOINFO_HAS_64BIT, nullptr) == 0 && h->seek64 && h->tell64;
}

uint32_t window_size_option() {
    uint32_t option[4] = {0, 0, 0, 0};
    uint32_t size = sizeof option;
    uint32_t window_size = kDefaultProbeWindow;
    if (UTGetGlobalOption(UTOPT_PROBE_WINDOW_KB, option, &size) == 0) window_size = option[0] * 1024u;
    // A window of zero bytes could never deliver data; keep the default then.
    return window_size == 0 ? kDefaultProbeWindow : window_size;
}

// What a probe learns of its stream once, at creation: whether the 64-bit
// operations are used, and a memory stream's bytes, which are read where
// they lie (a walk refills the window some tens of times, as records test
// offsets past the end of a small input and come back to its start, and
// each fill would otherwise copy the window).
struct StreamTraits {
    bool wide = false;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

StreamTraits traits_of(HIOFILE h) {
    StreamTraits t;
    if (!h) return t;
    t.wide = uses_64bit(h);
    if (t.wide && !magpie::detail::memory_stream_bytes(h, &t.bytes, &t.size)) t.bytes = nullptr;
    return t;
}

// A window read in place needs no storage of its own beyond the zero byte
// shown before a fill.
uint32_t own_window_size(const StreamTraits& t, uint32_t window_size) { return t.bytes ? 1 : window_size; }

// A fresh context over buffer, whose first byte is the only one that must
// read as zero: nothing reads the window past filled.
void start_probe(FIPROBE* p, HIOFILE handle, const StreamTraits& t, uint8_t* buffer, uint32_t window_size,
                 void* self) {
    *p = FIPROBE{};
    p->self = self;
    p->handle = handle;
    p->window = buffer;
    p->cursor = buffer;
    p->windowSize = window_size;
    buffer[0] = 0;
    p->wide = t.wide;
    p->inPlace = t.bytes;
    p->inPlaceSize = t.size;
}

// Brings the stream to the window's start when someone else moved it.
bool align_stream(FIPROBE* p) {
    HIOFILE h = p->handle;
    if (p->wide) {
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

// The window from the stream's read operation, into the probe's buffer.
uint32_t fill_by_reading(FIPROBE* p) {
    if (!align_stream(p)) return 0;
    uint32_t count = 0;
    if (magpie::detail::read_full(p->handle, p->window, p->windowSize, &count) != 0) return 0;
    return count;
}

// The window shown in place over a memory stream's bytes, with the stream
// left where reading them would have left it. A memory stream is never
// positioned before its start, and its reads never fail. Nothing delivered
// leaves the window as it was, as a read of nothing does.
uint32_t fill_in_place(FIPROBE* p) {
    if (p->windowStart < 0) return 0;
    const auto start = static_cast<uint64_t>(p->windowStart);
    const uint64_t left = start < p->inPlaceSize ? p->inPlaceSize - start : 0;
    const auto count = static_cast<uint32_t>(left < p->windowSize ? left : p->windowSize);
    HIOFILE h = p->handle;
    if (h->seek64(h, 0, p->windowStart + count) != 0) return 0;
    // The window is only ever read: the caller's bytes stay as they are.
    if (count) p->window = const_cast<uint8_t*>(p->inPlace) + start;
    return count;
}

void empty_window(FIPROBE* p) {
    p->remaining = 0;
    p->filled = 0;
    p->cursor = p->window;
}

}  // namespace

FIPROBE* FIProbeCreate(HIOFILE handle) {
    const uint32_t window_size = window_size_option();
    const StreamTraits traits = traits_of(handle);
    // The context and its window in one block.
    void* block = std::malloc(sizeof(FIPROBE) + own_window_size(traits, window_size));
    if (!block) return nullptr;
    auto* probe = static_cast<FIPROBE*>(block);
    start_probe(probe, handle, traits, reinterpret_cast<uint8_t*>(probe + 1), window_size, block);
    return probe;
}

HIOFILE FIProbeDestroy(FIPROBE* probe) {
    if (!probe) return nullptr;
    HIOFILE handle = probe->handle;
    std::free(probe->self);
    return handle;
}

uint16_t FIProbeFill(FIPROBE* p) {
    p->windowStart += p->filled;
    p->filled = p->inPlace ? fill_in_place(p) : fill_by_reading(p);
    p->cursor = p->window + 1;
    if (p->filled == 0) {
        p->remaining = 0;
        return kProbeEnd;
    }
    p->remaining = static_cast<int32_t>(p->filled) - 1;
    return p->window[0];
}

uint16_t FIProbeSeekStream(FIPROBE* p, int64_t offset, uint16_t whence) {
    HIOFILE h = p->handle;
    if (!p->wide) return FIProbeSeek32(p, static_cast<int32_t>(offset), whence);
    int64_t target = offset;
    if (whence == 1) {
        target = FIProbeWrappingAdd(FIProbeTell(p), offset);
    } else if (whence == 2) {
        if (h->seek64(h, 2, offset) != 0) return kProbeEnd;
        if (h->tell64(h, &target) != 0) return kProbeEnd;
    }
    if (FIProbeReuseWindow(p, target)) return 0;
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
    if (FIProbeReuseWindow(p, static_cast<int64_t>(target))) return 0;
    empty_window(p);
    const int32_t status = h->seek(h, 0, static_cast<int32_t>(target));
    p->windowStart = static_cast<int32_t>(target);
    return status == 0 ? 0 : kProbeEnd;
}

bool FIProbeSetPositionOutside32(FIPROBE* p, uint32_t target) {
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

namespace magpie::detail {

ProbeGuard::ProbeGuard(HIOFILE handle) {
    const uint32_t window_size = window_size_option();
    const StreamTraits traits = traits_of(handle);
    const uint32_t own = own_window_size(traits, window_size);
    uint8_t* buffer = window_;
    if (own > sizeof window_) {
        larger_.reset(new (std::nothrow) uint8_t[own]);
        if (!larger_) return;
        buffer = larger_.get();
    }
    start_probe(&probe_, handle, traits, buffer, window_size, nullptr);
    ok_ = true;
}

}  // namespace magpie::detail
