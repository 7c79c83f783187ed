#include "engine/interpreter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>

#include "engine/opcodes.h"
#include "engine/verifier.h"

namespace magpie::detail {
namespace {

#include "signature_table.inc"

using namespace magpie::opcodes;

constexpr uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t le32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One compiled table: its bytes and where its records start.
struct Table {
    const unsigned char* bytes;
    const unsigned* offsets;
    unsigned count;
};

constexpr Table kFirst{kRecordTable, kRecordOffsets, kRecordCount};
constexpr Table kSecond{kExtendedTable, kExtendedOffsets, kExtendedCount};

static_assert(kExtendedFirst == kExtendedFirstRecord);
static_assert(kRecordCount < kExtendedFirstRecord);

// The walk steps from record to record by number. That visits what scanning
// for each record's end marker would only while no operand holds the marker
// and the offsets list every record in order; the build checks it.
constexpr bool records_follow_each_other(const Table& t) {
    if (t.count == 0 || t.offsets[0] != 0) return false;
    for (unsigned n = 0; n < t.count; ++n) {
        unsigned p = t.offsets[n];
        while (t.bytes[p] != 0xFF || (t.bytes[p + 1] != kOpRecordEnd && t.bytes[p + 1] != kOpTableEnd)) ++p;
        if (t.bytes[p + 1] != kOpRecordEnd) return false;
        if (n + 1 < t.count ? p + 2 != t.offsets[n + 1] : t.bytes[p + 2] != 0xFF || t.bytes[p + 3] != kOpTableEnd)
            return false;
    }
    return true;
}
static_assert(records_follow_each_other(kFirst));
static_assert(records_follow_each_other(kSecond));

// Most records begin by positioning and then testing one literal byte; on a
// typical input nearly all of them fail right there. Their position and
// byte, taken from the table at compile time, let the walk settle those
// from the window without running the interpreter.
struct FirstByteTest {
    uint32_t offset;
    int16_t byte;  // -1: the record does not begin that way
};

template <unsigned N>
constexpr std::array<FirstByteTest, N> first_byte_tests(const Table& t) {
    std::array<FirstByteTest, N> tests{};
    for (unsigned n = 0; n < N; ++n) {
        const uint8_t* p = t.bytes + t.offsets[n];
        tests[n] = {0, -1};
        if (p[0] != 0xFF) continue;
        // A literal FF is written FF FF; another FF begins an opcode.
        const uint8_t* first = p[1] == kOpStart ? p + 2 : p[1] == kOpSeek ? p + 6 : nullptr;
        if (!first || (first[0] == 0xFF && first[1] != 0xFF)) continue;
        tests[n] = {p[1] == kOpSeek ? le32(p + 2) : 0, first[0]};
    }
    return tests;
}

constexpr auto kFirstTests = first_byte_tests<kRecordCount>(kFirst);
constexpr auto kSecondTests = first_byte_tests<kExtendedCount>(kSecond);

// Runs of consecutive records that all test a literal first byte at offset
// 0: at the run's first record, the set of those bytes, so that an input
// whose first byte is in none of them passes the whole run at once.
struct FirstByteRun {
    uint16_t end = 0;  // the record after the run; 0 where no run starts
    uint64_t bytes[4] = {};
};

template <unsigned N>
constexpr std::array<FirstByteRun, N> first_byte_runs(const std::array<FirstByteTest, N>& tests) {
    std::array<FirstByteRun, N> runs{};
    // Records testing an FF stay out of the runs: JPEG files begin with FF
    // and are common, and the runs they would join could not be passed at
    // once on them.
    auto at_start = [&](unsigned n) { return tests[n].byte >= 0 && tests[n].byte != 0xFF && tests[n].offset == 0; };
    for (unsigned n = 0; n < N;) {
        if (!at_start(n)) {
            ++n;
            continue;
        }
        unsigned end = n;
        FirstByteRun run;
        for (; end < N && at_start(end); ++end) {
            const auto b = static_cast<unsigned>(tests[end].byte);
            run.bytes[b / 64] |= uint64_t{1} << (b % 64);
        }
        run.end = static_cast<uint16_t>(end);
        runs[n] = run;
        n = end;
    }
    return runs;
}

constexpr auto kFirstRuns = first_byte_runs<kRecordCount>(kFirstTests);
constexpr auto kSecondRuns = first_byte_runs<kExtendedCount>(kSecondTests);

// Runs of consecutive records that all begin with a class identifier test,
// or all with a root name test. Neither moves the probe when it fails, and
// the whole run fails at once on an input that is no storage, or whose root
// name could not be read.
struct InputRun {
    uint16_t end = 0;  // the record after the run; 0 where no run starts
    uint8_t op = 0;    // kOpClass or kOpRoot
};

template <unsigned N>
constexpr std::array<InputRun, N> input_runs(const Table& t) {
    auto op_of = [&](unsigned n) -> uint8_t {
        const uint8_t* p = t.bytes + t.offsets[n];
        return p[0] == 0xFF && (p[1] == kOpClass || p[1] == kOpRoot) ? p[1] : 0;
    };
    std::array<InputRun, N> runs{};
    for (unsigned n = 0; n < N;) {
        const uint8_t op = op_of(n);
        unsigned end = n + 1;
        while (op && end < N && op_of(end) == op) ++end;
        if (op && end - n > 1) runs[n] = {static_cast<uint16_t>(end), op};
        n = end;
    }
    return runs;
}

constexpr auto kFirstInputRuns = input_runs<kRecordCount>(kFirst);
constexpr auto kSecondInputRuns = input_runs<kExtendedCount>(kSecond);

bool root_name_matches(const uint8_t* pattern, FIPROBE* probe, uint16_t* root) {
    if (root[0] == 0xFFFF) FICaptureRootName(probe, root);
    if (root[0] == 0xFFFE) return false;
    for (int i = 0; i < 256; ++i) {
        if (root[i] != pattern[i]) return false;
        if (pattern[i] == 0) return true;
    }
    return false;
}

}  // namespace

bool class_id_matches(const uint8_t* p, const uint8_t* k) {
    if (std::memcmp(k + 8, p + 8, 8) != 0) return false;
    if (std::memcmp(k, p, 4) == 0) return std::memcmp(k + 4, p + 4, 4) == 0;
    return k[0] == p[3] && k[1] == p[2] && k[2] == p[1] && k[3] == p[0] &&  //
           k[4] == p[5] && k[5] == p[4] && k[6] == p[7] && k[7] == p[6];
}

uint16_t run_record(const uint8_t* rec, FIPROBE* probe, const RecordInputs& in) {
    const uint8_t* ip = rec;
    while (true) {
        if (*ip != 0xFF) {
            if (FIProbeGetByte(probe) != *ip) return 0;
            ++ip;
            continue;
        }
        const uint8_t code = ip[1];
        const uint8_t* arg = ip + 2;
        switch (code) {
            case 0xFF:
                if (FIProbeGetByte(probe) != 0xFF) return 0;
                ip = arg;
                break;
            case kOpSeek:
                if (!FIProbeSetPosition32(probe, le32(arg))) return 0;
                ip = arg + 4;
                break;
            case kOpStart:
                if (!FIProbeSetPosition32(probe, 0)) return 0;
                ip = arg;
                break;
            case kOpFromEnd: {
                HIOFILE h = probe->handle;
                uint32_t target = 0;
                if (h->seek(h, 2, static_cast<int32_t>(le32(arg))) != 0) return 0;
                if (h->tell(h, &target) != 0) return 0;
                if (!FIProbeSetPosition32(probe, target)) return 0;
                ip = arg + 4;
                break;
            }
            case kOpNot: {
                const uint16_t b = FIProbeGetByte(probe);
                if (b == kProbeEnd || b == arg[0]) return 0;
                ip = arg + 1;
                break;
            }
            case kOpRange:
                for (unsigned n = 0; n < arg[0]; ++n) {
                    const uint16_t b = FIProbeGetByte(probe);
                    if (b == kProbeEnd || b < arg[1] || b > arg[2]) return 0;
                }
                ip = arg + 3;
                break;
            case kOpWordOutside: {
                const uint16_t low = le16(arg + 1), high = le16(arg + 3);
                for (unsigned n = 0; n < arg[0]; ++n) {
                    const uint16_t b0 = FIProbeGetByte(probe);
                    const uint16_t b1 = FIProbeGetByte(probe);
                    // A value cut short by the end of the data fails, like
                    // every other test that reads past the end; folded into
                    // 16 bits it could otherwise pass as a value outside the
                    // range.
                    if (b0 == kProbeEnd || b1 == kProbeEnd) return 0;
                    const auto v = static_cast<uint16_t>(b0 + 256 * b1);
                    if (v == 0xFFFF || (v >= low && v <= high)) return 0;
                }
                ip = arg + 5;
                break;
            }
            case kOpSkip:
                if (FIProbeSkip(arg[0], probe) != 0) return 0;
                ip = arg + 1;
                break;
            case kOpEither: {
                const uint16_t b = FIProbeGetByte(probe);
                if (b == kProbeEnd || (b != arg[0] && b != arg[1])) return 0;
                ip = arg + 2;
                break;
            }
            case kOpAnyOf: {
                const uint16_t b = FIProbeGetByte(probe);
                const uint8_t n = arg[0];
                if (b == kProbeEnd || std::find(arg + 1, arg + 1 + n, b) == arg + 1 + n) return 0;
                ip = arg + 1 + n;
                break;
            }
            case kOpExtension: {
                const uint8_t n = arg[0];
                for (unsigned i = 0; i < n; ++i)
                    if (static_cast<uint8_t>(in.extension[i]) != arg[1 + i]) return 0;
                ip = arg + 1 + n;
                break;
            }
            case kOpClass:
                if (in.storage != 1 || !class_id_matches(arg, in.class_id)) return 0;
                ip = arg + 16;
                break;
            case kOpRoot: {
                if (!root_name_matches(arg, probe, in.root_name)) return 0;
                ip = arg + std::strlen(reinterpret_cast<const char*>(arg)) + 1;
                break;
            }
            case kOpYield:
                return le16(arg);
            case kOpCheck:
                return run_verifier(le16(arg), probe, VerifierArgs{in.extension, in.result});
            case kOpRecordEnd:
            case kOpTableEnd:
                return 0;
            default:
                ip = arg;  // an unknown opcode is passed over
                break;
        }
    }
}

namespace {

// True when the record fails at its first byte as the window shows it; the
// probe is then where positioning inside the window and reading one byte
// leave it.
inline bool fails_at_first_byte(const FirstByteTest& test, FIPROBE* probe) {
    if (test.byte < 0) return false;
    const int64_t at = FIProbeWindowIndex(probe, test.offset);
    if (at < 0 || probe->window[at] == test.byte) return false;
    probe->cursor = probe->window + at + 1;
    probe->remaining = static_cast<int32_t>(probe->filled - static_cast<uint32_t>(at) - 1);
    return true;
}

// True when the run of first-byte records starting at n fails as a whole on
// the window's first byte; the probe is then where the run's last record
// leaves it.
inline bool run_fails_at_first_byte(const FirstByteRun& run, FIPROBE* probe) {
    if (run.end == 0 || probe->windowStart != 0 || probe->filled == 0) return false;
    const uint8_t b = probe->window[0];
    if (run.bytes[b / 64] & (uint64_t{1} << (b % 64))) return false;
    probe->cursor = probe->window + 1;
    probe->remaining = static_cast<int32_t>(probe->filled - 1);
    return true;
}

// True when the run starting at n fails as a whole on what the driver
// already knows of the input.
inline bool run_fails_on_inputs(const InputRun& run, const RecordInputs& in) {
    if (run.op == kOpClass) return in.storage != 1;
    return run.op == kOpRoot && in.root_name[0] == 0xFFFE;
}

}  // namespace

uint16_t run_signature_record(unsigned number, FIPROBE* probe, const RecordInputs& in) {
    if (number >= kExtendedFirstRecord) {
        const unsigned i = number - kExtendedFirstRecord;
        if (fails_at_first_byte(kSecondTests[i], probe)) return 0;
        return run_record(kExtendedTable + kExtendedOffsets[i], probe, in);
    }
    if (fails_at_first_byte(kFirstTests[number], probe)) return 0;
    return run_record(kRecordTable + kRecordOffsets[number], probe, in);
}

namespace {

// Walks records [begin, end) of one table; on an answer, *found is the
// index of the record that gave it.
template <size_t N>
struct Walk {
    const Table& table;
    const std::array<FirstByteTest, N>& tests;
    const std::array<FirstByteRun, N>& runs;
    const std::array<InputRun, N>& input_runs;
};

const Walk<kRecordCount> kFirstWalk{kFirst, kFirstTests, kFirstRuns, kFirstInputRuns};
const Walk<kExtendedCount> kSecondWalk{kSecond, kSecondTests, kSecondRuns, kSecondInputRuns};

template <size_t N>
uint16_t walk_records(const Walk<N>& w, unsigned begin, unsigned end, FIPROBE* probe, const RecordInputs& in,
                      unsigned* found) {
    const Table& t = w.table;
    const auto& tests = w.tests;
    const auto& runs = w.runs;
    for (unsigned n = begin; n < end; ++n) {
        if (runs[n].end <= end && run_fails_at_first_byte(runs[n], probe)) {
            n = runs[n].end - 1u;
            continue;
        }
        if (const InputRun& run = w.input_runs[n]; run.end && run.end <= end && run_fails_on_inputs(run, in)) {
            n = run.end - 1u;
            continue;
        }
        if (!fails_at_first_byte(tests[n], probe))
            if (const uint16_t answer = run_record(t.bytes + t.offsets[n], probe, in)) {
                *found = n;
                return answer;
            }
        // The result slot holds 0 between records, whatever a verifier
        // that answered nothing left in it.
        if (in.result) *in.result = 0;
    }
    return 0;
}

}  // namespace

uint16_t run_signature_walk(unsigned* number, FIPROBE* probe, const RecordInputs& in) {
    // The order: the first table up to its text hand-off, the second table,
    // then the hand-off and whatever follows it.
    const unsigned start = *number;
    unsigned found = 0;
    if (start < kTextHandOff) {
        if (const uint16_t a = walk_records(kFirstWalk, start, kTextHandOff, probe, in, &found)) {
            *number = found;
            return a;
        }
    }
    if (start < kTextHandOff || start >= kExtendedFirstRecord) {
        const unsigned from = start >= kExtendedFirstRecord ? start - kExtendedFirstRecord : 0;
        if (const uint16_t a = walk_records(kSecondWalk, from, kExtendedCount, probe, in, &found)) {
            *number = kExtendedFirstRecord + found;
            return a;
        }
    }
    const unsigned from = start < kTextHandOff || start >= kExtendedFirstRecord ? kTextHandOff : start;
    if (const uint16_t a = walk_records(kFirstWalk, from, kRecordCount, probe, in, &found)) {
        *number = found;
        return a;
    }
    *number = kRecordCount;
    return 0;
}

const uint8_t* signature_table() { return kRecordTable; }
unsigned signature_record_count() { return kRecordCount; }
const uint8_t* extended_signature_table() { return kExtendedTable; }
unsigned extended_record_count() { return kExtendedCount; }
unsigned text_hand_off_record() { return kTextHandOff; }

const uint8_t* signature_record(unsigned number) {
    if (number >= kExtendedFirstRecord)
        return number - kExtendedFirstRecord < kExtendedCount ? kExtendedTable + kExtendedOffsets[number - kExtendedFirstRecord]
                                                             : nullptr;
    return number < kRecordCount ? kRecordTable + kRecordOffsets[number] : nullptr;
}

const char* signature_record_source(unsigned number) {
    if (number >= kExtendedFirstRecord)
        return number - kExtendedFirstRecord < kExtendedCount ? kExtendedSources[number - kExtendedFirstRecord] : nullptr;
    return number < kRecordCount ? kRecordSources[number] : nullptr;
}

int signature_record_number(const uint8_t* p) {
    // Pointers into different arrays compare only through std::less.
    const std::less<const uint8_t*> before;
    const bool second = !before(p, kExtendedTable) && before(p, kExtendedTable + sizeof kExtendedTable);
    const unsigned* begin = second ? kExtendedOffsets : kRecordOffsets;
    const unsigned* end = begin + (second ? kExtendedCount : kRecordCount);
    const auto offset = static_cast<unsigned>(p - (second ? kExtendedTable : kRecordTable));
    auto it = std::lower_bound(begin, end, offset);
    if (it == end || *it != offset) return -1;
    return static_cast<int>(it - begin) + (second ? static_cast<int>(kExtendedFirstRecord) : 0);
}

const uint8_t* next_record(const uint8_t* p) {
    while (true) {
        if (p[0] == 0xFF) {
            if (p[1] == kOpRecordEnd) return p + 2;
            if (p[1] == kOpTableEnd) return nullptr;
        }
        ++p;
    }
}

}  // namespace magpie::detail
