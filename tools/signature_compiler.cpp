// Build-time compiler of the signature tables.
//
// Reads the readable table (signatures.def), the second table of records
// beyond it (extended_signatures.def) and the list of candidates that have a
// verifier family (candidates.def), and writes the byte arrays the
// interpreter walks, with record offsets, record sources and the candidate
// list beside them. Any broken invariant fails the build:
//   - the first table's records numbered from 0, the second's from 1000,
//     without gaps, and the first table shorter than 1000 records, so that a
//     record number names one record of one table;
//   - every record ends in a result opcode directly before its end pair;
//   - the pairs FF E0 and FF E1 occur only as record and table ends, since
//     the driver finds the next record by a plain byte scan;
//   - every candidate named by a record is listed in candidates.def;
//   - the first table holds the record that hands every input left over to
//     the text analysis (no tests, "→ check 1170"): the second table is
//     walked just before it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/opcodes.h"

namespace {

using namespace magpie::opcodes;

struct Error {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Error{message}; }

// A cursor over one record's text.
class Scanner {
public:
    explicit Scanner(std::string text) : s_(std::move(text)) {}

    void skip_space() {
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    }
    bool done() {
        skip_space();
        return i_ >= s_.size();
    }
    bool take(const std::string& word) {
        skip_space();
        if (s_.compare(i_, word.size(), word) != 0) return false;
        i_ += word.size();
        return true;
    }
    char peek() {
        skip_space();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    std::string rest() const { return s_.substr(i_); }
    std::string word() {
        skip_space();
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ' ') ++i_;
        return s_.substr(start, i_ - start);
    }
    unsigned long decimal() {
        skip_space();
        size_t start = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (start == i_) fail("expected a decimal number at '" + rest() + "'");
        return std::stoul(s_.substr(start, i_ - start));
    }
    unsigned long hex(size_t digits) {
        if (i_ + digits > s_.size()) fail("expected " + std::to_string(digits) + " hex digits");
        std::string h = s_.substr(i_, digits);
        for (char c : h)
            if (!std::isxdigit(static_cast<unsigned char>(c))) fail("bad hex digits '" + h + "'");
        i_ += digits;
        return std::stoul(h, nullptr, 16);
    }
    void expect(char c) {
        if (i_ >= s_.size() || s_[i_] != c) fail(std::string("expected '") + c + "' at '" + rest() + "'");
        ++i_;
    }
    // A quoted string with \xNN escapes; the quote itself is written \x22.
    std::vector<uint8_t> quoted() {
        skip_space();
        expect('"');
        std::vector<uint8_t> bytes;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') break;
            if (c == '\\') {
                if (i_ >= s_.size() || s_[i_] != 'x') fail("only \\xNN escapes are allowed");
                ++i_;
                bytes.push_back(static_cast<uint8_t>(hex(2)));
            } else {
                bytes.push_back(static_cast<uint8_t>(c));
            }
        }
        return bytes;
    }
    // Starts with a hex byte pair like "3F/"?
    bool at_byte_pair() {
        skip_space();
        return i_ + 5 <= s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_])) &&
               std::isxdigit(static_cast<unsigned char>(s_[i_ + 1])) && s_[i_ + 2] == '/';
    }
    // Starts with "n×"?
    bool at_count() {
        skip_space();
        size_t j = i_;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        return j > i_ && s_.compare(j, 2, "\xc3\x97") == 0;  // ×
    }

private:
    std::string s_;
    size_t i_ = 0;
};

const std::string kArrow = "\xe2\x86\x92";   // →
const std::string kTimes = "\xc3\x97";       // ×
const std::string kNotIn = "\xe2\x88\x89";   // ∉
const std::string kDash = "\xe2\x80\x93";    // –

struct Record {
    int number;
    std::string source;  // the tests and result as written
    std::vector<uint8_t> bytes;
    uint16_t result = 0;
    bool check = false;
};

void put16(std::vector<uint8_t>& out, unsigned long v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>((v >> (8 * k)) & 0xFF));
}

void op(std::vector<uint8_t>& out, uint8_t code) {
    out.push_back(0xFF);
    out.push_back(code);
}

void literals(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0xFF);  // FF FF is the literal byte FF
    }
}

