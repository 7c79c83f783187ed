// Verifiers of the text family: the text fallback, mail and news, encoded
// attachments, function-code documents and PDF headers away from offset 0.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Text fallback: classifies a sample of at most 4096 bytes from the start of
// the stream as 7-bit (4022), 8-bit (4005), UTF-8 (4025), UTF-16 (4003),
// EBCDIC-like (1184) or not text (1999). The answer is also stored in *result
// when result is not null.
uint16_t FIClassifyText(FIPROBE* probe, uint16_t* result);

// Mail and news headers read from the probe's current position. extension is
// the driver's 5-byte extension buffer; line is a caller's buffer of
// kMailLineBufferSize bytes; start_line and mode are 0 at the top level (a
// recursive call for the first body part passes its own). Answers 0 or one
// of 1132, 1187, 1192 to 1195, 1198, 1356, 1370, 1371, 1817.
uint16_t FIVerifyMail(FIPROBE* probe, const char* extension, uint16_t start_line, char* line, uint16_t mode);

// Rewrites a header line of length bytes in place: ASCII letters in lower
// case, parenthesised comments removed. Answers the new length, and sets
// *bad when the line holds a byte 0 or above 127 (the rewriting stops there).
uint16_t FIFoldHeaderLine(char* line, uint16_t length, bool* bad);

// Encoded attachments: uuencode (4050, 4051), xxencode (4052, 4053), yEnc
// (4054, 4055) and BinHex 4.0 (4056, 4057), or 0.
uint16_t FIDetectEncodedText(FIPROBE* probe);

// Reads one line into line (kLineBufferSize bytes) and answers the number of
// bytes stored, at most 1022; the line end (LF, CR, either pair, FF) is not
// stored, the text is 0-terminated. A longer line is cut and its rest is
// read as the next line.
uint16_t FIReadLine(FIPROBE* probe, char* line);

// One line of uuencoded data of length bytes; expected is the sequence
// character the line may end with (0 when none is known yet). May rewrite
// spaces of the line as '`' when it carries a sequence character.
bool FIIsUULine(char* line, uint16_t length, char expected);
// One line of xxencoded data of length bytes.
bool FIIsXXLine(const char* line, uint16_t length);

// Documents of text bytes interleaved with function codes 0xBC to 0xFF:
// 1023 (first generation), 1035 (only the alternative lengths), or 0.
uint16_t FIVerifyFunctionCodeDoc(FIPROBE* probe);
// Right after a function code: a big-endian length N (1 <= N < 3072), N
// bytes, and N again. On success the probe stands after the second length;
// otherwise it is put back where it was.
bool FIIsFramedFunction(FIPROBE* probe);

// A "%PDF-1.x" header within the first 2127 bytes (after an optional UTF-8
// byte-order mark): 1557, or 0.
uint16_t FIVerifyPDF(FIPROBE* probe);
// Candidate 1557 of the table's record without tests: FIVerifyPDF, else a
// damaged header line ("%PDF1.4", "%PDF-" alone, a character replaced)
// whose file still ends with "startxref", an offset and "%%EOF" in its last
// kilobyte: 1557 with the damaged flag set. 0 otherwise.
uint16_t FIVerifyPDFCandidate(FIPROBE* probe);

namespace magpie::detail {

inline constexpr uint32_t kLineBufferSize = 1024;      // FIReadLine's buffer
inline constexpr uint32_t kMailLineBufferSize = 1024;  // FIVerifyMail's buffer

}  // namespace magpie::detail
