// Helpers of the member-walk tests: a scratch folder where real tools build
// archives, and the walk collected into a list.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "magpie/members.hpp"

namespace magpie::test {

// A folder of the test's own, removed at the end; run() runs a shell command
// inside it.
class Scratch {
public:
    explicit Scratch(const std::string& tag) {
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("magpie-members-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& data) const {
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << data;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool run(const std::string& command) const {
        const std::string cmd = "cd '" + dir_.string() + "' && (" + command + ") >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

private:
    std::filesystem::path dir_;
};

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct Walked {
    WalkSummary summary;
    std::vector<Member> members;

    // The member whose name is name (first found), or null.
    const Member* find(const std::string& name) const {
        for (const Member& m : members)
            if (!m.record.rest && m.record.name == name) return &m;
        return nullptr;
    }
    size_t count(MemberStatus status) const {
        size_t n = 0;
        for (const Member& m : members) n += m.record.status == status;
        return n;
    }
};

inline Walked walk_path(const std::string& path, const MemberOptions& options = {}) {
    Walked w;
    w.summary = walk_members_path(
        path,
        [&](const Member& m) {
            w.members.push_back(m);
            return true;
        },
        options);
    return w;
}

inline Walked walk_bytes(const std::string& bytes, const std::string& name, const MemberOptions& options = {}) {
    Walked w;
    w.summary = walk_members_buffer(
        bytes.data(), bytes.size(), name,
        [&](const Member& m) {
            w.members.push_back(m);
            return true;
        },
        options);
    return w;
}

// Base64 of bytes as mail carries it: in lines of line characters ending in
// CRLF, or on one line when line is 0.
inline std::string base64(const std::string& in, size_t line = 0) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t in_line = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
        if (line && (in_line += 4) >= line) {
            out += "\r\n";
            in_line = 0;
        }
    }
    if (line && in_line) out += "\r\n";
    return out;
}

// The parents of a record joined with " > ", for messages and comparisons.
inline std::string chain(const MemberRecord& r) {
    std::string out;
    for (const std::string& p : r.parents) out += (out.empty() ? "" : " > ") + p;
    return out;
}

}  // namespace magpie::test
