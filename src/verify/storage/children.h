// Reading the children of a structured storage: a child opened by name
// with a probe over it, and the little-endian field readers the storage
// verifiers share.
#pragma once

#include <cstdint>

#include "engine/probe.h"
#include "host/stream.h"

namespace magpie::detail {

// True when the probe's stream is a structured storage.
inline bool is_storage(FIPROBE* probe) {
    HIOFILE h = probe->handle;
    return h->info(h, IOINFO_IS_STORAGE, nullptr) == 0;
}

// A named child of a storage, open for the scope; for a stream, a probe over
// it on demand. The probe is released before the child is closed.
class Child {
public:
    Child() = default;
    Child(HIOFILE parent, uint32_t kind, const char* name) { open(parent, kind, name); }
    Child(FIPROBE* parent, uint32_t kind, const char* name) { open(parent->handle, kind, name); }
    ~Child() { close(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    explicit operator bool() const { return static_cast<bool>(handle_); }
    HIOFILE handle() const { return handle_.get(); }

    // The probe over the child stream, or null when the child is not open or
    // memory runs out.
    FIPROBE* probe() {
        if (!probe_ && handle_) probe_ = FIProbeCreate(handle_.get());
        return probe_;
    }

    // Closes whatever is open and opens the named child instead; answers
    // whether it opened.
    bool open(HIOFILE parent, uint32_t kind, const char* name) {
        close();
        return open_child(parent, kind, name, handle_) == 0;
    }

    void close() {
        if (probe_) FIProbeDestroy(probe_);
        probe_ = nullptr;
        handle_.reset();
    }

private:
    OwnedHandle handle_;
    FIPROBE* probe_ = nullptr;
};

// Field readers at absolute offsets of a probe's stream. Each answers false
// (or -1) when a byte is missing.
inline bool seek_to(FIPROBE* p, uint32_t offset) { return FIProbeSeek(p, offset, 0) == 0; }

inline int32_t word_le_at(FIPROBE* p, uint32_t offset) { return seek_to(p, offset) ? FIProbeGetWordLE(p) : -1; }

inline bool dword_le_at(FIPROBE* p, uint32_t offset, uint32_t& value) {
    return seek_to(p, offset) && FIProbeGetDWordLE(p, &value) == 0;
}

inline bool dword_be_at(FIPROBE* p, uint32_t offset, uint32_t& value) {
    return seek_to(p, offset) && FIProbeGetDWordBE(p, &value) == 0;
}

}  // namespace magpie::detail
