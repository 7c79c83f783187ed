/*
 * Turns identification results, archive members, file facts and version data into the text and
 * JSON that the callers print. One UTF-8 decoder, utf8_sequence, sits under the escaping,
 * validation and replacement of names, so they agree on which bytes are well formed. result_json
 * builds the object for an identified input, and member_json adds a member's own fields in front
 * of the same object. Json keeps insertion order, so the order of the assignments is the order of
 * the fields in the output. The functions keep no state between calls.
 */
#include "render.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace magpie::render {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    // Goes through unsigned char because a plain char may be signed, and a byte such as 0xE2 would
    // then fail every range test below. The caller must pass i < s.size().
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // The lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
    // A continuation byte, 80 to BF, cannot lead either, so both fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads of the later bytes: a sequence cut off by the end of the string
    // counts as malformed.
    if (i + len > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return len;
}

// Three digits with leading zeros keep the escape at a fixed width, so a digit that follows in the
// name is not read as part of it: a newline before "7" gives \0127.
void octal(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
}

void add_path(Json& j, const std::optional<std::string>& path) {
    if (!path) return;
    // The raw bytes go in unchanged, even when malformed; dump makes them readable when the object
    // is written. The base64 copy is added only when that replacement would lose something.
    j["path"] = *path;
    if (!valid_utf8(*path)) j["path_b64"] = base64(*path);
}

}  // namespace

std::string printable(const std::string& s) {
    // Nearly every path is plain printable ASCII, which stands as it is; a
    // scan renders one per file.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) return s;
    // Walks whole sequences, not bytes, so valid non-ASCII text is copied as it stands. A
    // malformed byte has n == 0 and advances by one, which guarantees progress and lets decoding
    // resume at the next byte. For example, C2 85 is well formed but a control, and becomes
    // \302\205.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8_sequence(s, i);
        // U+0080 to U+009F are the C1 controls, encoded C2 80 to C2 9F.
        const bool control = c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
        if (c == '\\') {
            out += "\\\\";
        } else if (n == 0 || control) {
            for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) octal(out, static_cast<unsigned char>(s[i + k]));
        } else {
            out.append(s, i, n);
        }
        i += std::max<size_t>(n, 1);
    }
    return out;
}

// An indent of -1 keeps the object on one line, and false leaves non-ASCII text unescaped. The
// replace handler matters because the library's default one throws on invalid UTF-8, which a path
// may hold.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }


bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        // Only one byte is skipped, so a cut-off E2 82 at the end yields two replacement
        // characters, one for each byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Packs three bytes at a time into 24 bits and emits four 6-bit digits, with = for those that have
// no input byte. The single byte "M" is 0x4D, so v is 0x4D0000, the first two digits are 19 and
// 16, and the result is "TQ==".
std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string_view mime_or_default(const Identification& id) {
    // The outcome is tested before the catalogue's answer, so an empty input gets this type
    // whatever mime() holds.
    if (id.outcome == Outcome::kEmpty) return "inode/x-empty";
    std::string_view m = id.mime();
    return m.empty() ? std::string_view("application/octet-stream") : m;
}

std::string display_name(const Identification& id) {
    if (id.outcome == Outcome::kEmpty) return "empty";
    std::string_view n = id.name();
    // A type with no catalogue name still gets a distinct label from its number: id 1234 gives
    // "type 1234".
    return n.empty() ? "type " + std::to_string(id.id) : std::string(n);
}

std::string text_answer(const Identification& id) {
    std::string s = display_name(id);
    if (id.damaged) s += ", damaged";
    return s;
}

std::string text_error(const std::string& error) { return "cannot read: " + error; }

Json result_json(const std::optional<std::string>& path, const Identification& id, const Explanation* why) {
    const TypeInfo t = id.type();
    Json j = Json::object();
    add_path(j, path);
    j["id"] = id.id;
    j["name"] = display_name(id);
    j["mime"] = std::string(mime_or_default(id));
    j["status"] = id.status();
    j["family"] = std::string(t.family);
    j["container"] = std::string(t.container);
    if (id.damaged) j["damaged"] = true;
    // The field has three states: a negative value leaves the key out, 0 writes false and 1 writes
    // true. A reader can thus tell "no mismatch" from "no verdict".
    if (id.extension_mismatch >= 0) j["extension_mismatch"] = id.extension_mismatch == 1;
    if (why) j["explain"] = explain_json(*why);
    return j;
}

// The object carries neither id nor status, which is how Aggregator::add tells an error line from
// a result.
Json error_json(const std::optional<std::string>& path, const std::string& error) {
    Json j = Json::object();
    add_path(j, path);
    j["error"] = error;
    return j;
}

Json explain_json(const Explanation& why) {
    Json e = {{"record", why.record}, {"walk_result", why.walk_result}, {"text_fallback", why.text_fallback},
              {"storage", why.storage}, {"rights_managed", why.rights_managed}, {"extension", why.extension}};
    if (why.record >= 0) e["tests"] = why.record_source;
    // A missing verifier key means there was no candidate, while a null one means the candidate
    // had no verifier.
    if (why.candidate) {
        e["candidate"] = why.candidate;
        e["verifier"] = why.verifier.empty() ? Json(nullptr) : Json(why.verifier);
    }
    return e;
}

