/*
 * Turns JSON result objects into CSV text. The constructor fixes the column list once, and
 * header() and row() both walk that list, so a record has as many fields as the header whatever
 * members its object holds. Quoting is left to csv_field, the last step for each value in a row.
 */
#include "csv_output.h"

namespace magpie::cli {
namespace {

constexpr const char* kLeadingColumns[] = {"path",   "path_b64", "id",        "name",    "mime",
                                           "status", "family",   "container", "damaged", "extension_mismatch",
                                           "size",   "mtime"};

std::string scalar_text(const render::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_null()) return {};
    return v.dump();
}

}  // namespace

// Only a value holding a special character is rebuilt: a"b,c comes out as "a""b,c".
std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

CsvWriter::CsvWriter(const std::vector<std::string>& hash_algorithms) {
    columns_.assign(std::begin(kLeadingColumns), std::end(kLeadingColumns));
    // These names are both header text and the member names row() looks up, so they must match the
    // keys of the JSON line.
    columns_.insert(columns_.end(), hash_algorithms.begin(), hash_algorithms.end());
    if (!hash_algorithms.empty()) columns_.emplace_back("hash_error");
    columns_.emplace_back("error");
}

std::string CsvWriter::header() const {
    std::string out;
    for (size_t i = 0; i < columns_.size(); ++i) out += (i ? "," : "") + columns_[i];
    return out + "\r\n";
}

std::string CsvWriter::row(const render::Json& line) const {
    std::string out;
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& column = columns_[i];
        std::string value;
        // Both columns derive from the one "path" member: the bytes 61 FF give "a" and U+FFFD in
        // path, and Yf8= in path_b64.
        if (column == "path" || column == "path_b64") {
            const auto it = line.find("path");
            const std::string raw = it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
            const bool utf8 = render::valid_utf8(raw);
            if (column == "path")
                value = utf8 ? raw : render::replace_invalid_utf8(raw);
            else if (!utf8)
                value = render::base64(raw);
            // A line that already carries the lossless form keeps it.
            else if (const auto b64 = line.find("path_b64"); b64 != line.end() && b64->is_string())
                value = *b64;
        } else if (const auto it = line.find(column); it != line.end()) {
            value = scalar_text(*it);
            if (!render::valid_utf8(value)) value = render::replace_invalid_utf8(value);
        }
        // Written even when the value is empty, which keeps later columns aligned.
        if (i) out += ',';
        out += csv_field(value);
    }
    return out + "\r\n";
}

}  // namespace magpie::cli
