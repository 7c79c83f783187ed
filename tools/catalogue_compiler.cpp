// Build-time compiler of the type-ID catalogue: reads the tab-separated
// table (id, family, name, mime, exts, container) and writes C++ initialisers
// sorted by ID. Refuses the table on a malformed row, an ID outside 16 bits,
// a duplicate ID, an empty name or family, an extension list that is not
// lower case, or a container kind it does not know.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    long id;
    int line;
    std::string family, name, mime, exts, container;
};

constexpr std::array<const char*, 6> kContainers = {"compound", "zip", "xml", "text", "cabinet", "none"};

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    if (!line.empty() && line.back() == '\t') out.emplace_back();
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool known_container(const std::string& s) {
    return std::find(kContainers.begin(), kContainers.end(), s) != kContainers.end();
}

// Extensions: comma-separated, each non-empty, lower-case letters and digits.
bool valid_extensions(const std::string& s) {
    if (s.empty()) return true;
    bool in_item = false;
    for (char c : s) {
        if (c == ',') {
            if (!in_item) return false;
            in_item = false;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            in_item = true;
        } else {
            return false;
        }
    }
    return in_item;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: catalogue_compiler TYPES.tsv OUT.inc\n";
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot read\n";
        return 1;
    }
    auto fail = [&](int line, const std::string& what) {
        std::cerr << path << ":" << line << ": " << what << "\n";
        return 1;
    };
    std::vector<Row> rows;
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line_no == 1 || line.empty() || line[0] == '#') continue;
        auto f = split_tabs(line);
        if (f.size() != 6)
            return fail(line_no, "expected 6 tab-separated fields, got " + std::to_string(f.size()));
        char* end = nullptr;
        const long id = std::strtol(f[0].c_str(), &end, 10);
        if (f[0].empty() || *end != 0 || id < 0 || id > 65535) return fail(line_no, "bad type ID '" + f[0] + "'");
        if (f[2].empty()) return fail(line_no, "type " + f[0] + " has no name");
        if (f[1].empty()) return fail(line_no, "type " + f[0] + " has no family");
        if (!valid_extensions(f[4])) return fail(line_no, "type " + f[0] + ": bad extension list '" + f[4] + "'");
        if (!known_container(f[5])) return fail(line_no, "type " + f[0] + ": unknown container '" + f[5] + "'");
        rows.push_back({id, line_no, f[1], f[2], f[3], f[4], f[5]});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i].id == rows[i - 1].id)
            return fail(rows[i].line, "type " + std::to_string(rows[i].id) + " listed twice (first on line " +
                                          std::to_string(rows[i - 1].line) + ")");
    std::ofstream out(argv[2]);
    out << "// Generated from types.tsv; do not edit.\n";
    for (const Row& r : rows)
        out << "{" << r.id << ", " << quoted(r.family) << ", " << quoted(r.name) << ", " << quoted(r.mime) << ", "
            << quoted(r.exts) << ", " << quoted(r.container) << "},\n";
    return out ? 0 : 1;
}
