// Writers for binary test inputs: a byte builder with fixed-width fields in
// both byte orders, a Group 3 fax line coder, and runs of external tools
// that make real files when the machine has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/probe.h"
#include "magpie/fi.h"

namespace magpie::test {

// A probe over bytes held in memory, released (probe, then stream) at the
// end of its scope.
class BytesProbe {
public:
    explicit BytesProbe(std::string data, const char* name = nullptr);
    ~BytesProbe();
    BytesProbe(const BytesProbe&) = delete;
    BytesProbe& operator=(const BytesProbe&) = delete;
    FIPROBE* get() const { return probe_; }
    operator FIPROBE*() const { return probe_; }  // NOLINT: stands for its probe

private:
    std::string data_;
    HIOFILE handle_ = nullptr;
    FIPROBE* probe_ = nullptr;
};

// Identifies data through the whole driver with a probe window of kb
// kilobytes (option 112), restoring the option afterwards.
uint16_t identify_with_window(const std::string& data, uint32_t kb, const char* name = nullptr);

// Runs a probe verifier over data, the probe at offset start.
template <class Verifier>
auto verify_bytes(Verifier verifier, const std::string& data, int64_t start = 0) {
    BytesProbe probe(data);
    FIProbeSeek(probe, start, 0);
    return verifier(probe.get());
}

// Appends and overwrites fields; the buffer grows with zero bytes as needed.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::string_view initial) : data_(initial) {}

    ByteWriter& u8(uint8_t v) { return raw(std::string(1, static_cast<char>(v))); }
    ByteWriter& le16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    ByteWriter& be16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    ByteWriter& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    ByteWriter& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
    ByteWriter& raw(std::string_view s) {
        data_.append(s);
        return *this;
    }
    ByteWriter& fill(size_t n, uint8_t v = 0) {
        data_.append(n, static_cast<char>(v));
        return *this;
    }
    // Appends fill bytes until the buffer is offset bytes long.
    ByteWriter& pad_to(size_t offset, uint8_t v = 0) {
        if (data_.size() < offset) fill(offset - data_.size(), v);
        return *this;
    }
    // Writes bytes at offset, growing the buffer with zeros first if needed.
    ByteWriter& put(size_t offset, std::string_view s) {
        pad_to(offset + s.size());
        data_.replace(offset, s.size(), s);
        return *this;
    }
    ByteWriter& put_u8(size_t offset, uint8_t v) { return put(offset, std::string(1, static_cast<char>(v))); }
    ByteWriter& put_le16(size_t offset, uint16_t v) { return put(offset, ByteWriter().le16(v).str()); }
    ByteWriter& put_be16(size_t offset, uint16_t v) { return put(offset, ByteWriter().be16(v).str()); }
    ByteWriter& put_le32(size_t offset, uint32_t v) { return put(offset, ByteWriter().le32(v).str()); }
    ByteWriter& put_be32(size_t offset, uint32_t v) { return put(offset, ByteWriter().be32(v).str()); }

    size_t size() const { return data_.size(); }
    const std::string& str() const { return data_; }
    operator std::string() const { return data_; }  // NOLINT: builders read as the bytes they hold

private:
    std::string data_;
};

// Codes scan lines of runs (alternating white and black, starting with
// white) with the modified Huffman codes of ITU-T T.4, each line after an
// end-of-line code. bytes() packs the bits least significant first, as fax
// data is stored; msb_first() the other way round.
class FaxWriter {
public:
    FaxWriter& eol();
    // Return to control: the six EOLs that end a page.
    FaxWriter& rtc();
    FaxWriter& fill_bits(int zeros);
    // A line whose runs sum to its width; a run of 0 is coded as such.
    FaxWriter& line(std::initializer_list<int> runs);
    FaxWriter& line(const std::vector<int>& runs);
    // A line of one colour: all white.
    FaxWriter& blank_line(int width) { return line({width}); }

    std::string bytes() const;
    std::string msb_first() const;

private:
    void code(bool white, int run);
    void bits(std::string_view b) { bits_.append(b); }
    std::string bits_;
};

// The 13-bit lookup table of one colour built from the writer's code
// tables: each entry holds the index of the code a window begins with
// (terminating codes 0-63, make-up codes 64-90, extended 91-103), or 0xFF.
std::vector<uint8_t> fax_lookup_table(bool white);

// A 512-byte tar header block. Numeric fields are written as octal text,
// NUL-terminated; the checksum is computed over unsigned (or signed) bytes.
struct TarFields {
    std::string name = "hello.txt";
    std::string mode = "0000644";
    std::string uid = "0001750";
    std::string gid = "0001750";
    std::string size = "00000000005";
    std::string mtime = "14506636520";
    char type = '0';
    bool ustar = true;
    bool signed_checksum = false;
    // Written verbatim instead of the computed checksum when set.
    std::optional<std::string> checksum;
};
std::string tar_header(const TarFields& fields);
// The checksum of a header block (the checksum field counted as spaces).
uint32_t tar_checksum(const std::string& block, bool signed_bytes);

// Reverses the bit order of every byte.
std::string reverse_bits(std::string_view data);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// A scratch directory for tool output, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// True when the program can be found on PATH.
bool have_tool(const char* program);
// Runs a shell command quietly; true when it exits with status 0.
bool run_quietly(const std::string& command);

}  // namespace magpie::test
