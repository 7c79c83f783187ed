// The ZIP archive view: a handle over the central directory of a ZIP
// archive held in any stream, and member handles that deliver a member's
// inflated bytes.
//
// The archive is read through the parent stream's own operations, so files,
// memory buffers and a caller's own streams all work and nothing is copied
// to a temporary file. Members open by path through the member-open record
// (open kind 40 on the view), without regard to case.
//
// An archive whose central directory is missing or unreadable still opens
// when its members can be recovered from their local headers (a truncated
// download, a broken end record); such a view says so, and whoever answers
// from it reports the input as damaged.
#pragma once

#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

// A member handle never delivers more inflated bytes than this: the
// verifiers look at a member's first bytes or at a small XML part, and a
// small archive can claim (and inflate to) gigabytes.
inline constexpr int64_t kZipMemberReadLimit = 4 * 1024 * 1024;

// Item of IOSetInfo on a ZIP view: with a 32-bit value (kind 2), 0 matches
// member names without regard to case (the default), 1 matches them exactly.
inline constexpr uint32_t kZipInfoNameMatching = 39;
inline constexpr uint32_t kZipInfoKindDword = 2;

// Opens a view of the ZIP archive that parent holds. The parent stays the
// caller's and must outlive the view; it is read from wherever it is
// positioned and left wherever the view last read. Answers 0 and *out, or
// IOERR_BADFORMAT (with *out null) when no archive can be read there.
int32_t open_zip_view(HIOFILE parent, HIOFILE* out);

// True for handles made by open_zip_view.
bool is_zip_view(HIOFILE handle);

// True when the view's members were recovered from local headers because
// the central directory could not be read.
bool zip_view_recovered(HIOFILE view);

// IOSetInfo on a view; answers IOERR_UNSUPPORTED for items it does not know.
int32_t zip_view_set_info(HIOFILE view, uint32_t item, uint32_t kind, const void* value);

// The member directory in central-directory order: the number of members
// and each one's name (NUL-terminated, "/" separators; null for an index out
// of range or a handle that is not a view). Names stay valid while the view
// is open.
uint64_t zip_view_member_count(HIOFILE view);
const char* zip_view_member_name(HIOFILE view, uint64_t index);
// Opens the member at index of the directory, as a member opened by name
// would be; archives may hold several members of one name, and each opens
// this way.
int32_t open_zip_view_member(HIOFILE view, uint64_t index, HIOFILE* out);

}  // namespace magpie::detail
