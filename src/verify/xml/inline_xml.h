// In-line verifiers of the interpreter: xml formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// XML vocabularies and markup text (candidate 1190): runs the XML prolog
// sniffer and the HTML sniffer and combines their answers; HTML-looking
// text under a .pdf name is handed to the PDF verifier.
uint16_t FIVerifyXMLOrMarkup(FIPROBE* probe, const char* extension);

// XML message logs (candidate 1342): a "session" or "message" element with
// a "type" attribute among the first ten elements.
uint16_t FIVerifyXMLMessageLog(FIPROBE* probe);
