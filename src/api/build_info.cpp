// What produced an answer: the signature table the library was built with.
#include <cstdio>

#include "engine/interpreter.h"
#include "engine/opcodes.h"
#include "magpie/magpie.hpp"

namespace magpie {
namespace {

// The table ends with the last record's end marker (FF E0) followed by the
// table's (FF E1); the build checks that no operand holds either pair.
std::size_t table_length() {
    const unsigned count = detail::signature_record_count();
    const uint8_t* start = detail::signature_table();
    const uint8_t* p = count ? detail::signature_record(count - 1) : start;
    while (!(p[0] == 0xFF && p[1] == opcodes::kOpTableEnd)) ++p;
    return static_cast<std::size_t>(p + 2 - start);
}

// FNV-1a over the compiled bytes: a fingerprint that changes with any record,
// its order or its encoding, cheap enough to take once per process.
std::string fingerprint(const uint8_t* data, std::size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

}  // namespace

SignatureTableInfo signature_table_info() {
    static const SignatureTableInfo info = [] {
        SignatureTableInfo i;
        i.records = detail::signature_record_count();
        i.bytes = table_length();
        i.hash = fingerprint(detail::signature_table(), i.bytes);
        return i;
    }();
    return info;
}

}  // namespace magpie