uint8_t byte_value(unsigned long v) {
    if (v > 255) fail("value " + std::to_string(v) + " does not fit a byte");
    return static_cast<uint8_t>(v);
}

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in its in-memory form: the first
// field as 4 little-endian bytes, the next two as 2 little-endian bytes
// each, then the last 8 bytes in order.
std::vector<uint8_t> guid_bytes(Scanner& sc) {
    sc.skip_space();
    sc.expect('{');
    uint32_t d1 = static_cast<uint32_t>(sc.hex(8));
    sc.expect('-');
    unsigned long d2 = sc.hex(4);
    sc.expect('-');
    unsigned long d3 = sc.hex(4);
    sc.expect('-');
    std::vector<uint8_t> out;
    put32(out, d1);
    put16(out, d2);
    put16(out, d3);
    for (int k = 0; k < 2; ++k) out.push_back(static_cast<uint8_t>(sc.hex(2)));
    sc.expect('-');
    for (int k = 0; k < 6; ++k) out.push_back(static_cast<uint8_t>(sc.hex(2)));
    sc.expect('}');
    return out;
}

std::vector<uint8_t> root_pattern(Scanner& sc, const std::map<std::string, std::string>& ns) {
    std::string text;
    if (sc.peek() == '"') {
        auto b = sc.quoted();
        text.assign(b.begin(), b.end());
    } else {
        sc.skip_space();
        std::string name;
        while (!sc.done()) {
            char c = sc.peek();
            if (!std::isalnum(static_cast<unsigned char>(c))) break;
            name += c;
            sc.expect(c);
        }
        auto it = ns.find(name);
        if (it == ns.end()) fail("unknown namespace '" + name + "'");
        text = it->second;
        if (sc.take("+")) {
            auto b = sc.quoted();
            text.append(b.begin(), b.end());
        }
    }
    if (text.size() >= 255) fail("root pattern longer than 254 characters");
    std::vector<uint8_t> out(text.begin(), text.end());
    for (uint8_t b : out)
        if (b == 0) fail("root pattern contains a NUL");
    out.push_back(0);
    return out;
}

