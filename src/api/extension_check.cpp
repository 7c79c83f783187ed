// Whether a name's extension is one its identified type is known by.
#include "api/extension_check.h"

#include <cctype>
#include <string>

#include "magpie/magpie.hpp"

namespace magpie {
namespace {

// The text after the last dot of the last path component. A leading dot
// marks a hidden file rather than an extension (".profile"), and a trailing
// dot leaves nothing to judge. Both separators count, so a name sent from a
// Windows machine ("C:\scans\a.b\page") is read as its sender meant it.
std::string_view extension_of(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
    return base.substr(dot + 1);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The catalogue lists extensions comma-separated, lower case, without dots.
bool listed(std::string_view extensions, std::string_view ext) {
    while (!extensions.empty()) {
        const size_t comma = extensions.find(',');
        if (same_ignoring_case(extensions.substr(0, comma), ext)) return true;
        if (comma == std::string_view::npos) break;
        extensions.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int8_t extension_mismatch(uint16_t id, std::string_view name) {
    const std::string_view ext = extension_of(name);
    if (ext.empty()) return -1;
    const TypeInfo t = type_info(id);
    if (t.extensions.empty()) return -1;
    return listed(t.extensions, ext) ? 0 : 1;
}

namespace detail {

int8_t handle_extension_mismatch(uint16_t id, HIOFILE handle) {
    uint32_t form = 2;
    handle->info(handle, IOINFO_NAME_FORM, &form);
    std::string name;
    if (form == 4) {
        uint16_t wide[260] = {};
        if (handle->info(handle, IOINFO_NAME, wide) != 0) return -1;
        // Extensions are ASCII; any other unit only has to stay other.
        for (int i = 0; i < 259 && wide[i]; ++i) name += wide[i] < 0x80 ? static_cast<char>(wide[i]) : '\x7f';
    } else {
        char narrow[261] = {};
        if (handle->info(handle, IOINFO_NAME, narrow) != 0) return -1;
        name = narrow;
    }
    return extension_mismatch(id, name);
}

}  // namespace detail
}  // namespace magpie
