// --csv: one RFC 4180 record per input, from the same object a --json line
// holds, under a header row.
//
// Columns, always in this order: path, path_b64, id, name, mime, status,
// family, container, damaged, extension_mismatch, size, mtime, then one
// column per --hash algorithm (md5, sha1, sha256, sha512, blake2b, those
// asked for) and hash_error when any was asked for, then error. A field is
// empty where the JSON line has no such member; booleans are "true" and
// "false". Paths are text: one whose bytes are not UTF-8 is written with
// each stray byte as U+FFFD, and its exact bytes go to path_b64 in base64
// (empty for every UTF-8 path). Fields holding a comma, a double quote, a
// carriage return or a line feed are quoted, inner quotes doubled; records
// end in CRLF.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace magpie::cli {

class CsvWriter {
public:
    explicit CsvWriter(const std::vector<std::string>& hash_algorithms);
    // The header row, with its CRLF.
    std::string header() const;
    // The record of one --json object (a result or an error line).
    std::string row(const render::Json& line) const;

private:
    std::vector<std::string> columns_;
};

// The field as RFC 4180 writes it.
std::string csv_field(const std::string& value);

}  // namespace magpie::cli
