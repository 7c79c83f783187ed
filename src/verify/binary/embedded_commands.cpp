// Text documents with embedded command codes.
//
// Three word-processor formats keep their documents as text and mark
// commands inside it: a plus sign followed by 0xD1, 0xD2 or 0xD4 (1034);
// header lines introduced by 0x0B ("word value, word value" up to CR LF)
// and fields between 0x0F and 0x0E (1022); two-letter commands between the
// guillemets 0xAE and 0xAF (1033). One pass over the first 4096 bytes counts
// the evidence for each, and the format whose evidence dominates is named.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "engine/byte_scan.h"
#include "verify/binary/text_coded.h"
#include "verify/text/probe_text.h"

namespace {

using magpie::detail::give_back_byte;
using magpie::detail::scan::find_any;

constexpr uint16_t kPlusCodes = 1034;
constexpr uint16_t kHeaderBlocks = 1022;
constexpr uint16_t kGuillemetCommands = 1033;

constexpr int kBudget = 4096;
constexpr int kWordLimit = 50;
// A document that opens with a plus-code is almost certainly one.
constexpr int kOpeningPlusCode = 30;

constexpr uint8_t kHeaderMark = 0x0B;
constexpr uint8_t kFieldOpen = 0x0F;
constexpr uint8_t kFieldClose = 0x0E;
constexpr uint8_t kCommandOpen = 0xAE;
constexpr uint8_t kCommandClose = 0xAF;

constexpr uint16_t command(char a, char b) { return static_cast<uint16_t>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b)); }

constexpr uint16_t kCommands[] = {
    command('A', 'L'), command('B', 'B'), command('B', 'T'), command('C', 'O'), command('C', 'T'),
    command('D', 'A'), command('E', 'C'), command('E', 'L'), command('F', 'C'), command('F', 'D'),
    command('F', 'L'), command('F', 'M'), command('F', 'N'), command('F', 'R'), command('F', 'S'),
    command('I', 'P'), command('J', 'U'), command('L', 'B'), command('L', 'D'), command('L', 'L'),
    command('L', 'M'), command('L', 'S'), command('M', 'D'), command('N', 'B'), command('N', 'J'),
    command('N', 'S'), command('O', 'F'), command('P', 'A'), command('P', 'G'), command('P', 'L'),
    command('P', 'N'), command('P', 'S'), command('P', 'T'), command('R', 'F'), command('R', 'H'),
    command('R', 'M'), command('R', 'T'), command('S', 'F'), command('S', 'N'), command('S', 'P'),
    command('S', 'S'), command('T', 'M'), command('T', 'P'), command('T', 'R'), command('T', 'S'),
    command('U', 'S'), command('N', 'F'), command('D', 'F'), command('U', 'L'),
};
static_assert(std::size(kCommands) == 49);

// The commands by first letter: bit k of entry i stands for the command
// whose letters are 'A' + i and 'A' + k.
constexpr std::array<uint32_t, 26> build_command_bits() {
    std::array<uint32_t, 26> bits{};
    for (uint16_t c : kCommands) bits[(c >> 8) - 'A'] |= uint32_t{1} << ((c & 0xFF) - 'A');
    return bits;
}
constexpr auto kCommandBits = build_command_bits();

constexpr bool is_command(uint16_t value) {
    const unsigned first = (value >> 8) - unsigned{'A'};
    const unsigned second = (value & 0xFF) - unsigned{'A'};
    return first < 26 && second < 26 && ((kCommandBits[first] >> second) & 1) != 0;
}

// The table holds the listed commands and nothing else.
constexpr bool command_bits_match_list() {
    int set = 0;
    for (uint32_t word : kCommandBits)
        for (; word != 0; word &= word - 1) ++set;
    if (set != static_cast<int>(std::size(kCommands))) return false;
    for (uint16_t c : kCommands)
        if (!is_command(c)) return false;
    return true;
}
static_assert(command_bits_match_list());

constexpr bool is_plus_code(uint16_t c) { return c == 0xD1 || c == 0xD2 || c == 0xD4; }

