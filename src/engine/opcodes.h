// Opcodes of the signature table's byte code, shared by the build-time
// compiler and the interpreter. A byte other than 0xFF is a literal; 0xFF
// introduces an opcode (FF FF is the literal 0xFF). Operands are
// little-endian.
#pragma once

#include <cstdint>

namespace magpie::opcodes {

enum : uint8_t {
    kOpSeek = 0x01,         // 32-bit absolute offset
    kOpNot = 0x03,          // one byte that exists and differs from the operand
    kOpRange = 0x04,        // count, low, high: bytes within low..high
    kOpWordOutside = 0x05,  // count, 16-bit low and high: words outside the range
    kOpSkip = 0x06,         // count of bytes to skip
    kOpYield = 0x08,        // 16-bit type ID
    kOpStart = 0x0A,        // position at offset 0
    kOpCheck = 0x0C,        // 16-bit candidate handed to its verifier
    kOpEither = 0x0D,       // one byte equal to either operand
    kOpExtension = 0x0E,    // count, then the extension's first characters
    kOpFromEnd = 0x0F,      // signed 32-bit offset from the end
    kOpClass = 0x10,        // 16-byte class identifier
    kOpRoot = 0x11,         // NUL-terminated root name
    kOpRecordEnd = 0xE0,
    kOpTableEnd = 0xE1,
    kOpAnyOf = 0xE3,        // count, then the bytes allowed
};

}  // namespace magpie::opcodes
