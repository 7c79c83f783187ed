// The XML reader's scanner against the full parser: the same document read
// both ways must give the same tags, attributes, text and statuses (byte 0
// as for fuzz_xml, bit 3 reading the text of every opening tag and bit 4
// asking for attributes after the text on every other tag).
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_xml_paths)