// Bytes the scan only counts and remembers: all but the openers, the
// closers and the plus-codes.
constexpr std::array<bool, 256> build_ordinary() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = c != kHeaderMark && c != kFieldOpen && c != kCommandOpen && c != kCommandClose && !is_plus_code(c);
    return table;
}

constexpr auto kOrdinary = build_ordinary();

// The bytes the run search below stops at: exactly the others.
constexpr bool stops_run(int c) {
    return c == kHeaderMark || c == kFieldOpen || c == kCommandOpen || c == kCommandClose || c == 0xD1 || c == 0xD2 ||
           c == 0xD4;
}
constexpr bool run_stops_match_ordinary() {
    for (int c = 0; c < 256; ++c)
        if (kOrdinary[c] == stops_run(c)) return false;
    return true;
}
static_assert(run_stops_match_ordinary());
bool is_letter(uint16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_value_byte(uint16_t c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.';
}

class CommandScan {
public:
    explicit CommandScan(FIPROBE* probe) : probe_(probe) {}

    uint16_t run() {
        if (FIProbeSeek(probe_, 0, 0) != 0) return 0;
        uint16_t c = FIProbeGetByte(probe_);
        if (c == kProbeEnd) budget_ = 0;
        if (c == '+') {
            const uint16_t d = FIProbeGetByte(probe_);
            if (d == kProbeEnd) {
                budget_ = 0;
            } else if (is_plus_code(d)) {
                plus_ = kOpeningPlusCode;
                c = d;
            } else {
                give_back_byte(probe_);
            }
        }
        balanced_ = c != 0;
        while (budget_ > 0) {
            if (!examine(c)) return 0;
            // A block that used up the budget exactly ends the scan.
            if (budget_ == 0) break;
            if (kOrdinary[c]) pass_ordinary(c);
            prev2_ = prev_;
            prev_ = c;
            c = FIProbeGetByte(probe_);
            if (c == kProbeEnd) {
                if (open_ != 0) balanced_ = false;
                break;
            }
            if (--budget_ == 0) break;
        }
        return decide();
    }

private:
    // After an ordinary byte c, passes over the ordinary bytes that follow it
    // in the window (leaving one of the budget) as the byte loop would:
    // examining them changes nothing but the two bytes remembered.
    void pass_ordinary(uint16_t& c) {
        if (probe_->remaining <= 0) return;
        const uint8_t* const from = probe_->cursor;
        const uint8_t* const stop = from + std::min(probe_->remaining, budget_ - 1);
        const uint8_t* const at =
            from + find_any<kHeaderMark, kFieldOpen, kCommandOpen, kCommandClose, 0xD1, 0xD2, 0xD4>(
                       from, static_cast<size_t>(stop - from));
        const int32_t passed = static_cast<int32_t>(at - from);
        if (passed == 0) return;
        prev2_ = passed >= 3 ? at[-3] : passed == 2 ? c : prev_;
        prev_ = passed >= 2 ? at[-2] : c;
        c = at[-1];
        probe_->cursor += passed;
        probe_->remaining -= passed;
        budget_ -= passed;
    }

    // Answers false only when the probe cannot be put back after a failed
    // block or field.
    bool examine(uint16_t c) {
        switch (c) {
            case kHeaderMark:
                if (!blocks_possible_) return true;
                if (!(budget_ == kBudget || (prev2_ == '\r' && prev_ == '\n'))) {
                    blocks_possible_ = false;
                    return true;
                }
                return parse_or_rewind(&CommandScan::header_block);
            case kFieldOpen:
                if (!blocks_possible_) return true;
                return parse_or_rewind(&CommandScan::field);
            case kCommandOpen: {
                ++open_;
                const int32_t value = FIProbeGetWordBE(probe_);
                if (value < 0) {
                    budget_ = 1;  // the scan ends after the next byte
                } else if (is_command(static_cast<uint16_t>(value))) {
                    ++commands_;
                } else if (FIProbeSeek(probe_, -2, 1) != 0) {
                    budget_ = 1;
                }
                return true;
            }
            case kCommandClose:
                if (open_ > 0)
                    --open_;
                else
                    balanced_ = false;
                return true;
            default:
                if (is_plus_code(c) && prev_ == '+') ++plus_;
                return true;
        }
    }

    // Runs a block or field parser with a copy of the budget; on failure the
    // scan goes on from the opening byte, which is then passed over.
    bool parse_or_rewind(bool (CommandScan::*parse)(int&)) {
        const int64_t opening = FIProbeTell(probe_) - 1;
        int local = budget_;
        if ((this->*parse)(local)) {
            budget_ = local;
            return true;
        }
        blocks_possible_ = false;
        return FIProbeSeek(probe_, opening, 0) == 0;
    }

    // One header line after 0x0B: items "word value" separated by ",",
    // ended by CR LF. A lone word "J" is an item by itself.
    bool header_block(int& local) {
        enum class State { kBetween, kWord, kValue, kLineEnd };
        State state = State::kBetween;
        int items = 0, word = 0, value = 0;
        bool lone_j = false;
        for (;;) {
            if (local == 0) return true;
            const uint16_t c = FIProbeGetByte(probe_);
            --local;
            switch (state) {
                case State::kBetween:
                    if (c == ' ') break;
                    if (is_letter(c)) {
                        state = State::kWord;
                        word = 1;
                        lone_j = c == 'J';
                        break;
                    }
                    if (c == '\r' && items > 0) {
                        state = State::kLineEnd;
                        break;
                    }
                    return false;
                case State::kWord:
                    if (is_letter(c)) {
                        lone_j = false;
                        if (++word > kWordLimit) {
                            blocks_possible_ = false;
                            return false;
                        }
                        break;
                    }
                    if (c == ' ') {
                        state = State::kValue;
                        value = 0;
                        break;
                    }
                    if (c == ',' && lone_j) {
                        ++headers_;
                        ++items;
                        state = State::kBetween;
                        break;
                    }
                    return false;
                case State::kValue:
                    if (c == ',') {
                        if (value == 0 && !lone_j) return false;
                        ++headers_;
                        ++items;
                        state = State::kBetween;
                        break;
                    }
                    if (c == '\r') {
                        if (value == 0) return false;
                        ++headers_;
                        ++items;
                        give_back_byte(probe_);  // it ends the line
                        state = State::kBetween;
                        break;
                    }
                    if (is_value_byte(c)) {
                        ++value;
                        break;
                    }
                    return false;
                case State::kLineEnd:
                    return c == '\n';
            }
        }
    }

    // A field: printable bytes between 0x0F and 0x0E.
    bool field(int& local) {
        int content = 0;
        while (local > 0) {
            const uint16_t c = FIProbeGetByte(probe_);
            --local;
            if (c == kFieldClose) {
                if (content > 0) ++headers_;
                return true;
            }
            if (c < 0x1F || c > 0x7E) return false;
            ++content;
        }
        return true;
    }

    uint16_t decide() const {
        if (plus_ >= 32 && plus_ >= headers_ && plus_ >= commands_) return kPlusCodes;
        if (blocks_possible_ && headers_ >= 2 && headers_ >= plus_ && headers_ >= commands_) return kHeaderBlocks;
        if (balanced_ && commands_ >= 3 && commands_ >= plus_ && commands_ >= headers_) return kGuillemetCommands;
        return 0;
    }

    FIPROBE* probe_;
    int budget_ = kBudget;
    bool blocks_possible_ = true;
    bool balanced_ = true;
    int plus_ = 0;
    int headers_ = 0;
    int commands_ = 0;
    int open_ = 0;
    uint16_t prev_ = 0;
    uint16_t prev2_ = 0;
};

}  // namespace

uint16_t FIVerifyCommandCodes(FIPROBE* probe) {
    if (!probe) return 0;
    CommandScan scan(probe);
    return scan.run();
}
