// The probe: a window buffer over a stream with an inline byte getter.
//
// Every test reads through a probe. Most tests jump around the first few
// kilobytes, so positioning inside the current window costs no I/O, and the
// getter's fast path is a decrement, a compare and a pointer step.
#pragma once

#include <cstdint>
#include <memory>

#include "magpie/fi.h"

struct FIPROBE {
    int32_t remaining;    // window bytes not read yet; -1 for an instant when used up
    uint32_t filled;      // valid bytes in the window
    int64_t windowStart;  // stream offset of the window's first byte
    uint8_t* cursor;      // next byte to deliver
    HIOFILE handle;       // the stream, owned by the caller
    void* self;           // the context's own allocation (null for a ProbeGuard's)
    // The window's bytes. Before the first fill that delivers data its first
    // byte reads as zero: the message-storage test tells a storage's byte
    // view from bytes read by it. No reader looks at bytes past filled.
    uint8_t* window;
    uint32_t windowSize;
    // Set by a verifier that answered from a structure it had to recover or
    // that failed its checks partway; the driver passes it on with the answer.
    bool damaged;

    // The probe's own: readers leave them alone.
    bool wide;               // the stream's 64-bit operations are used (asked once, at creation)
    const uint8_t* inPlace;  // a memory stream's bytes, shown as the window without a copy; else null
    uint64_t inPlaceSize;
};

// The end-of-data value of the getter; never equal to a byte.
inline constexpr uint16_t kProbeEnd = 0xFFFF;

FIPROBE* FIProbeCreate(HIOFILE handle);
// Frees the context and answers its handle, neither closed nor moved.
HIOFILE FIProbeDestroy(FIPROBE* probe);
// Slow path of the getter: refills the window from where it ended.
uint16_t FIProbeFill(FIPROBE* probe);

inline uint16_t FIProbeGetByte(FIPROBE* probe) {
    if (--probe->remaining >= 0) return *probe->cursor++;
    return FIProbeFill(probe);
}

// The unread bytes of the window, for scans that look at many bytes at a
// time: a pointer to the next byte and, in *count, how many follow it in the
// window (0 at the end of the data). A used-up window is refilled exactly as
// the getter would refill it, so call this only where the next byte would be
// read anyway. Nothing is consumed: FIProbeConsume takes the bytes the scan
// has dealt with, after which the probe stands where as many getter calls
// would have left it.
inline const uint8_t* FIProbePeek(FIPROBE* probe, uint32_t* count) {
    if (probe->remaining <= 0) {
        probe->remaining = -1;
        if (FIProbeFill(probe) == kProbeEnd) {
            *count = 0;
            return probe->cursor;
        }
        --probe->cursor;
        ++probe->remaining;
    }
    *count = static_cast<uint32_t>(probe->remaining);
    return probe->cursor;
}

// Takes n of the bytes FIProbePeek showed (n at most its count).
inline void FIProbeConsume(FIPROBE* probe, uint32_t n) {
    probe->cursor += n;
    probe->remaining -= static_cast<int32_t>(n);
}

// Positions come from hostile headers (an offset near 2^63 is a few bytes
// of a file): sums of them wrap, as the stream's own arithmetic would, and
// the stream then refuses the position, instead of overflowing.
inline int64_t FIProbeWrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Current position: windowStart + filled - remaining.
inline int64_t FIProbeTell(const FIPROBE* probe) {
    return FIProbeWrappingAdd(probe->windowStart,
                              static_cast<int64_t>(probe->filled) - probe->remaining);
}

// Positioning: whence 0 start, 1 current, 2 end. Answers 0 or 0xFFFF.
uint16_t FIProbeSeek32(FIPROBE* probe, int32_t offset, uint16_t whence);
// Slow path of FIProbeSeek: a target outside the window, from the end, or
// over a stream without the 64-bit operations.
uint16_t FIProbeSeekStream(FIPROBE* probe, int64_t offset, uint16_t whence);

// Where target lies in the window, or -1 when the window does not hold it.
// After a refused seek the window may start anywhere, even far below 0, so
// the test compares before it subtracts.
inline int64_t FIProbeWindowIndex(const FIPROBE* probe, int64_t target) {
    if (target < probe->windowStart) return -1;
    const uint64_t at = static_cast<uint64_t>(target) - static_cast<uint64_t>(probe->windowStart);
    return at < probe->filled ? static_cast<int64_t>(at) : -1;
}

// Moves the cursor to target when the window holds it; false, with nothing
// changed, when it does not.
inline bool FIProbeReuseWindow(FIPROBE* probe, int64_t target) {
    const int64_t at = FIProbeWindowIndex(probe, target);
    if (at < 0) return false;
    probe->remaining = static_cast<int32_t>(probe->filled - static_cast<uint32_t>(at));
    probe->cursor = probe->window + at;
    return true;
}

// Verifiers position the probe often, mostly inside the window: that case
// costs no call.
inline uint16_t FIProbeSeek(FIPROBE* probe, int64_t offset, uint16_t whence) {
    if (probe->wide && whence <= 1 &&
        FIProbeReuseWindow(probe, whence == 0 ? offset : FIProbeWrappingAdd(FIProbeTell(probe), offset)))
        return 0;
    return FIProbeSeekStream(probe, offset, whence);
}

// 16-bit readers: the value, or -1 when either byte is missing.
int32_t FIProbeGetWordLE(FIPROBE* probe);
int32_t FIProbeGetWordBE(FIPROBE* probe);
// 32-bit readers: 0 with the value stored, or -1 with nothing stored.
int32_t FIProbeGetDWordLE(FIPROBE* probe, uint32_t* value);
int32_t FIProbeGetDWordBE(FIPROBE* probe, uint32_t* value);
// Reads and discards count bytes: 0, or 0xFFFF when the data ended first.
uint16_t FIProbeSkip(uint16_t count, FIPROBE* probe);
// Reads an 80-column card record and its line end straight from the handle;
// answers 1 with the sequence number of columns 73 to 79, else 0.
int32_t FIProbeReadCard(FIPROBE* probe, uint8_t* record, uint32_t* sequence);

// Slow path of FIProbeSetPosition32: empties the window and seeks the
// stream to a target outside it.
bool FIProbeSetPositionOutside32(FIPROBE* probe, uint32_t target);

// The 32-bit positioning rule of the signature interpreter: reuse the window
// when the target lies inside it, else empty it and seek the stream with the
// 32-bit operation. Answers false when the stream cannot be positioned.
// Nearly every record begins with it, so the test inside the window is in
// line.
inline bool FIProbeSetPosition32(FIPROBE* probe, uint32_t target) {
    return FIProbeReuseWindow(probe, target) || FIProbeSetPositionOutside32(probe, target);
}

namespace magpie::detail {

// The window size when option 112 does not set one.
inline constexpr uint32_t kDefaultProbeWindow = 2 * 1024;

// A probe for a scope, held in the owner's frame: every identification
// makes one, and a window of the default size needs no heap block (a larger
// one, set by option 112, is taken from the heap). The handle is neither
// closed nor moved at exit. get() is null when no window could be had.
class ProbeGuard {
public:
    explicit ProbeGuard(HIOFILE handle);
    ProbeGuard(const ProbeGuard&) = delete;
    ProbeGuard& operator=(const ProbeGuard&) = delete;
    FIPROBE* get() { return ok_ ? &probe_ : nullptr; }
    explicit operator bool() const { return ok_; }

private:
    FIPROBE probe_{};
    bool ok_ = false;
    std::unique_ptr<uint8_t[]> larger_;
    uint8_t window_[kDefaultProbeWindow];
};

}  // namespace magpie::detail
