// What the package verifiers share: owners for members, reading passes,
// packages and parts, and the small wide-string tests they make.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/stream.h"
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

// One reading pass of the XML reader; UTXMLDeInit runs exactly when
// UTXMLInit succeeded.
class XmlPass {
public:
    explicit XmlPass(HIOFILE document) : open_(document && UTXMLInit(&state_, document) == 0) {}
    ~XmlPass() {
        if (open_) UTXMLDeInit(&state_);
    }
    XmlPass(const XmlPass&) = delete;
    XmlPass& operator=(const XmlPass&) = delete;
    explicit operator bool() const { return open_; }
    UTXMLSTATE* state() { return &state_; }

    // Registers map for each of the namespace URIs; false at the first refusal.
    template <size_t N>
    bool add_maps(const char* const (&uris)[N], uint32_t ns_id, const UTXMLTAGMAP* map, uint16_t count) {
        for (const char* uri : uris)
            if (UTXMLAddTagMap(&state_, uri, ns_id, 0, map, count) != 0) return false;
        return true;
    }

    int16_t next(UTXMLTAGINFO& tag) {
        uint64_t reserved = 0;
        return UTXMLReadNextTag(&state_, &tag, &reserved);
    }

    // The current element's attribute, or null; length counts the terminator.
    const uint16_t* attribute(const char* name, uint32_t* length = nullptr) {
        const uint16_t* value = nullptr;
        uint32_t n = 0;
        if (UTXMLGetAttribute(&state_, 0, name, &value, &n) != 0 || !value) return nullptr;
        if (length) *length = n;
        return value;
    }

private:
    UTXMLSTATE state_{};
    bool open_;
};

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
