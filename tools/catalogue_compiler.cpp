// Build-time compiler of the type-ID catalogue: reads the tab-separated
// table (id, family, name, mime, exts) and writes C++ initialisers sorted by
// ID. Fails on malformed rows, duplicate or out-of-range IDs.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    long id;
    std::string family, name, mime, exts;
};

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: catalogue_compiler TYPES.tsv OUT.inc\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    std::vector<Row> rows;
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line_no == 1 || line.empty() || line[0] == '#') continue;
        auto f = split_tabs(line);
        if (f.size() != 5) {
            std::cerr << argv[1] << ":" << line_no << ": expected 5 tab-separated fields, got " << f.size() << "\n";
            return 1;
        }
        char* end = nullptr;
        long id = std::strtol(f[0].c_str(), &end, 10);
        if (*end != 0 || id < 0 || id > 65535) {
            std::cerr << argv[1] << ":" << line_no << ": bad type ID '" << f[0] << "'\n";
            return 1;
        }
        if (f[2].empty()) {
            std::cerr << argv[1] << ":" << line_no << ": type " << id << " has no name\n";
            return 1;
        }
        rows.push_back({id, f[1], f[2], f[3], f[4]});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].id == rows[i - 1].id) {
            std::cerr << argv[1] << ": type " << rows[i].id << " listed twice\n";
            return 1;
        }
    }
    std::ofstream out(argv[2]);
    out << "// Generated from types.tsv; do not edit.\n";
    for (const Row& r : rows)
        out << "{" << r.id << ", " << quoted(r.family) << ", " << quoted(r.name) << ", " << quoted(r.mime) << ", "
            << quoted(r.exts) << "},\n";
    return out ? 0 : 1;
}
