// How a result is written: the text line, the JSON object of a --json line,
// the explanation, the catalogue entry. The command, the HTTP service, the
// reports and the Python package all render through these, so one input gives
// the same fields everywhere.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "magpie/magpie.hpp"
#include "magpie/members.hpp"

namespace magpie::render {

using Json = nlohmann::ordered_json;

// A path or name escaped for a line-per-input text listing.
std::string printable(const std::string& s);
// One JSON line's text (no newline); invalid UTF-8 is replaced.
std::string dump(const Json& j);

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
