// In-line verifiers of the interpreter: text formats, and the mail block
// that prepares the mail verifier's line buffer.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Mail and news messages: positions at offset 0 and runs FIVerifyMail with
// a line buffer of its own.
uint16_t FIVerifyMailMessage(FIPROBE* probe, const char* extension);

// An escape-sequence header: ESC "[" any zeros "1$K".
uint16_t FIVerifyEscapeHeader(FIPROBE* probe);
// Two document formats told by a marker sequence "|N" ... "@" ... "|O" in
// the 100 bytes after their header (candidates 1021 and 1077).
uint16_t FIVerifyMarkerSequence(FIPROBE* probe, uint16_t candidate);
// Encrypted Ami Pro documents: a text line after "[encrypt]", then mostly
// high bytes.
uint16_t FIVerifyAmiProEncrypted(FIPROBE* probe);
// FrameMaker MIF: the version digit after "<MIFFile", and a Japanese mark.
uint16_t FIVerifyMIF(FIPROBE* probe);
// CAN database text: two of the section keywords BS_, BU_, BO_.
uint16_t FIVerifyCANDatabase(FIPROBE* probe);
// A file that begins with an XMP packet: the packet id after its begin
// attribute, which holds a UTF-8 mark or nothing.
uint16_t FIVerifyXMPPacket(FIPROBE* probe);
// Instant-messaging session logs: "Session Start (...): " and a weekday.
uint16_t FIVerifySessionLog(FIPROBE* probe);
// DIF spreadsheet text: TABLE, VECTORS, TUPLES and DATA header lines.
uint16_t FIVerifyDIF(FIPROBE* probe);
// IGES: the start section's numbered 80-column cards, or a global card 1.
uint16_t FIVerifyIGES(FIPROBE* probe);
// PostScript: "%!PS" (or "%PS") within the first lines, also after a print
// job header; the binary header of EPS files.
uint16_t FIVerifyPostScript(FIPROBE* probe, const char* extension);
// Portable bitmap, graymap, pixmap and arbitrary map headers.
uint16_t FIVerifyPortableMap(FIPROBE* probe);
// DWF drawings: the version number of the "(DWF V" header.
uint16_t FIVerifyDWF(FIPROBE* probe);
// SVG text that opens with "<svg" in UTF-8 or UTF-16.
uint16_t FIVerifySVGText(FIPROBE* probe);
// SGML documents carrying a "START UKJENT" marker.
uint16_t FIVerifySGMLMarker(FIPROBE* probe);
