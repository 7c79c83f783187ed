// A reading pass of the XML pull reader owned for a scope: UTXMLDeInit runs
// on every path once UTXMLInit has succeeded.
#pragma once

#include <cstdint>
#include <string>

#include "magpie/host.h"

namespace magpie::detail {

// Passes with option 1 settle streams that can hold no element without
// building a parser. Tests turn that off (false) to compare the answers
// with the parser's own; it is on by default.
void set_xml_settles_unparsable_heads(bool enabled);

// Documents of the common shape are read by a scanner that builds no tree,
// and the rest by the full parser; tests turn the scanner off (false) to
// compare the two. It is on by default.
void set_xml_scanner_enabled(bool enabled);

// Loads and initialises the XML library once per process, unless that is
// done. It must happen before any thread uses the library, ours or another
// library's: its first use initialises shared locks without guarding
// against a second thread doing the same, and a scan on many threads could
// then wait on a lock that nobody holds. The reader's first call into it
// does this by itself (host/deferred_libraries.cpp); the archive library,
// which reads some formats with it, calls this as it is loaded.
void init_xml_library();

// Appends the current tag's attribute of that local name to out, as
// UTXMLGetAttribute hands it out but without a copy held by the pass; false
// (out unchanged) when the tag has none or the pass cannot tell.
bool append_xml_attribute(UTXMLSTATE* state, const char* local_name, std::u16string& out);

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

    int16_t set_option(uint32_t option, uint32_t value) { return UTXMLSetOption(&state_, option, value); }
    template <size_t N>
    bool add_map(const char* namespace_uri, uint32_t ns_id, const UTXMLTAGMAP (&map)[N]) {
        return UTXMLAddTagMap(&state_, namespace_uri, ns_id, 0, map, static_cast<uint16_t>(N)) == 0;
    }
    // Registers map for each of the namespace URIs; false at the first refusal.
    template <size_t N>
    bool add_maps(const char* const (&uris)[N], uint32_t ns_id, const UTXMLTAGMAP* map, uint16_t count) {
        for (const char* uri : uris)
            if (UTXMLAddTagMap(&state_, uri, ns_id, 0, map, count) != 0) return false;
        return true;
    }
    int16_t next(UTXMLTAGINFO* tag) { return UTXMLReadNextTag(&state_, tag, nullptr); }
    int16_t next(UTXMLTAGINFO& tag) { return next(&tag); }
    // The current tag's attribute: its UTF-16 value and length (counting the
    // terminator), or false when the tag has none of that name.
    bool attribute(const char* local_name, const uint16_t** value, uint32_t* length = nullptr) {
        uint32_t unused = 0;
        return UTXMLGetAttribute(&state_, 0, local_name, value, length ? length : &unused) == 0;
    }
    // The same value, or null; length counts the terminator.
    const uint16_t* attribute(const char* local_name, uint32_t* length = nullptr) {
        const uint16_t* value = nullptr;
        uint32_t n = 0;
        if (UTXMLGetAttribute(&state_, 0, local_name, &value, &n) != 0 || !value) return nullptr;
        if (length) *length = n;
        return value;
    }
    bool has_attribute(const char* local_name) {
        const uint16_t* value = nullptr;
        return attribute(local_name, &value);
    }

private:
    UTXMLSTATE state_{};
    bool open_;
};

}  // namespace magpie::detail
