// Walks that take one input apart through one reader the way the fuzz
// targets do, shared by the targets (fuzz/targets) and by the tests that
// replay saved fuzz findings and hostile inputs. A walk reads everything the
// reader offers and checks the reader's contracts on the way (reads never
// deliver more than asked, members stay within their bounds, lookups answer
// valid entries, a handle is left where the contract says); each broken
// contract is a fault. Memory errors are the sanitizers' to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace magpie::hardening {

struct Walk {
    bool opened = false;           // the reader accepted the input
    uint64_t bytes_read = 0;       // over all streams, members, parts
    uint64_t largest_read = 0;     // the most bytes one stream or member delivered
    uint64_t items = 0;            // entries, members or tags visited
    uint16_t type_id = 0;          // the answer of an identification walk
    std::vector<std::string> faults;
};

// The whole identification. Byte 0: bits 0-2 the extension's length (0-4;
// 5-7: no name), bit 3 lets the text fallback run, bits 4-5 choose the probe
// window (the default, 1, 4 or 64 KiB), bits 6-7 the stream (0: IOOpen over
// memory, so a compound file is a storage; a caller's own plain stream whose
// reads deliver 1: at most 7 bytes, 2: one byte, 3: fail after half the
// content); the extension follows, then the content.
Walk walk_identification(const uint8_t* data, size_t size);
// The compound-file reader, then the storage handles over the same bytes.
Walk walk_compound_file(const uint8_t* data, size_t size);
// The ZIP view, then the package library over it.
Walk walk_zip(const uint8_t* data, size_t size);
// The cabinet view.
Walk walk_cabinet(const uint8_t* data, size_t size);
// The XML reader; byte 0: bit 0 asks for an element sequence, bits 1-2 give
// the document a stream with short or failing reads (as bits 6-7 do for the
// identification); the document follows.
Walk walk_xml(const uint8_t* data, size_t size);
// The XML reader twice, once with its scanner and once with the full parser
// alone: every answer of the two passes must be the same (tags, attributes,
// text, statuses). Byte 0 as for walk_xml, and bit 3 reads the text of
// every opening tag (else of every third); `trace` receives the scanner
// pass's answers when given.
Walk walk_xml_paths(const uint8_t* data, size_t size);
std::string xml_trace(const std::string& document, unsigned mode, bool scanner);

inline Walk walk(Walk (*walker)(const uint8_t*, size_t), const std::string& bytes) {
    return walker(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace magpie::hardening
