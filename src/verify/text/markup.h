// Markup text: HTML told by its first tags.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Walks the first tags of a text stream (8-bit, or UTF-16 after a mark):
// HTML (1101, or 1181 in UTF-16), HTML saved by Word, Excel or PowerPoint
// (1147, 1148, 1149, by the namespaces declared on the html element), an
// XHTML instant-messenger history page (1344), or 0 for anything that is
// not tag-structured text. Reads about a kilobyte at most.
uint16_t FISniffHTML(FIPROBE* probe);
