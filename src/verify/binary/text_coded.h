// Verifiers of text-coded formats (drawing exchange files, C-source images,
// shell command files, business cards and calendars) and of word-processor
// documents with embedded command codes.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Drawing exchange file in text form: first group code 0, value "SECTION".
uint16_t FIVerifyDXF(FIPROBE* probe);
// X bitmap written as C source: two or four #define lines, then "static".
uint16_t FIVerifyXBM(FIPROBE* probe);
// X pixmap written as C source: it opens with the comment "/* XPM */".
uint16_t FIVerifyXPM(FIPROBE* probe);
// Shell command file: a [Shell] or [Taskbar] section within 10 lines.
uint16_t FIVerifyShellCommands(FIPROBE* probe);
// "BEGIN:VCARD" (1141) or "BEGIN:VCALENDAR" (1196).
uint16_t FIVerifyVCard(FIPROBE* probe);

// Reads one text line through the probe into buffer (capacity bytes, at
// most capacity - 1 characters, always 0-terminated). Answers 1, or 0 when
// the line ended at a NUL byte or at the end of the data.
int FIReadTextLine(char* buffer, uint32_t capacity, FIPROBE* probe);

// Text with embedded command codes: plus-codes (1034), 0x0B header blocks
// and 0x0F fields (1022), two-letter commands in guillemets (1033), or 0.
uint16_t FIVerifyCommandCodes(FIPROBE* probe);
