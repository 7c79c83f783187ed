/*
 * Makes binary inputs for tests and feeds them to the library. The fax part collects codes as text
 * of 0 and 1 characters and packs them into bytes at the end; the same code tables also yield the
 * lookup table. The tar part fills a zeroed block and computes the checksum last. Constructors
 * throw on failure, whereas the file and shell helpers report it by their result.
 */
#include "support/binary_builders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/streams.h"

namespace magpie::test {

BytesProbe::BytesProbe(std::string data, const char* name) : data_(std::move(data)) {
    handle_ = open_memory(data_, name);
    if (!handle_) throw std::runtime_error("cannot open a memory stream");
    probe_ = FIProbeCreate(handle_);
    // The destructor does not run when a constructor throws, so the stream is closed here by hand.
    if (!probe_) {
        handle_->close(handle_);
        throw std::runtime_error("cannot create a probe");
    }
}

uint16_t identify_with_window(const std::string& data, uint32_t kb, const char* name) {
    HOPTIONSET set = UTGetGlobalOptionSet();
    uint32_t previous = 2, size = sizeof previous;
    // The option set is global, so the old value is read first and put back later; if it cannot be
    // read, 2 is restored.
    if (UTGetOption(set, UTOPT_PROBE_WINDOW_KB, &previous, &size) != 0) previous = 2;
    UTSetOption(set, UTOPT_PROBE_WINDOW_KB, &kb, sizeof kb);
    const uint16_t id = identify(data, name);
    UTSetOption(set, UTOPT_PROBE_WINDOW_KB, &previous, sizeof previous);
    return id;
}

BytesProbe::~BytesProbe() {
    FIProbeDestroy(probe_);
    handle_->close(handle_);
}
namespace {

// ITU-T T.4 modified Huffman codes, written out as bit strings (the library
// holds them as values and lengths; the two forms are kept apart on purpose).
constexpr const char* kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
// The index is the run length. Entry 0 is needed because a multiple of 64 still ends in a
// terminating code.
constexpr const char* kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};
// Make-up codes for 64, 128, ... 1728.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};
// Entry i stands for a run of 64 * (i + 1), so 1728 is at index 26.
constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
// 1792, 1856, ... 2560, shared by both colours.
constexpr const char* kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};

// Bits beyond the end count as zeros, which fills up the last byte. "00110101" gives 0xAC with
// lsb_first and 0x35 without.
std::string pack(const std::string& bits, bool lsb_first) {
    std::string out;
    for (size_t i = 0; i < bits.size(); i += 8) {
        unsigned byte = 0;
        for (size_t j = 0; j < 8; ++j) {
            const bool one = i + j < bits.size() && bits[i + j] == '1';
            if (one) byte |= lsb_first ? (1u << j) : (0x80u >> j);
        }
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

}  // namespace

FaxWriter& FaxWriter::eol() {
    bits("000000000001");
    return *this;
}

FaxWriter& FaxWriter::rtc() {
    for (int i = 0; i < 6; ++i) eol();
    return *this;
}

FaxWriter& FaxWriter::fill_bits(int zeros) {
    bits_.append(static_cast<size_t>(zeros), '0');
    return *this;
}

// Writes any make-up codes, then exactly one terminating code, even for a rest of 0. A run of 1000
// takes make-up index 14 (960) and terminating code 40; 2561 takes the 2560 code and terminating
// code 1. A run of exactly 2560 skips the loop: makeup is 40 and picks extended entry 12. run
// indexes the tables, so it must not be negative.
void FaxWriter::code(bool white, int run) {
    while (run > 2560) {
        bits(kExtendedMakeUp[12]);
        run -= 2560;
    }
    if (run >= 64) {
        const int makeup = run / 64;  // 1..40
        if (makeup <= 27) bits(white ? kWhiteMakeUp[makeup - 1] : kBlackMakeUp[makeup - 1]);
        else bits(kExtendedMakeUp[makeup - 28]);
        run %= 64;
    }
    bits(white ? kWhiteTerminating[run] : kBlackTerminating[run]);
}

FaxWriter& FaxWriter::line(std::initializer_list<int> runs) { return line(std::vector<int>(runs)); }

// Each line starts with white again, so one that begins with black needs a leading 0: {0, 8, 1720}
// is 8 black, then 1720 white.
FaxWriter& FaxWriter::line(const std::vector<int>& runs) {
    eol();
    bool white = true;
    for (int run : runs) {
        code(white, run);
        white = !white;
    }
    return *this;
}

std::vector<uint8_t> fax_lookup_table(bool white) {
    std::vector<const char*> codes(white ? std::begin(kWhiteTerminating) : std::begin(kBlackTerminating),
                                   white ? std::end(kWhiteTerminating) : std::end(kBlackTerminating));
    codes.insert(codes.end(), white ? std::begin(kWhiteMakeUp) : std::begin(kBlackMakeUp),
                 white ? std::end(kWhiteMakeUp) : std::end(kBlackMakeUp));
    codes.insert(codes.end(), std::begin(kExtendedMakeUp), std::end(kExtendedMakeUp));
    // The longest code has 13 bits, hence 8192 windows. There are 104 codes, so 0xFF cannot clash
    // with an index.
    std::vector<uint8_t> table(8192, 0xFF);
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string bits = codes[i];
        // A shorter code owns every window that starts with it. White code 2, "0111", has 4 bits:
        // spread is 512, first is 7 * 512 = 3584, and entries 3584 to 4095 hold 2. No code is the
        // start of another, so the ranges do not overlap.
        const size_t spread = size_t{1} << (13 - bits.size());
        const size_t first = std::stoul(bits, nullptr, 2) * spread;
        for (size_t j = 0; j < spread; ++j) table[first + j] = static_cast<uint8_t>(i);
    }
    return table;
}

