// The whole identification of an input held in memory, as FIIdFile on a file
// runs it (a compound file opens as a storage). Byte 0 chooses the file
// name's extension length (bits 0-2; 5-7 mean no name), whether the text
// fallback may run (bit 3), the probe window (bits 4-5) and whether the
// content comes through IOOpen or a caller's stream with short or failing
// reads (bits 6-7); the extension follows, then the content.
// fuzz/make_seeds writes each sample in this layout under its own extension.
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_identification)
