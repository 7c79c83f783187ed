// Verifiers of the binary family: media containers, fonts, fax data,
// pictures, word-processor and worksheet files, archive and data-file
// headers. Each answers a type ID, or 0 when its record does not match; any
// other answer (1999 included) ends the identification.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// --- media containers (media.cpp) -------------------------------------------

// ASF: audio, video or both from the stream properties objects (1716 to 1719),
// 1999 for a header that cannot be ASF. Entered just after the header GUID.
uint16_t FIVerifyASF(FIPROBE* probe);
// ISO base media: the brand of the "ftyp" box at offset 0 (1723 and refinements).
uint16_t FIVerifyISOMedia(FIPROBE* probe);
// MPEG-1 (1721) or MPEG-2 (1722) program and video streams.
uint16_t FIVerifyMPEGStream(FIPROBE* probe);
// RIFF forms: AVI, WAVE, WebP, CorelDRAW and others by their form type.
uint16_t FIVerifyRIFF(FIPROBE* probe);
// RealMedia: the first headers after ".RMF" must chain.
uint16_t FIVerifyRealMedia(FIPROBE* probe);
// MPEG audio: a chain of six frame headers, optionally behind ID3v2 tags.
uint16_t FIVerifyMPEGAudio(FIPROBE* probe);
// Reads an atom type at the current position into b0..b3 (0xFFFF for a
// missing byte); 1 when it names a QuickTime top-level atom, else 0.
int32_t FIIsQuickTimeAtom(FIPROBE* probe, uint16_t* b0, uint16_t* b1, uint16_t* b2, uint16_t* b3);

// --- fonts (fonts.cpp) ---------------------------------------------------------

// 1 when the sfnt table directory at base lists "head", "hhea" and "name"
// in this order, else 0.
int32_t FICheckSfntTables(FIPROBE* probe, uint32_t base);

// --- fax data (fax.cpp) --------------------------------------------------------

// A bit position in a fax sample: the byte and the bit within it, 0 being
// the most significant.
struct FIFAXCURSOR {
    uint8_t* byte;
    uint16_t bit;
};

// 1 when the sample (rewritten in place: every byte bit-reversed) holds four
// lines of one accepted page width, coded with modified Huffman codes.
int32_t FIVerifyFaxG3(uint8_t* sample, uint16_t count);
// Looks for pattern under mask in a 32-bit window sliding from the cursor
// over the remaining bytes; 0 when absent, 1 when it stands at the cursor, 2
// when found further on. On success the cursor is left skip bits past the
// start of the pattern.
int32_t FIFaxFindEOL(FIFAXCURSOR* cursor, uint16_t remaining, uint32_t mask, uint32_t pattern, uint16_t skip);
// Decodes one line of runs from the cursor (which stands just past an
// end-of-line code) with the white and black lookup tables; the line's width
// when it is an accepted page width, else 0.
uint16_t FIFaxDecodeLine(FIFAXCURSOR* cursor, const uint8_t* white, const uint8_t* black, uint16_t remaining);

// --- pictures (pictures.cpp) ---------------------------------------------------

uint16_t FIVerifyPICT(FIPROBE* probe);
uint16_t FIVerifyMacPaint(FIPROBE* probe);
uint16_t FIVerifyWordRecords(FIPROBE* probe);
uint16_t FIVerifyTaggedBlocks(FIPROBE* probe);

// --- word-processor and worksheet files (word_processors.cpp) -----------------

uint16_t FIVerifyHeaderBlockDoc(FIPROBE* probe);
uint16_t FIVerifyLayoutTrailer(FIPROBE* probe);
uint16_t FIVerifyFramedRecords(FIPROBE* probe);
uint16_t FIVerifyWordPro(FIPROBE* probe);
uint16_t FIVerifyHighBitWords(FIPROBE* probe);
uint16_t FIVerifyKiloBlocks(FIPROBE* probe);
uint16_t FIVerifyTrailerPointer(FIPROBE* probe);

// --- archive and data-file headers (archive_headers.cpp) ----------------------

// 0 when the block is a tar header, 1 otherwise.
int32_t FICheckTarHeader(const uint8_t* block, uint16_t count);
// Parses an octal tar field into *value; 0 when the field is valid, 1 when
// not. Under the ustar magic a field may hold a base-256 number (value 0).
int32_t FIParseOctalField(const uint8_t* field, int16_t width, uint32_t* value, bool ustar);
uint16_t FIVerifyEchoedBytes(FIPROBE* probe);
uint16_t FIVerifyMarkerEntries(FIPROBE* probe);
