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

namespace magpie::detail {

// A looser walk for what FISniffHTML leaves at 0: comments are stepped over
// without counting against the 512-byte budget (up to 16 KiB of them), and a
// first element that only opens HTML (div, p, h1 to h6, table, ul, ol, with
// or without attributes) answers HTML. Same answers otherwise.
uint16_t sniff_html_loosely(FIPROBE* probe);

}  // namespace magpie::detail
