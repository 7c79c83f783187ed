// Test helpers: identify bytes held in memory, optionally under a file name.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::test {

// Bytes from a string literal that may contain NULs: bytes("GIF89a\0\0"s).
inline std::string bytes(std::string_view s) { return std::string(s); }

// A test-case description turned into a name gtest accepts.
inline std::string case_name(std::string_view what) {
    std::string name;
    for (char ch : what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// Opens a memory stream over data (which must outlive the handle).
inline HIOFILE open_memory(const std::string& data, const char* name = nullptr) {
    IOMEMSPEC spec{data.data(), data.size(), name};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0) return nullptr;
    return h;
}

// Identifies data through the whole driver (FIIdHandle) with the given flags
// (by default the text fallback is not given its second turn).
inline uint16_t identify(const std::string& data, const char* name = nullptr,
                         uint32_t flags = FIFLAG_DECIDE_TEXT) {
    HIOFILE h = open_memory(data, name);
    if (!h) return 0;
    uint16_t result = 0;
    FIIdHandle(h, flags, &result);
    h->close(h);
    return result;
}

// A file in the test's temporary directory holding data; removed on
// destruction.
class TempFile {
public:
    explicit TempFile(const std::string& data, const std::string& name = "magpie-test.bin");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets the probe window (option 112, in KiB) for the test's scope; the
// default of 2 KiB comes back at its end.
class WindowKilobytes {
public:
    explicit WindowKilobytes(uint32_t kb) { set(kb); }
    ~WindowKilobytes() { set(2); }
    WindowKilobytes(const WindowKilobytes&) = delete;
    WindowKilobytes& operator=(const WindowKilobytes&) = delete;

private:
    static void set(uint32_t kb) { UTSetOption(UTGetGlobalOptionSet(), UTOPT_PROBE_WINDOW_KB, &kb, 4); }
};

}  // namespace magpie::test
