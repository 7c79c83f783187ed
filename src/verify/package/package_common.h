// What the package verifiers share: owners for members, packages and
// parts (reading passes come from host/xml_pass.h), and the small
// wide-string tests they make.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/stream.h"
#include "host/xml_pass.h"
#include "magpie/host.h"

namespace magpie::detail {

// The result of UTXMLReadNextTag that most walks take as a tag read.
inline bool tag_read(int16_t r) { return r == 0 || r == 101; }

inline bool opening(const UTXMLTAGINFO& tag) { return (tag.flags & UTXML_CLOSING_TAG) == 0; }

// A member of an archive view, opened by path and closed with the owner.
class Member {
public:
    Member(HIOFILE view, const char* path) { open_child(view, IOOPEN_ZIP_MEMBER, path, handle_); }
    explicit operator bool() const { return static_cast<bool>(handle_); }
    HIOFILE get() const { return handle_.get(); }

private:
    OwnedHandle handle_;
};

// True when the member opens (it is closed again at once).
inline bool member_exists(HIOFILE view, const char* path) { return static_cast<bool>(Member(view, path)); }

// The package library's package and part handles.
class Package {
public:
    explicit Package(HIOFILE archive) : open_(PKGInitEx(archive, &handle_) == 0) {}
    ~Package() {
        if (open_) PKGDeinit(handle_);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    explicit operator bool() const { return open_; }
    PKGHANDLE get() const { return handle_; }

private:
    PKGHANDLE handle_ = nullptr;
    bool open_;
};

class Part {
public:
    Part() = default;
    ~Part() { PKGCloseFile(part_); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    PKGPART* out() { return &part_; }
    HIOFILE stream() const { return part_ ? PKGGetHIOFILE(part_) : nullptr; }

private:
    PKGPART part_ = nullptr;
};

// True when wide begins with narrow (the whole of narrow).
inline bool starts_with(const uint16_t* wide, const char* narrow) {
    return wide && UTwsstrncmp(wide, narrow, static_cast<uint32_t>(std::strlen(narrow))) == 0;
}

}  // namespace magpie::detail
