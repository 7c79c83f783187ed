// A test stream whose content is generated on demand: a head, a filler
// repeated up to a total size, and a tail. It stands for documents far too
// large to build in memory, counts the bytes it delivers, and can fail every
// read from a chosen offset on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "magpie/fi.h"

namespace magpie::test {

struct GeneratedStream : MagpieStream {
    std::string head, filler, tail;
    uint64_t size = 0;                 // head + filler repeats + tail
    uint64_t pos = 0;
    uint64_t delivered = 0;            // bytes handed out by all reads
    uint64_t fail_from = UINT64_MAX;   // reads starting at or past this offset fail
    bool failed = false;               // a read has failed

    // filler_bytes is rounded down to whole repeats of the filler.
    GeneratedStream(std::string h, std::string f, uint64_t filler_bytes, std::string t)
        : head(std::move(h)), filler(std::move(f)), tail(std::move(t)) {
        const uint64_t repeats = filler.empty() ? 0 : filler_bytes / filler.size();
        size = head.size() + repeats * filler.size() + tail.size();
        close = [](HIOFILE) { return 0; };  // owned by the test
        read = [](HIOFILE h, void* buf, uint32_t want, uint32_t* count) -> int32_t {
            auto* s = static_cast<GeneratedStream*>(h);
            *count = 0;
            if (s->pos >= s->fail_from) {
                s->failed = true;
                return IOERR_READ;
            }
            auto* out = static_cast<char*>(buf);
            uint32_t n = 0;
            while (n < want && s->pos < s->size) out[n++] = s->at(s->pos++);
            s->delivered += n;
            *count = n;
            return 0;
        };
        write = [](HIOFILE, const void*, uint32_t, uint32_t*) -> int32_t { return IOERR_UNSUPPORTED; };
        seek = [](HIOFILE h, uint16_t whence, int32_t off) { return static_cast<GeneratedStream*>(h)->move(whence, off); };
        tell = [](HIOFILE h, uint32_t* p) -> int32_t {
            *p = static_cast<uint32_t>(static_cast<GeneratedStream*>(h)->pos);
            return 0;
        };
        info = [](HIOFILE h, uint32_t query, void* buf) -> int32_t {
            auto* s = static_cast<GeneratedStream*>(h);
            if (query == IOINFO_HAS_64BIT) return 0;
            // Tells of a failed read, as the library's file streams do.
            if (query == IOINFO_READ_FAILED && s->failed) {
                if (buf) *static_cast<int32_t*>(buf) = 5;  // EIO
                return 0;
            }
            return -1;
        };
        open = [](HIOFILE*, uint32_t, void*, uint32_t) -> int32_t { return IOERR_UNSUPPORTED; };
        seek64 = [](HIOFILE h, uint16_t whence, int64_t off) { return static_cast<GeneratedStream*>(h)->move(whence, off); };
        tell64 = [](HIOFILE h, int64_t* p) -> int32_t {
            *p = static_cast<int64_t>(static_cast<GeneratedStream*>(h)->pos);
            return 0;
        };
    }

    char at(uint64_t offset) const {
        if (offset < head.size()) return head[offset];
        offset -= head.size();
        const uint64_t body = size - head.size() - tail.size();
        if (offset < body) return filler[offset % filler.size()];
        return tail[offset - body];
    }

    int32_t move(uint16_t whence, int64_t off) {
        const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos) : static_cast<int64_t>(size);
        if (whence > 2 || base + off < 0) return IOERR_BADPARAM;
        pos = static_cast<uint64_t>(base + off);
        return 0;
    }

    HIOFILE handle() { return this; }
};

}  // namespace magpie::test
