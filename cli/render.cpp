#include "render.h"

#include <cstdio>

namespace magpie::render {

std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string_view mime_or_default(const Identification& id) {
    std::string_view m = id.mime();
    return m.empty() ? std::string_view("application/octet-stream") : m;
}

std::string display_name(const Identification& id) {
    if (id.outcome == Outcome::kEmpty) return "empty";
    std::string_view n = id.name();
    return n.empty() ? "type " + std::to_string(id.id) : std::string(n);
}

std::string text_answer(const Identification& id) {
    std::string s = display_name(id);
    if (id.damaged) s += ", damaged";
    return s;
}

Json result_json(const std::optional<std::string>& path, const Identification& id, const Explanation* why) {
    const TypeInfo t = id.type();
    Json j = Json::object();
    if (path) j["path"] = *path;
    j["id"] = id.id;
    j["name"] = display_name(id);
    j["mime"] = std::string(mime_or_default(id));
    j["status"] = id.status();
    j["family"] = std::string(t.family);
    j["container"] = std::string(t.container);
    if (id.damaged) j["damaged"] = true;
    if (id.extension_mismatch >= 0) j["extension_mismatch"] = id.extension_mismatch == 1;
    if (why) j["explain"] = explain_json(*why);
    return j;
}

Json error_json(const std::optional<std::string>& path, const std::string& error) {
    Json j = Json::object();
    if (path) j["path"] = *path;
    j["error"] = error;
    return j;
}

Json explain_json(const Explanation& why) {
    Json e = {{"record", why.record}, {"walk_result", why.walk_result}, {"text_fallback", why.text_fallback},
              {"storage", why.storage}, {"rights_managed", why.rights_managed}, {"extension", why.extension}};
    if (why.record >= 0) e["tests"] = why.record_source;
    if (why.candidate) {
        e["candidate"] = why.candidate;
        e["verifier"] = why.verifier.empty() ? Json(nullptr) : Json(why.verifier);
    }
    return e;
}

std::string explanation_text(const Explanation& why) {
    std::string out;
    char buf[256];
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

namespace {

// A part of a member path, escaped as paths are, and with no "//" left in it
// (the second slash of a pair is written \057), so the separator is the
// only "//" of the line.
std::string member_path_part(const std::string& part) {
    std::string out;
    for (char c : printable(part)) {
        if (c == '/' && !out.empty() && out.back() == '/') out += "\\057";
        else out += c;
    }
    return out;
}

}  // namespace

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
    if (r.rest) {
        j["rest"] = true;
        j["member_status"] = std::string(member_status_name(r.status));
        return j;
    }
    j.update(result_json(std::nullopt, member.id));
    if (r.status != MemberStatus::kOk) j["member_status"] = std::string(member_status_name(r.status));
    return j;
}

}  // namespace magpie::render
