// The cabinet view: the first member and every member the input's file
// entries name, opened as plain bytes and as a file (a member holding a
// compound file becomes a storage whose streams are read too), each read to
// its end.
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_cabinet)
