/*
 * Builds cabinet files as strings, for tests to read back. write_cabinet lays out header, folder
 * record, file table and data blocks itself; it works out the sizes first, because the header and
 * folder record hold the total length and the data offset before any data is appended.
 * cab_first_data_offset does the same sum, so the two must change together. gcab_cabinet instead
 * leaves the packing to an external command run in a temporary directory.
 */
#include "support/cab_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace magpie::test {
namespace {

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}

constexpr size_t kFolderEntrySize = 8;
constexpr size_t kFileEntryFixed = 16;
constexpr size_t kDataHeaderSize = 8;

size_t file_table_size(const std::vector<CabEntry>& entries) {
    size_t n = 0;
    for (const auto& e : entries) n += kFileEntryFixed + e.name.size() + 1;
    return n;
}

// A quote inside the word closes it, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// One entry named "a" takes 16 + 1 + 1 bytes in the table, so its data starts at 36 + 8 + 18 + 8 =
// 70.
size_t cab_first_data_offset(const std::vector<CabEntry>& entries) {
    return kCabHeaderSize + kFolderEntrySize + file_table_size(entries) + kDataHeaderSize;
}

std::string write_cabinet(const std::vector<CabEntry>& entries) {
    std::string payload;
    for (const auto& e : entries) payload += e.data;
    // Rounds up: 40000 bytes need two blocks, of 32768 and 7232, and an empty payload needs none.
    const size_t blocks = (payload.size() + kCabDataBlockMax - 1) / kCabDataBlockMax;
    const size_t data_start = kCabHeaderSize + kFolderEntrySize + file_table_size(entries);
    const size_t total = data_start + blocks * kDataHeaderSize + payload.size();

    std::string cab = "MSCF";
    put32(cab, 0);
    put32(cab, static_cast<uint32_t>(total));
    put32(cab, 0);
    put32(cab, static_cast<uint32_t>(kCabFirstFileEntry));
    put32(cab, 0);
    cab += '\x03';  // format version 1.3
    cab += '\x01';
    put16(cab, 1);  // folders
    put16(cab, static_cast<uint16_t>(entries.size()));
    put16(cab, 0);       // flags: no reserve, no previous or next cabinet
    put16(cab, 0x1234);  // set ID
    put16(cab, 0);       // number in set

    put32(cab, static_cast<uint32_t>(data_start));
    put16(cab, static_cast<uint16_t>(blocks));
    put16(cab, 0);  // stored

    uint32_t offset = 0;
    for (const auto& e : entries) {
        put32(cab, static_cast<uint32_t>(e.data.size()));
        // Offset within the folder's joined data, not within the file, so an entry may begin in
        // the middle of a block or run across several.
        put32(cab, offset);
        put16(cab, 0);       // folder 0
        put16(cab, 0x5821);  // 2024-01-01
        put16(cab, 0);
        put16(cab, e.attribs);
        cab += e.name;
        cab += '\0';
        offset += static_cast<uint32_t>(e.data.size());
    }

    for (size_t at = 0; at < payload.size(); at += kCabDataBlockMax) {
        const size_t n = payload.size() - at < kCabDataBlockMax ? payload.size() - at : kCabDataBlockMax;
        put32(cab, 0);  // no checksum
        put16(cab, static_cast<uint16_t>(n));
        put16(cab, static_cast<uint16_t>(n));
        cab.append(payload, at, n);
    }
    return cab;
}

std::optional<std::string> gcab_cabinet(const std::vector<CabEntry>& entries) {
    if (std::system("command -v gcab >/dev/null 2>&1") != 0) return std::nullopt;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/magpie-cab-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir holds the real name from here on.
    if (!mkdtemp(dir.data())) return std::nullopt;
    std::string command = "cd " + quoted(dir) + " && gcab -c -z out.cab";
    for (const auto& e : entries) {
        // The stream closes at the end of each pass, so the contents are written out before the
        // command runs.
        std::ofstream out(dir + "/" + e.name, std::ios::binary);
        out.write(e.data.data(), static_cast<std::streamsize>(e.data.size()));
        command += " " + quoted(e.name);
    }
    command += " >/dev/null 2>&1";
    std::optional<std::string> cab;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(dir + "/out.cab", std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (!bytes.empty()) cab = std::move(bytes);
    }
    // rmdir removes only an empty directory, so the inputs and the output have to go first, also
    // after a failed run.
    for (const auto& e : entries) std::remove((dir + "/" + e.name).c_str());
    std::remove((dir + "/out.cab").c_str());
    rmdir(dir.c_str());
    return cab;
}

}  // namespace magpie::test
