// How a result is written: the text line, the JSON object of a --json line,
// the explanation, the catalogue entry. The command, the HTTP service, the
// reports and the Python package all render through these, so one input gives
// the same fields everywhere.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "file_facts.h"
#include "magpie/magpie.hpp"

namespace magpie::render {

using Json = nlohmann::ordered_json;

// A path or name escaped for a line-per-input text listing.
std::string printable(const std::string& s);
// One JSON line's text (no newline); invalid UTF-8 is replaced.
std::string dump(const Json& j);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool valid_utf8(std::string_view s);
// s with each byte that is not part of a well-formed sequence replaced by
// U+FFFD, as JSON lines write it.
std::string replace_invalid_utf8(std::string_view s);
// Standard base64 (RFC 4648, padded): the lossless form of a path whose
// bytes are not UTF-8.
std::string base64(std::string_view bytes);

std::string_view mime_or_default(const Identification& id);
std::string display_name(const Identification& id);
// The name as the text form prints it, with ", damaged" where that applies.
std::string text_answer(const Identification& id);

// The object of one --json line: path (when given), id, name, mime, status,
// family, container, and explain when why is given.
Json result_json(const std::optional<std::string>& path, const Identification& id,
                 const Explanation* why = nullptr);
// The line for an input that could not be read.
Json error_json(const std::optional<std::string>& path, const std::string& error);
Json explain_json(const Explanation& why);
// The explanation as the indented lines the text form prints after a result.
std::string explanation_text(const Explanation& why);
// A catalogue entry as --list --json writes it.
Json type_json(const TypeInfo& t);

// Seconds since the epoch as ISO 8601 in UTC: "2026-12-24T22:30:13Z".
std::string iso8601_utc(int64_t seconds);
// Appends size, mtime and the digests (each under its algorithm's name) to
// a result's object, and hash_error when the digests could not be taken.
void add_file_facts(Json& j, const cli::FileFacts& facts);

// What produced a result: the library version, the signature table (records,
// bytes, fingerprint) and the catalogue size, as --version --json writes it
// and as a report names its producer.
Json version_json();
// The same as the line --version prints.
std::string version_text();

}  // namespace magpie::render
