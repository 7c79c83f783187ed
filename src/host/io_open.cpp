// IOOpen and the open operation of plain streams.
#include <cstring>

#include "host/cab_view.h"
#include "host/derived_stream.h"
#include "host/file_stream.h"
#include "host/storage_stream.h"
#include "host/stream.h"
#include "host/zip_view.h"
#include "magpie/host.h"

namespace magpie::detail {

int32_t plain_stream_open(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    (void)mode;
    if (!out) return IOERR_BADPARAM;
    switch (kind) {
        case IOOPEN_DERIVED: {
            // Record: the parent, then the 64-bit start and size of the range.
            if (!record) return IOERR_BADPARAM;
            struct DerivedRecord {
                HIOFILE parent;
                int64_t start;
                int64_t size;
            };
            DerivedRecord rec;
            std::memcpy(&rec, record, sizeof rec);
            return open_range_stream(rec.parent, rec.start, rec.size, out);
        }
        case IOOPEN_DERIVED_SUB:
            return open_decoded_view(record, out);
        case IOOPEN_CHILD_STREAM:
        case IOOPEN_CHILD_STORAGE:
            *out = nullptr;
            return IOERR_NOFILE;  // a plain stream has no children
        // (archive views: kind 39 opens a ZIP view, kind 41 a cabinet view,
        // over the stream that *out holds on entry)
        case IOOPEN_ZIP_VIEW:
            return open_zip_view(*out, out);
        case IOOPEN_CAB_VIEW:
            return open_cab_view(*out, out);
        default:
            return IOERR_UNSUPPORTED;
    }
}

}  // namespace magpie::detail

extern "C" {

int32_t IOOpen(HIOFILE* out, uint32_t specType, const void* spec, uint32_t mode) {
    (void)mode;
    if (!out) return IOERR_BADPARAM;
    *out = nullptr;
    if (!spec) return IOERR_BADPARAM;
    switch (specType) {
        case IOTYPE_PATH: {
            const int32_t status = magpie::detail::open_file_stream(static_cast<const char*>(spec), out);
            if (status != 0) return status;
            break;
        }
        case IOTYPE_MEMORY: {
            const auto* m = static_cast<const IOMEMSPEC*>(spec);
            const int32_t status = magpie::detail::open_memory_stream(m->data, m->size, m->name, out);
            if (status != 0) return status;
            break;
        }
        default:
            return IOERR_BADPARAM;
    }
    // (a stream whose content is a sound compound file becomes a storage here)
    magpie::detail::open_as_storage(out);
    return 0;
}

int32_t IOOpenDefault(HIOFILE* out, uint32_t kind, void* record, uint32_t mode) {
    return magpie::detail::plain_stream_open(out, kind, record, mode);
}

int32_t IOOpenZipView(HIOFILE stream, HIOFILE* view) {
    if (!stream || !view) return IOERR_BADPARAM;
    *view = nullptr;
    return magpie::detail::open_zip_view(stream, view);
}

int32_t IOOpenCabView(HIOFILE stream, HIOFILE* view) {
    if (!stream || !view) return IOERR_BADPARAM;
    *view = nullptr;
    return magpie::detail::open_cab_view(stream, view);
}

int32_t IOSetInfo(HIOFILE handle, uint32_t item, uint32_t kind, void* value) {
    if (magpie::detail::is_zip_view(handle)) return magpie::detail::zip_view_set_info(handle, item, kind, value);
    return 0;
}

}  // extern "C"