Record compile_record(int number, const std::string& body, const std::map<std::string, std::string>& ns,
                      const std::set<unsigned long>& candidates) {
    Record rec{number, body, {}, 0, false};
    // Split off a trailing "(comment)" after the result.
    std::string text = body;
    size_t arrow = text.find(kArrow);
    if (arrow == std::string::npos) fail("no result (→)");
    size_t paren = text.find('(', arrow);
    if (paren != std::string::npos) text = text.substr(0, paren);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    rec.source = text;

    Scanner sc(text);
    auto& out = rec.bytes;
    bool have_result = false;
    while (!sc.done()) {
        if (have_result) fail("tests after the result: '" + sc.rest() + "'");
        if (sc.take(kArrow)) {
            if (sc.take("check")) {
                unsigned long c = sc.decimal();
                if (!candidates.count(c)) fail("candidate " + std::to_string(c) + " has no verifier family");
                op(out, kOpCheck);
                put16(out, c);
                rec.result = static_cast<uint16_t>(c);
                rec.check = true;
            } else {
                unsigned long id = sc.decimal();
                if (id == 0 || id > 0xFFFF) fail("bad type ID");
                op(out, kOpYield);
                put16(out, id);
                rec.result = static_cast<uint16_t>(id);
            }
            have_result = true;
        } else if (sc.take("^")) {
            op(out, kOpStart);
        } else if (sc.take("at ")) {
            op(out, kOpSeek);
            put32(out, static_cast<uint32_t>(sc.decimal()));
        } else if (sc.take("end-")) {
            op(out, kOpFromEnd);
            put32(out, static_cast<uint32_t>(-static_cast<int64_t>(sc.decimal())));
        } else if (sc.peek() == '"') {
            literals(out, sc.quoted());
        } else if (sc.take("skip ")) {
            op(out, kOpSkip);
            out.push_back(byte_value(sc.decimal()));
        } else if (sc.take("not ")) {
            sc.skip_space();
            op(out, kOpNot);
            out.push_back(static_cast<uint8_t>(sc.hex(2)));
        } else if (sc.take("any(")) {
            std::vector<uint8_t> list;
            while (!sc.take(")")) {
                sc.skip_space();
                list.push_back(static_cast<uint8_t>(sc.hex(2)));
            }
            if (list.empty()) fail("empty any()");
            op(out, kOpAnyOf);
            out.push_back(byte_value(list.size()));
            out.insert(out.end(), list.begin(), list.end());
        } else if (sc.take("ext ")) {
            std::string pattern = sc.word();
            if (pattern.empty() || pattern.size() > 4) fail("extension pattern must have 1 to 4 characters");
            for (char c : pattern)
                if (std::islower(static_cast<unsigned char>(c))) fail("extension patterns are upper case");
            op(out, kOpExtension);
            out.push_back(byte_value(pattern.size()));
            out.insert(out.end(), pattern.begin(), pattern.end());
        } else if (sc.take("class ")) {
            op(out, kOpClass);
            auto g = guid_bytes(sc);
            out.insert(out.end(), g.begin(), g.end());
        } else if (sc.take("root ")) {
            op(out, kOpRoot);
            auto p = root_pattern(sc, ns);
            out.insert(out.end(), p.begin(), p.end());
        } else if (sc.at_byte_pair()) {
            sc.skip_space();
            unsigned long a = sc.hex(2);
            sc.expect('/');
            unsigned long b = sc.hex(2);
            op(out, kOpEither);
            out.push_back(static_cast<uint8_t>(a));
            out.push_back(static_cast<uint8_t>(b));
        } else if (sc.at_count()) {
            unsigned long n = sc.decimal();
            if (!sc.take(kTimes)) fail("expected ×");
            if (sc.take("w" + kNotIn + "[")) {
                unsigned long low = sc.hex(4);
                if (!sc.take(kDash)) fail("expected – in a range");
                unsigned long high = sc.hex(4);
                sc.expect(']');
                op(out, kOpWordOutside);
                out.push_back(byte_value(n));
                put16(out, low);
                put16(out, high);
            } else {
                sc.expect('[');
                unsigned long low = sc.hex(2);
                if (!sc.take(kDash)) fail("expected – in a range");
                unsigned long high = sc.hex(2);
                sc.expect(']');
                op(out, kOpRange);
                out.push_back(byte_value(n));
                out.push_back(static_cast<uint8_t>(low));
                out.push_back(static_cast<uint8_t>(high));
            }
        } else {
            fail("cannot read '" + sc.rest() + "'");
        }
    }
    if (!have_result) fail("record has no result");
    op(out, kOpRecordEnd);
    return rec;
}

std::set<unsigned long> read_candidates(const char* path) {
    std::ifstream in(path);
    if (!in) fail(std::string(path) + ": cannot read");
    std::set<unsigned long> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) fail(std::string(path) + ": expected 'family: IDs'");
        std::istringstream ids(line.substr(colon + 1));
        unsigned long id;
        while (ids >> id)
            if (!out.insert(id).second) fail(std::string(path) + ": candidate " + std::to_string(id) + " listed twice");
    }
    return out;
}

// The driver finds record ends by a plain scan for FF E0 / FF E1: from each
// record's start, the first such pair must be the record's own end.
void check_scan(const std::vector<uint8_t>& table, const std::vector<size_t>& starts, int first) {
    for (size_t r = 0; r < starts.size(); ++r) {
        size_t i = starts[r];
        while (i + 1 < table.size() && !(table[i] == 0xFF && (table[i + 1] == 0xE0 || table[i + 1] == 0xE1))) ++i;
        size_t expected_end = (r + 1 < starts.size() ? starts[r + 1] : table.size() - 2) - 2;
        if (i != expected_end)
            fail("record " + std::to_string(first + static_cast<int>(r)) + ": the bytes FF E0 or FF E1 occur inside the record");
        if (table[i - 4] != 0xFF || (table[i - 3] != kOpYield && table[i - 3] != kOpCheck))
            fail("record " + std::to_string(first + static_cast<int>(r)) + " does not end in a result opcode");
    }
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One table's source: its records in order, numbered from first.
std::vector<Record> read_table(const char* path, int first, const std::set<unsigned long>& candidates,
                               int* line_no) {
    std::ifstream in(path);
    if (!in) fail(std::string(path) + ": cannot read");
    std::map<std::string, std::string> ns;
    std::vector<Record> records;
    std::string line;
    *line_no = 0;
    while (std::getline(in, line)) {
        ++*line_no;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("namespace ", 0) == 0) {
            Scanner sc(line.substr(10));
            std::string name = sc.word();
            if (!sc.take("=")) fail("expected 'namespace NAME = \"URI\"'");
            auto v = sc.quoted();
            if (!ns.emplace(name, std::string(v.begin(), v.end())).second) fail("namespace defined twice");
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) fail("expected 'N: record'");
        int number = std::stoi(line.substr(0, colon));
        const int expected = first + static_cast<int>(records.size());
        if (number != expected)
            fail("record " + std::to_string(number) + " out of order (expected " + std::to_string(expected) + ")");
        records.push_back(compile_record(number, line.substr(colon + 1), ns, candidates));
    }
    *line_no = 0;
    if (records.empty()) fail("no records");
    return records;
}

