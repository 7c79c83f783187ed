// The XML pull reader: every tag of the document, the attributes the
// verifiers ask for on each opening tag and the text of every element, with
// the element-sequence option when bit 0 of the first byte is set, over a
// stream with short or failing reads as bits 1-2 choose (the document
// follows that byte).
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_xml)
