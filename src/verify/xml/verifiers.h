// Verifiers of the xml family.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Vocabularies told by the first markup of the stream (8-bit or UTF-16):
// WML (1151), a DOCTYPE html (1182), SVG (2233), XLIFF (1234), XFDF (1176),
// playlists (1825), Word and Excel 2003 XML (1307, 1467) and their
// single-file packages (1308, 1487); a declared XML document that none of
// these decides goes to FIScanXMLElements. Answers 0 for anything else.
uint16_t FISniffXMLProlog(FIPROBE* probe);

// The first elements of a declared XML document, read with the XML reader:
// messenger history (1343), SVG (2233), WordprocessingML 2003 (1307), any
// other well-formed start (1150), or 0 when the document is not well-formed.
uint16_t FIScanXMLElements(FIPROBE* probe);

// Domino XML exports (candidate 2007): mail database (2015), mail message or
// small mail database (2016), other database or document (2017), mail rule
// (2018), or 2007 when the first elements do not tell.
uint16_t FIVerifyDominoXML(FIPROBE* probe);

// Cabinets (candidate 1820): InfoPath form templates (1823), OneNote
// packages (1824), cabinets whose first member is a storage with the
// streams "Header" and "1" (2217), or 1820 for any other cabinet.
uint16_t FIVerifyCabinet(FIPROBE* probe);
