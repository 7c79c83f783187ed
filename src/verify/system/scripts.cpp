// Scripts by their #! line. Only a well-formed line counts: "#!", optional
// blanks, an absolute interpreter path, optional arguments, all printable,
// ended by a line end. Anything else stays with the text analysis.
#include <string_view>

#include "verify/system/reading.h"
#include "verify/system/verifiers.h"

namespace magpie::detail::system {
namespace {

// The kernel reads at most this much of the line.
constexpr size_t kMaxLine = 256;

constexpr uint16_t kOtherScript = 3141;

struct Interpreter {
    std::string_view name;
    uint16_t id;
};

// Interpreters by their program name, version digits taken off.
constexpr Interpreter kInterpreters[] = {
    {"sh", 3130},     {"dash", 3130},  {"ash", 3130},    {"ksh", 3130},   {"mksh", 3130},  {"pdksh", 3130},
    {"posh", 3130},   {"bash", 3131},  {"zsh", 3140},    {"python", 3132}, {"pypy", 3132}, {"perl", 3133},
    {"ruby", 3134},   {"jruby", 3134}, {"node", 3135},   {"nodejs", 3135}, {"php", 3136},  {"php-cgi", 3136},
    {"awk", 3137},    {"gawk", 3137},  {"mawk", 3137},   {"nawk", 3137},  {"tclsh", 3138}, {"wish", 3138},
    {"expect", 3138}, {"jimsh", 3138}, {"lua", 3139},    {"luajit", 3139},
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// "python3.11" → "python", "tclsh8.6" → "tclsh", "php8" → "php".
std::string_view without_version(std::string_view name) {
    size_t end = name.size();
    while (end > 1 && ((name[end - 1] >= '0' && name[end - 1] <= '9') || name[end - 1] == '.')) --end;
    return name.substr(0, end);
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits off the next blank-separated word of the line.
std::string_view next_word(std::string_view& line) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    const std::string_view word = line.substr(i, j - i);
    line.remove_prefix(j);
    return word;
}

// The program env runs: its first word that is neither an option nor a
// variable assignment ("#!/usr/bin/env -S VAR=1 python3 -u").
std::string_view env_program(std::string_view args) {
    for (std::string_view w = next_word(args); !w.empty(); w = next_word(args))
        if (w[0] != '-' && w.find('=') == std::string_view::npos) return w;
    return {};
}

uint16_t script_id(std::string_view program) {
    const std::string_view name = without_version(base_name(program));
    for (const auto& i : kInterpreters)
        if (i.name == name) return i.id;
    return kOtherScript;
}

}  // namespace
}  // namespace magpie::detail::system

using namespace magpie::detail::system;

uint16_t FIVerifyScript(FIPROBE* p) {
    uint8_t b[kMaxLine];
    const size_t got = read_at(p, 0, b, sizeof b);
    size_t end = 2;
    while (end < got && b[end] != '\n') {
        const uint8_t c = b[end];
        const bool last_before_lf = c == '\r' && end + 1 < got && b[end + 1] == '\n';
        if (!(c >= 0x20 && c < 0x7F) && c != '\t' && !last_before_lf) return 0;
        ++end;
    }
    // A line that runs past what the kernel reads is no #! line; one that
    // ends with the file is.
    if (end == got && got == sizeof b) return 0;
    std::string_view line(reinterpret_cast<const char*>(b) + 2, end - 2);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view path = next_word(line);
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return 0;
    if (base_name(path) != "env") return script_id(path);
    const std::string_view program = env_program(line);
    return program.empty() ? 0 : script_id(program);
}