// The records laid end to end with the table end after them.
struct Table {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
};

Table lay_out(const std::vector<Record>& records) {
    const int first = records.front().number;
    Table t;
    for (const auto& r : records) {
        t.starts.push_back(t.bytes.size());
        t.bytes.insert(t.bytes.end(), r.bytes.begin(), r.bytes.end());
    }
    t.bytes.push_back(0xFF);
    t.bytes.push_back(kOpTableEnd);
    check_scan(t.bytes, t.starts, first);
    return t;
}

// The first record without tests that hands over to the text analysis.
size_t text_hand_off(const std::vector<Record>& records) {
    for (size_t n = 0; n < records.size(); ++n)
        if (records[n].source == kArrow + " check 1170") return n;
    fail("no record hands every remaining input to the text analysis (" + kArrow + " check 1170)");
}

void write_table(std::ostream& out, const std::string& prefix, const std::vector<Record>& records, const Table& t) {
    out << "inline constexpr unsigned k" << prefix << "Count = " << records.size() << ";\n";
    out << "inline constexpr unsigned char k" << prefix << "Table[" << t.bytes.size() << "] = {";
    for (size_t i = 0; i < t.bytes.size(); ++i) out << (i % 16 ? " " : "\n    ") << static_cast<int>(t.bytes[i]) << ",";
    out << "\n};\n";
    out << "inline constexpr unsigned k" << prefix << "Offsets[" << records.size() << "] = {";
    for (size_t i = 0; i < t.starts.size(); ++i) out << (i % 12 ? " " : "\n    ") << t.starts[i] << ",";
    out << "\n};\n";
    out << "inline constexpr const char* k" << prefix << "Sources[" << records.size() << "] = {\n";
    for (const auto& r : records) out << "    " << c_string(r.source) << ",\n";
    out << "};\n";
}

constexpr int kExtendedFirst = 1000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: signature_compiler signatures.def extended_signatures.def candidates.def OUT.inc\n";
        return 2;
    }
    int line_no = 0;
    const char* source = argv[3];
    try {
        auto candidates = read_candidates(argv[3]);
        source = argv[1];
        const auto records = read_table(argv[1], 0, candidates, &line_no);
        if (records.size() >= static_cast<size_t>(kExtendedFirst))
            fail("the table has reached record " + std::to_string(kExtendedFirst) + ", where the second table's numbers begin");
        const size_t hand_off = text_hand_off(records);
        const Table table = lay_out(records);
        source = argv[2];
        const auto extended = read_table(argv[2], kExtendedFirst, candidates, &line_no);
        const Table extended_table = lay_out(extended);

        std::ofstream out(argv[4]);
        out << "// Generated from signatures.def and extended_signatures.def by the signature compiler; do not edit.\n";
        write_table(out, "Record", records, table);
        out << "inline constexpr unsigned kTextHandOff = " << hand_off << ";\n";
        out << "inline constexpr unsigned kExtendedFirst = " << kExtendedFirst << ";\n";
        write_table(out, "Extended", extended, extended_table);
        out << "inline constexpr unsigned short kKnownCandidates[" << candidates.size() << "] = {";
        size_t k = 0;
        for (unsigned long c : candidates) out << (k++ % 12 ? " " : "\n    ") << c << ",";
        out << "\n};\n";
        if (!out) fail(std::string(argv[4]) + ": cannot write");
    } catch (const Error& e) {
        std::cerr << source;
        if (line_no) std::cerr << ":" << line_no;
        std::cerr << ": " << e.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << source << ":" << line_no << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