std::string explanation_text(const Explanation& why) {
    std::string out;
    char buf[256];
    // The first branch that fits explains the answer, so the text fallback is mentioned only when
    // no record matched. The storage and rights lines are independent of it and may follow in
    // either case.
    if (why.record >= 0) {
        out += "  record " + std::to_string(why.record) + ": " + why.record_source + "\n";
        if (why.candidate) {
            std::snprintf(buf, sizeof buf, "  verifier %s for candidate %u answered %u\n",
                          why.verifier.empty() ? "(none built)" : why.verifier.c_str(), why.candidate, why.walk_result);
            out += buf;
        }
    } else if (why.text_fallback) {
        std::snprintf(buf, sizeof buf, "  no record matched; the text fallback answered %u\n", why.walk_result);
        out += buf;
    } else {
        out += "  no record matched\n";
    }
    if (why.storage)
        out += std::string("  structured storage") + (why.rights_managed ? " with rights-managed content" : "") + "\n";
    if (why.rights_managed && why.walk_result) {
        std::snprintf(buf, sizeof buf, "  rights-management remap of %u\n", why.walk_result);
        out += buf;
    }
    return out;
}

Json type_json(const TypeInfo& t) {
    return Json{{"id", t.id}, {"name", std::string(t.name)}, {"mime", std::string(t.mime)},
                {"family", std::string(t.family)}, {"container", std::string(t.container)},
                {"extensions", std::string(t.extensions)}};
}

std::string iso8601_utc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fails when the year does not fit in a tm. The empty string then yields no year in a
    // report, because year_of needs four digits.
    if (!::gmtime_r(&t, &tm)) return {};
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void add_file_facts(Json& j, const cli::FileFacts& facts) {
    // An unknown size leaves the key out instead of writing 0, so a report can tell it from an
    // empty file.
    if (facts.size) j["size"] = *facts.size;
    if (facts.mtime) j["mtime"] = iso8601_utc(*facts.mtime);
    for (const auto& [algorithm, hex] : facts.digests) j[algorithm] = hex;
    if (!facts.hash_error.empty()) j["hash_error"] = facts.hash_error;
}

Json version_json() {
    const SignatureTableInfo table = signature_table_info();
    // Aggregator::add recognises this line by its "magpie" and "signatures" keys and the absence
    // of "id", so renaming either key would stop reports from naming the producer.
    return Json{{"magpie", version()},
                {"signatures", {{"records", table.records}, {"bytes", table.bytes}, {"hash", table.hash}}},
                {"catalogue", all_types().size()}};
}

std::string version_text() {
    const SignatureTableInfo table = signature_table_info();
    return std::string("magpie ") + version() + "\nsignature table: " + std::to_string(table.records) + " records, " +
           std::to_string(table.bytes) + " bytes, fingerprint " + table.hash +
           "\ncatalogue: " + std::to_string(all_types().size()) + " types";
}

namespace {

// A part of a member path, escaped as paths are, and with no "//" left in it
// (the second slash of a pair is written \057), so the separator is the
// only "//" of the line.
std::string member_path_part(const std::string& part) {
    std::string out;
    for (char c : printable(part)) {
        // Compares with the last character written, not the last one read. After an escape that is
        // a digit, so "///" becomes /\057/ and no two slashes stay adjacent.
        if (c == '/' && !out.empty() && out.back() == '/') out += "\\057";
        else out += c;
    }
    return out;
}

}  // namespace

// Parents "bundle.zip" and "inner.zip" with the name "a.txt" give bundle.zip//inner.zip//a.txt.
std::string member_path(const MemberRecord& record) {
    std::string out;
    for (const std::string& p : record.parents) {
        if (!out.empty()) out += kMemberSeparator;
        out += member_path_part(p);
    }
    out += kMemberSeparator;
    out += member_path_part(record.name);
    return out;
}

std::string member_text_answer(const Member& member) {
    std::string s = member.record.rest ? std::string("not walked further") : text_answer(member.id);
    // A rest record shows its status even when that is kOk, since it has no identification to
    // print.
    if (member.record.status != MemberStatus::kOk || member.record.rest)
        s += " [" + std::string(member_status_name(member.record.status)) + "]";
    return s;
}

Json member_json(const Member& member) {
    const MemberRecord& r = member.record;
    Json j = Json::object();
    j["parent"] = r.parents;
    j["member"] = r.rest ? Json(nullptr) : Json(r.name);
    j["depth"] = r.depth;
    j["size"] = r.size_known ? Json(r.size) : Json(nullptr);
    // Returns before result_json is called, because a rest record has no identification to render.
    if (r.rest) {
        j["rest"] = true;
        j["member_status"] = std::string(member_status_name(r.status));
        return j;
    }
    // No path is passed, as parent and member already locate the entry. The "name" that comes in
    // here is the format's, which is why the entry's own name is stored under "member".
    j.update(result_json(std::nullopt, member.id));
    if (r.status != MemberStatus::kOk) j["member_status"] = std::string(member_status_name(r.status));
    return j;
}

}  // namespace magpie::render
