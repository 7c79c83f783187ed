// The cabinet view: a handle over the directory of a cabinet archive held in
// any stream, and member handles that deliver a member's unpacked bytes from
// memory.
//
// libmspack reads the cabinet through an mspack_system of our own whose
// "files" are the parent stream (for reading) and a memory buffer (for the
// member being unpacked), so nothing is written to disk and the library is
// never given a path. Open kind 42 on the view opens a member by an
// IOCABMEMBERREC: match value 1 by name, without regard to case; match value
// 0 the cabinet's first member. Members may also be listed and opened by
// their place in the cabinet, which names do not always tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "magpie/fi.h"

namespace magpie::detail {

// A member is unpacked whole into memory, so its length is bounded: the
// verifiers look at a member's first bytes, a small XML part or a small
// storage, and a tiny cabinet can claim gigabytes.
inline constexpr uint32_t kCabMemberLimit = 4 * 1024 * 1024;

// Reaching a member means unpacking its folder from the start up to the
// member's end. A compressed folder can expand a thousandfold, so a member
// that ends further than this into its folder does not open either.
inline constexpr uint32_t kCabFolderSpanLimit = 16 * 1024 * 1024;

// Open modes of kind 42: a plain stream over the member's bytes, or the
// bytes opened as IOOpen opens a file (a compound file becomes a storage).
inline constexpr uint32_t kCabMemberPlain = 9;
inline constexpr uint32_t kCabMemberAsFile = 1;

// A member opened in mode kCabMemberAsFile whose content is a structured
// storage carries the storage handle in this pointer-size field (counted
// from 0) of its handle object; the storage is the parent of child-open
// records for the member's streams.
inline constexpr size_t kCabMemberStorageField = 14;

// Opens a view of the cabinet that parent holds (open kind 41). The parent
// stays the caller's and must outlive the view and its members. Answers 0
// and *out, or a non-zero status with *out null when libmspack cannot read a
// cabinet there.
int32_t open_cab_view(HIOFILE parent, HIOFILE* out);

// True for handles made by open_cab_view.
bool is_cab_view(HIOFILE handle);

// What a view knows of a member before unpacking it.
struct CabMemberInfo {
    std::string name;  // as stored: UTF-8 when utf8, else one byte per character
    uint32_t size = 0;
    bool utf8 = false;
    // The member's folder begins in an earlier cabinet of a set, or its
    // data runs on into a later one: this cabinet alone may not unpack it.
    bool continued = false;
};

// The members of a view in the cabinet's own order (a cabinet may hold
// two of one name); empty for a handle that is not a view.
std::vector<CabMemberInfo> cab_view_members(HIOFILE view);

// Opens the member at index in that order, as open kind 42 opens one in
// mode (kCabMemberPlain or kCabMemberAsFile). Answers 0 and *out, or a
// non-zero status with *out null (IOERR_NOTFOUND past the last member).
int32_t open_cab_member_at(HIOFILE view, size_t index, uint32_t mode, HIOFILE* out);

// The storage handle of a member handle (kCabMemberStorageField), or null
// when the member is not a storage.
HIOFILE cab_member_storage(HIOFILE member);

}  // namespace magpie::detail
