// A test stream over bytes in memory whose behaviour the test controls: it
// counts reads and seeks, can hide its 64-bit operations, can report a wide
// (UTF-16) name, can pose as a structured storage, can deliver its bytes a
// few at a time, and can hand the archive views on to the library's own
// open operation as a caller's stream would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::test {

struct CustomStream : MagpieStream {
    std::string data;
    int64_t pos = 0;
    bool has_64bit = true;
    std::string name;               // 8-bit name for info query 3 (empty: none)
    std::u16string wide_name;       // when set, query 14 answers 4 and query 3 delivers it
    bool storage = false;           // answer query 4 with 0
    bool class_id_readable = true;  // answer query 5 (with class_id) when a storage
    uint8_t class_id[16] = {};
    std::vector<std::string> children;  // names the open operation (kind 11) accepts
    uint32_t max_read = UINT32_MAX;     // the most one read delivers
    bool delegate_views = false;        // kinds other than 11 go to IOOpenDefault
    bool null_children = false;         // kind 11 answers success without a handle

    int reads = 0;
    int seeks = 0;
    int opens = 0;

    explicit CustomStream(std::string bytes = {}) : data(std::move(bytes)) {
        close = [](HIOFILE) { return 0; };  // owned by the test
        read = [](HIOFILE h, void* buf, uint32_t size, uint32_t* count) -> int32_t {
            auto* s = static_cast<CustomStream*>(h);
            ++s->reads;
            *count = 0;
            if (s->pos >= static_cast<int64_t>(s->data.size())) return 0;
            const size_t n = std::min<size_t>(std::min(size, s->max_read), s->data.size() - static_cast<size_t>(s->pos));
            std::memcpy(buf, s->data.data() + s->pos, n);
            s->pos += static_cast<int64_t>(n);
            *count = static_cast<uint32_t>(n);
            return 0;
        };
        write = [](HIOFILE, const void*, uint32_t, uint32_t*) -> int32_t { return -1; };
        seek = [](HIOFILE h, uint16_t whence, int32_t off) { return do_seek(h, whence, off); };
        tell = [](HIOFILE h, uint32_t* p) -> int32_t {
            *p = static_cast<uint32_t>(static_cast<CustomStream*>(h)->pos);
            return 0;
        };
        info = [](HIOFILE h, uint32_t query, void* buf) -> int32_t {
            auto* s = static_cast<CustomStream*>(h);
            switch (query) {
                case IOINFO_HAS_64BIT: return s->has_64bit ? 0 : -1;
                case IOINFO_IS_STORAGE: return s->storage ? 0 : -1;
                case IOINFO_CLASS_ID:
                    if (!s->storage || !s->class_id_readable) return -1;
                    std::memcpy(buf, s->class_id, 16);
                    return 0;
                case IOINFO_NAME_FORM:
                    *static_cast<uint32_t*>(buf) = s->wide_name.empty() ? 2 : 4;
                    return 0;
                case IOINFO_NAME:
                    if (!s->wide_name.empty()) {
                        std::memcpy(buf, s->wide_name.data(), (s->wide_name.size() + 1) * 2);
                        return 0;
                    }
                    if (s->name.empty()) return -1;
                    std::memcpy(buf, s->name.c_str(), s->name.size() + 1);
                    return 0;
                default: return -1;
            }
        };
        open = [](HIOFILE* out, uint32_t kind, void* record, uint32_t mode) -> int32_t {
            // Views arrive with the stream in *out and no record; every
            // other record starts with the parent.
            const bool view = kind == IOOPEN_ZIP_VIEW || kind == IOOPEN_CAB_VIEW;
            HIOFILE self = view ? *out : record ? *static_cast<HIOFILE*>(record) : nullptr;
            auto* s = static_cast<CustomStream*>(self);
            if (!s) return -1;
            ++s->opens;
            const bool child = kind == IOOPEN_CHILD_STREAM || kind == IOOPEN_CHILD_STORAGE;
            if (!child) return s->delegate_views ? IOOpenDefault(out, kind, record, mode) : -1;
            if (kind != IOOPEN_CHILD_STREAM) return -1;
            auto* rec = static_cast<IOOPENREC*>(record);
            if (s->null_children) {
                *out = nullptr;
                return 0;
            }
            for (const auto& c : s->children)
                if (c == rec->name) {
                    *out = new CustomStream();
                    (*out)->close = [](HIOFILE h) {
                        delete static_cast<CustomStream*>(h);
                        return 0;
                    };
                    return 0;
                }
            return -1;
        };
        seek64 = [](HIOFILE h, uint16_t whence, int64_t off) { return do_seek(h, whence, off); };
        tell64 = [](HIOFILE h, int64_t* p) -> int32_t {
            *p = static_cast<CustomStream*>(h)->pos;
            return 0;
        };
    }

    HIOFILE handle() { return this; }

private:
    static int32_t do_seek(HIOFILE h, uint16_t whence, int64_t off) {
        auto* s = static_cast<CustomStream*>(h);
        ++s->seeks;
        int64_t base = whence == 0 ? 0 : whence == 1 ? s->pos : static_cast<int64_t>(s->data.size());
        if (base + off < 0) return -1;
        s->pos = base + off;
        return 0;
    }
};

}  // namespace magpie::test
