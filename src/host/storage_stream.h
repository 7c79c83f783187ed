// Structured storages as stream handles.
//
// A storage handle answers info query 4 with 0 and query 5 with its class
// identifier, and opens its children by name with open kinds 11 (streams)
// and 12 (storages); names compare without regard to case, as the
// compound-file format orders them, and an 8-bit name is widened byte by
// byte (so the byte 0x05 followed by "SummaryInformation" names the
// summary-information stream). Its own byte view reads as zero bytes over
// the file's length (a child storage's over none), with seek and tell
// working: the raw sectors are not exposed, byte signatures of plain formats
// do not match, a text sample reads as binary, and an empty-file test still
// sees the file's size. Child streams read
// the stream's real bytes; child storages are storage handles of the same
// kind. Every handle closes with its own close operation, in any order: the
// compound file and the stream under it live until the last one is closed.
#pragma once

#include "magpie/fi.h"

namespace magpie::detail {

// When *handle holds a sound compound file, replaces it by a storage handle
// that owns the original (closing it when the last handle over the file is
// closed) and answers true. Otherwise leaves *handle as it was, positioned at
// offset 0, and answers false: a stream that only starts like a compound
// file stays a plain stream.
bool open_as_storage(HIOFILE* handle);

}  // namespace magpie::detail
