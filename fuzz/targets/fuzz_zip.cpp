// The ZIP view and the package library over it: every member listed and
// read to its end (and again after a seek back), folder entries and missing
// names opened; then the package relationships the verifiers ask for
// followed and the parts they lead to read, and the parts of the content
// types they ask for.
#include "fuzz_support.h"

MAGPIE_FUZZ_TARGET(magpie::hardening::walk_zip)
