// magpie — C++ interface.
//
// Identify a file, a buffer or an open stream, and look up what a type ID
// means. Every function is safe to call from several threads at once (each
// call keeps its state to itself); none throws.
//
//     #include <magpie/magpie.hpp>
//
//     magpie::Identification r = magpie::identify_path("report.pdf");
//     if (r.ok()) std::printf("%s (%s)\n", r.name().data(), r.mime().data());
//
//     std::vector<unsigned char> bytes = ...;
//     auto b = magpie::identify_buffer(bytes.data(), bytes.size(), "upload.docx");
#ifndef MAGPIE_MAGPIE_HPP
#define MAGPIE_MAGPIE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "magpie/fi.h"

struct stat;

namespace magpie {

inline constexpr uint16_t kUnidentified = 1999;

// What a type ID stands for. Views point into the library's constant
// catalogue and stay valid for the life of the process.
struct TypeInfo {
    uint16_t id = 0;
    std::string_view name;       // display name
    std::string_view mime;       // MIME type; empty when none is customary
    std::string_view family;     // super-type shared by variants ("pdf", "docx", ...)
    std::string_view container;  // "compound", "zip", "xml", "text", "cabinet" or "none"
    std::string_view extensions; // comma-separated, lower case
};

// The catalogue entry for id; a TypeInfo with an empty name when unknown.
MAGPIE_API TypeInfo type_info(uint16_t id);
// Every catalogue entry, in increasing ID order.
MAGPIE_API std::vector<TypeInfo> all_types();

struct IdentifyOptions {
    // Let the statistical text classifier decide when no signature matches.
    bool text_fallback = true;
};

enum class Outcome {
    kIdentified,  // id holds the answer (1999 when nothing matched)
    kEmpty,       // the input holds no bytes (id is 1999)
    kUnreadable,  // the input could not be opened or read; see error
};

struct Identification {
    uint16_t id = kUnidentified;
    Outcome outcome = Outcome::kIdentified;
    std::string error;  // why the input could not be read (kUnreadable)
    // The answer came from a structure that failed its checks partway or was
    // recovered (a ZIP package read from its local headers, a PDF with a
    // broken header line, a compound file with a mangled class).
    bool damaged = false;
    // Whether the name's extension is among those of the answer's type:
    // -1 when it cannot be judged (no name, no extension, or a type that
    // lists none), 0 when it is, 1 when it is not.
    int8_t extension_mismatch = -1;

    bool ok() const { return outcome != Outcome::kUnreadable; }
    // The status FIIdFile reports for the same input: 0, 10 (empty) or 0xFFFF.
    MAGPIE_API uint16_t status() const;
    TypeInfo type() const { return type_info(id); }
    std::string_view name() const { return type().name; }
    std::string_view mime() const { return type().mime; }
};

// Whether name's extension is among those of the type id (compared without
// regard to case): -1 when it cannot be judged (no extension in the last
// path component, or a type that lists none), 0 when it is, 1 when it is
// not. identify_path and identify_buffer fill Identification's field with it,
// and identify_handle from the name the stream answers, when it has one.
MAGPIE_API int8_t extension_mismatch(uint16_t id, std::string_view name);

// Identifies the file at path. Directories and unreadable paths give
// kUnreadable with the reason.
MAGPIE_API Identification identify_path(const std::string& path, const IdentifyOptions& options = {});
// Identifies bytes in memory; name (may be empty) is the file name they came
// under, whose extension takes part in a few tests.
MAGPIE_API Identification identify_buffer(const void* data, std::size_t size, std::string_view name = {},
                               const IdentifyOptions& options = {});
// Identifies an open stream; the caller keeps it, and finds it at offset 0
// afterwards.
MAGPIE_API Identification identify_handle(HIOFILE handle, const IdentifyOptions& options = {});

// Why the answer is what it is: the signature record that decided, and the
// verifier that confirmed or refined it.
struct Explanation {
    int record = -1;               // number of the deciding record, or -1
    std::string record_source;     // its tests in the table's notation
    uint16_t candidate = 0;        // the candidate it handed to a verifier, or 0
    std::string verifier;          // that verifier's name
    uint16_t walk_result = 0;      // the answer before any rights-management remap
    bool text_fallback = false;    // decided by the driver's text-fallback turn
    bool storage = false;          // the input is a structured storage
    bool rights_managed = false;   // the storage carries rights-managed content
    std::string extension;         // the extension the records saw
};

MAGPIE_API Identification identify_path_explained(const std::string& path, Explanation& why,
                                       const IdentifyOptions& options = {});
MAGPIE_API Identification identify_buffer_explained(const void* data, std::size_t size, std::string_view name,
                                         Explanation& why, const IdentifyOptions& options = {});
MAGPIE_API Identification identify_handle_explained(HIOFILE handle, Explanation& why,
                                                    const IdentifyOptions& options = {});

// --- Open descriptors -------------------------------------------------------
//
// Identifies what an open descriptor delivers: a regular file (read in place
// from its current offset), or a pipe, FIFO, terminal, socket or device, read
// once and in order as far as identification needs. Of such a stream the
// first memory_bytes are kept in memory and the rest in a private temporary
// file (in $TMPDIR, else /tmp), unlinked at once, so a look at the end of a
// long stream costs disk, not memory. The descriptor stays the caller's and
// open. A read that fails, or a temporary file that cannot be written, gives
// kUnreadable with the reason.
struct DescriptorOptions {
    std::string_view name;          // the name the data came under (its extension takes part); may be empty
    std::uint64_t max_bytes = 0;    // of a stream, read at most this much (the rest counts as absent); 0: no bound
    int read_timeout_ms = -1;       // a stream's read that waits longer for data ends the data; -1 waits
    std::uint32_t memory_bytes = 1u << 20;  // of a stream, bytes kept in memory before the temporary file
    // The descriptor's fstat, when the caller took it right after opening
    // the descriptor itself: not taken again, and a file is read from
    // offset 0 (a scan spares two system calls per file). Null: both are
    // taken from the descriptor.
    const struct ::stat* opened_status = nullptr;
    // Of a stream, sees every byte identification takes in, once and in
    // order, as it arrives (a digest taken on the way); afterwards the
    // descriptor stands just past those bytes, so reading on from there
    // completes the stream. One that throws makes the input unreadable.
    std::function<void(const void* bytes, std::size_t count)> observe = nullptr;
};

MAGPIE_API Identification identify_descriptor(int fd, const DescriptorOptions& descriptor = {},
                                              const IdentifyOptions& options = {});
MAGPIE_API Identification identify_descriptor_explained(int fd, Explanation& why,
                                                        const DescriptorOptions& descriptor = {},
                                                        const IdentifyOptions& options = {});

// The library's version, "MAJOR.MINOR.PATCH".
MAGPIE_API const char* version();

// The signature table the library was built with, so a result can say what
// produced it: its record count, its size in bytes, and a 64-bit fingerprint
// of the compiled table in hexadecimal.
struct SignatureTableInfo {
    unsigned records = 0;
    std::size_t bytes = 0;
    std::string hash;
};
MAGPIE_API SignatureTableInfo signature_table_info();

}  // namespace magpie

#endif  // MAGPIE_MAGPIE_HPP
