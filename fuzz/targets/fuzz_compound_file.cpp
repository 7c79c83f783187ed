// The compound-file reader and the storage handles over it: every directory
// entry walked, every stream read to its end (sequentially and from an
// offset the input chooses), every name looked up in every storage; then the
// input opened as a storage handle and every child stream and storage it
// names read, three levels deep.
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_compound_file)
