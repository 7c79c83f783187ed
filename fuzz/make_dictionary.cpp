// Writes a libFuzzer dictionary from the signature table's source: every
// quoted literal a record compares, every XML root name it tests (named
// namespaces expanded), and every storage class identifier in the byte order
// a compound file stores it. With these the fuzzer reaches the verifiers
// behind a signature instead of spending its time guessing magic numbers.
//
//   fuzz_dictionary signatures.def magpie.dict
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

namespace {

constexpr std::string_view kArrow = "\xE2\x86\x92";  // "→" ends a record's tests

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of the literal opening at text[i] (a quote), with \xNN escapes
// decoded; i is left after the closing quote.
std::string read_literal(const std::string& text, size_t& i) {
    std::string out;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int hi = hex_value(text[i + 2]), lo = hex_value(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    if (i < text.size()) ++i;
    return out;
}

// A class identifier "{00020906-0000-0000-C000-000000000046}" as a compound
// file stores it: the first three fields little-endian, the rest as written.
bool class_id_bytes(const std::string& guid, std::string& out) {
    std::string digits;
    for (char c : guid)
        if (hex_value(c) >= 0) digits += c;
    if (digits.size() != 32) return false;
    std::string raw;
    for (size_t k = 0; k < 32; k += 2) raw += static_cast<char>(hex_value(digits[k]) * 16 + hex_value(digits[k + 1]));
    out = raw;
    std::swap(out[0], out[3]);
    std::swap(out[1], out[2]);
    std::swap(out[4], out[5]);
    std::swap(out[6], out[7]);
    return true;
}

std::string dictionary_entry(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fuzz_dictionary SIGNATURES.def OUT.dict\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "fuzz_dictionary: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::map<std::string, std::string> namespaces;
    std::set<std::string> words;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("namespace ", 0) == 0) {
            const size_t eq = line.find('='), quote = line.find('"');
            if (eq == std::string::npos || quote == std::string::npos) continue;
            size_t i = quote;
            const std::string value = read_literal(line, i);
            namespaces[trim(line.substr(10, eq - 10))] = value;
            words.insert(value);
            continue;
        }
        const std::string tests = line.substr(0, line.find(kArrow));
        for (size_t i = 0; i < tests.size();) {
            if (tests[i] == '"') {
                words.insert(read_literal(tests, i));
            } else if (tests.compare(i, 5, "root ") == 0) {
                // root NAME, root NAME+"...", root "..."
                i += 5;
                std::string name;
                while (i < tests.size() && (std::isalnum(static_cast<unsigned char>(tests[i])) || tests[i] == '_'))
                    name += tests[i++];
                std::string root = namespaces.count(name) ? namespaces[name] : std::string();
                if (i < tests.size() && tests[i] == '+') ++i;
                if (i < tests.size() && tests[i] == '"') root += read_literal(tests, i);
                words.insert(root);
            } else if (tests.compare(i, 6, "class ") == 0) {
                const size_t close = tests.find('}', i);
                std::string id;
                if (close != std::string::npos && class_id_bytes(tests.substr(i + 6, close - i - 6), id))
                    words.insert(id);
                i = close == std::string::npos ? tests.size() : close + 1;
            } else {
                ++i;
            }
        }
    }
    std::ofstream out(argv[2]);
    out << "# Generated from " << argv[1] << "; do not edit.\n";
    // libFuzzer keeps dictionary words of at most 64 bytes; a longer
    // literal contributes its start.
    std::set<std::string> cut;
    for (const std::string& w : words)
        if (w.size() >= 2) cut.insert(w.substr(0, 64));
    size_t n = 0;
    for (const std::string& w : cut) out << "sig_" << n++ << "=" << dictionary_entry(w) << "\n";
    if (!out) {
        std::cerr << "fuzz_dictionary: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
