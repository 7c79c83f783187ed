// Fixtures of the storage verifier tests: storages built in memory, the
// verifiers run over them, and the property and transform streams that
// several families read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/probe.h"
#include "host/stream.h"
#include "support/cfb_writer.h"
#include "support/streams.h"

namespace magpie::test {

// Runs verify(probe) over the file opened as IOOpen opens it (a storage when
// the content is a sound compound file).
template <typename Verify>
auto run_verifier_on(const std::string& file, Verify&& verify) {
    magpie::detail::OwnedHandle h(open_memory(file));
    magpie::detail::ProbeGuard probe(h.get());
    return verify(probe.get());
}

inline std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
inline std::string utf16(const std::string& s) {
    std::string out;
    for (char c : s) out += le16(static_cast<unsigned char>(c));
    return out;
}

// A summary-information property set stream with one section holding the
// given properties (identifier, value bytes).
inline std::string property_set(const std::vector<std::pair<uint32_t, std::string>>& properties) {
    std::string values;
    std::string pairs;
    const uint32_t table = 8 + 8 * static_cast<uint32_t>(properties.size());
    for (const auto& [id, value] : properties) {
        pairs += le32(id) + le32(table + static_cast<uint32_t>(values.size()));
        values += value;
    }
    std::string section = le32(table + static_cast<uint32_t>(values.size())) +
                          le32(static_cast<uint32_t>(properties.size())) + pairs + values;
    std::string head = le16(0xFFFE) + le16(0) + le32(0x00020006) + std::string(16, '\0') + le32(1);
    head += std::string(16, '\x11');  // the section's format identifier
    head += le32(48);
    return head + section;
}

// The application-name property (18) as an 8-bit string value.
inline std::pair<uint32_t, std::string> application_name(const std::string& name) {
    return {18, le32(0x1E) + le32(static_cast<uint32_t>(name.size() + 1)) + name + std::string(1, '\0')};
}

inline const char* const kRightsTransform = "{C73DFACD-061F-43B0-8B64-0C620D2A8B50}";

// The "\x06Primary" stream of a rights-management transform: 8 bytes of
// header, then the identifier with its byte count.
inline std::string transform_primary(const std::string& id = kRightsTransform, uint32_t bytes = 76) {
    return le32(0x58) + le32(1) + le32(bytes) + utf16(id) + std::string(16, '\0');
}

// Adds the data-space definition of a rights-managed package.
inline CfbWriter& add_rights_management(CfbWriter& w, const std::string& primary = transform_primary(),
                                        const char* transform = "DRMEncryptedTransform") {
    return w.stream(std::string("\x06" "DataSpaces/TransformInfo/") + transform + "/\x06" "Primary", primary);
}

// An "EncryptionInfo" stream of the given version.
inline std::string encryption_info(uint16_t major, uint16_t minor) {
    return le16(major) + le16(minor) + le32(0x40) + std::string(32, '\0');
}

}  // namespace magpie::test
