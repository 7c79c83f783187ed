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
#include "magpie/members.hpp"

namespace magpie::render {

using Json = nlohmann::ordered_json;

// A path or name escaped for a line-per-input text listing: a backslash,
// C0 and C1 controls, DEL and bytes that are not UTF-8 become octal escapes
// (\\ for the backslash), so every name is one line, tells apart from any
// other, and cannot drive the terminal.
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

// The MIME type: inode/x-empty for an empty input, application/octet-stream
// where the catalogue has none.
std::string_view mime_or_default(const Identification& id);
std::string display_name(const Identification& id);
// The name as the text form prints it, with ", damaged" where that applies.
std::string text_answer(const Identification& id);

// The answer's place in a text line for an input that could not be read.
std::string text_error(const std::string& error);

// The object of one --json line: path (when given), id, name, mime, status,
// family, container, and explain when why is given. A path that is not
// UTF-8 is written readably (each bad byte as U+FFFD) in "path", and
// losslessly, its raw bytes in base64, in "path_b64".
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

// Between a member's parents and its name in the text form. A path on the
// command line names a file, and a file has no entries under it, so
// "bundle.zip//report.docx" never names anything on disk: fed back through
// --files-from, a member's path is refused ("Not a directory"), never taken
// for another file.
inline constexpr std::string_view kMemberSeparator = "//";
// A member's text-form path: its parents and its name, each escaped as
// printable() escapes paths (and the second slash of a "//" inside one
// written \057), joined by kMemberSeparator (a rest record ends in the
// separator).
std::string member_path(const MemberRecord& record);
// The answer the text form prints for a member: text_answer, then the
// member's status in brackets unless it is "ok".
std::string member_text_answer(const Member& member);
// The object of a member's --json line: parent (the chain of paths), member
// (its name inside its parent), depth, size, then the fields of
// result_json, and member_status unless "ok" (rest: true for a rest record,
// whose member is null and which has no identification).
Json member_json(const Member& member);

}  // namespace magpie::render
