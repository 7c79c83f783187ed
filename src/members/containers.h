// The container readers of the member walk, one per container kind. Each
// lists the members of the container in stream and hands them to the
// walker; none writes anything anywhere, and each stops as soon as the
// walker says the input's walk has ended.
#pragma once

#include <string>

#include "magpie/fi.h"
#include "members/walker.h"

namespace magpie::detail::members {

// ZIP archives through the ZIP view; members the view does not deliver in
// full (larger than its read limit, or unreadable) through libarchive.
void walk_zip(Walker& walker, HIOFILE stream);
// tar, cpio, ar, 7z, RAR, ISO 9660, lha, WARC (compressed or not); xar
// archives are not opened (see archive_reader.cpp).
void walk_archive(Walker& walker, HIOFILE stream);
// One compressed stream (gzip, bzip2, xz, lzma, zstd, lz4, compress, lzip):
// its one member is the decompressed data, named from the outer name.
void walk_compressed(Walker& walker, HIOFILE stream, const std::string& outer_name);
// Cabinets through the cabinet view.
void walk_cabinet(Walker& walker, HIOFILE stream);
// Compound files: embedded objects (sub-storages with a class), OLE
// package payloads, message attachments.
// storage is the storage handle; raw opens the file's plain bytes.
void walk_storage(Walker& walker, HIOFILE storage, const Walker::RawOpener& raw);
// A mail message (MIME parts with a name or a non-text type, attached
// messages), or every message of an mbox file.
void walk_mail(Walker& walker, HIOFILE stream, bool mailbox);

}  // namespace magpie::detail::members