std::string FaxWriter::bytes() const { return pack(bits_, true); }
std::string FaxWriter::msb_first() const { return pack(bits_, false); }

uint32_t tar_checksum(const std::string& block, bool signed_bytes) {
    int64_t sum = 0;
    for (size_t i = 0; i < 512 && i < block.size(); ++i) {
        // The eight spaces add 256, which is the whole sum for a block of zeros. A byte 0xE9
        // counts as 233 unsigned but -23 signed, so the two sums differ once a byte is above 0x7F.
        const char c = (i >= 148 && i < 156) ? ' ' : block[i];
        sum += signed_bytes ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    }
    return static_cast<uint32_t>(sum);
}

std::string tar_header(const TarFields& f) {
    std::string block(512, '\0');
    // Text is neither padded nor cut: the NUL after a value comes from the zeroed block, and a
    // name over 100 bytes runs on into the mode field, which is then written over it.
    auto put = [&block](size_t offset, const std::string& text) { block.replace(offset, text.size(), text); };
    put(0, f.name);
    put(100, f.mode);
    put(108, f.uid);
    put(116, f.gid);
    put(124, f.size);
    put(136, f.mtime);
    block[156] = f.type;
    if (f.ustar) {
        // The literal is in two pieces because "\000" would be read as one octal escape; the
        // explicit length keeps the embedded NUL.
        put(257, std::string("ustar\0" "00", 8));
        put(265, "user");
        put(297, "group");
    }
    if (f.checksum) {
        put(148, *f.checksum);
    } else {
        // The sum covers the other fields, so this has to come after them. The mask leaves six
        // octal digits, which fit text with their NUL even when a signed sum is negative.
        char text[8];
        std::snprintf(text, sizeof text, "%06o", tar_checksum(block, f.signed_checksum) & 0777777);
        put(148, std::string(text, 6) + std::string("\0 ", 2));
    }
    return block;
}

std::string reverse_bits(std::string_view data) {
    std::string out(data);
    for (char& c : out) {
        unsigned b = static_cast<unsigned char>(c), r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1u << i)) r |= 0x80u >> i;
        c = static_cast<char>(r);
    }
    return out;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/magpie-tools-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so dir holds the real name only after the
    // call.
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

bool have_tool(const char* program) {
    return run_quietly(std::string("command -v ") + program);
}

bool run_quietly(const std::string& command) {
    // The parentheses make the redirection cover the whole command, for example both halves of "a
    // && b".
    const std::string quiet = "(" + command + ") >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

}  // namespace magpie::test
