/*
 * Takes raw input bytes through the library's readers and gathers what happened in a Walk: whether
 * the input opened, how many items were seen, how much was read, and which contracts broke. Each
 * walker opens a stream over the bytes, visits what the reader exposes and drains it through
 * shared helpers that keep the totals. A refused open ends a walk early without a fault, since
 * damaged input may be refused. The identification and XML walkers take their first byte as
 * settings, so one input fixes both the content and the way it is read.
 */
#include "hardening/walkers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "catalogue/catalogue.h"
#include "host/cab_view.h"
#include "host/compound_file.h"
#include "host/file_stream.h"
#include "host/stream.h"
#include "host/xml_pass.h"
#include "host/zip_view.h"
#include "magpie/fi.h"
#include "magpie/host.h"

namespace magpie::hardening {
namespace {

using detail::ChainCursor;
using detail::CompoundFile;
using detail::OwnedHandle;

// Records a broken contract with its text and place, and lets the walk go on, so one run can
// report several. The do/while wrapper makes the macro a single statement, usable under an
// unbraced if or for. The code after a check must still cope with the condition being false.
#define WALK_CHECK(walk, condition)                                                                 \
    do {                                                                                            \
        if (!(condition))                                                                           \
            (walk).faults.push_back(#condition " (" __FILE__ ":" + std::to_string(__LINE__) + ")"); \
    } while (0)

// A plain stream over the bytes: a compound file stays a byte stream here
// (IOOpen would make it a storage).
OwnedHandle plain_stream(const uint8_t* data, size_t size, const char* name = nullptr) {
    HIOFILE h = nullptr;
    if (detail::open_memory_stream(data, size, name, &h) != 0) return {};
    return OwnedHandle(h);
}

// Reads h to its end in chunks, at most limit bytes; answers the count.
uint64_t drain(Walk& w, HIOFILE h, uint64_t limit) {
    // The limit is tested between reads and does not shorten the last one: with a limit of 512,
    // the first read still asks for 16384 bytes.
    uint8_t chunk[16384];
    uint64_t total = 0;
    while (total < limit) {
        uint32_t count = 0;
        if (h->read(h, chunk, sizeof chunk, &count) != 0) break;
        WALK_CHECK(w, count <= sizeof chunk);
        // A count larger than the buffer has just been recorded as a fault; it ends the loop
        // before it can enter the totals. A count of 0 is the end of the stream.
        if (count == 0 || count > sizeof chunk) break;
        total += count;
    }
    w.bytes_read += total;
    // The largest single drain is kept apart from the sum, because the tests hold it against the
    // bound of one member or stream.
    w.largest_read = std::max(w.largest_read, total);
    return total;
}

// A caller's own stream over the bytes that is unpleasant in one of two
// ways: reads deliver at most a few bytes each, or reads fail once half the
// bytes were delivered. Archive views and ranges open over it as over any
// plain stream.
struct UnpleasantStream : MagpieStream {
    // The bytes are borrowed, not copied, so they must outlive the stream.
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int64_t pos = 0;
    uint32_t most_per_read = 0;  // 0: no limit
    int64_t fail_after = -1;     // bytes delivered before reads fail; -1: never
    bool fail_at_offset = false; // reads fail from the offset fail_after on, wherever they start
    int64_t delivered = 0;
    std::string name;

    // Valid only for handles that this class made: the cast goes from the base to the derived type
    // without a check.
    static UnpleasantStream* of(HIOFILE h) { return static_cast<UnpleasantStream*>(h); }

    // Fills the base's table of operations. The lambdas capture nothing and find their object
    // through the handle they are given.
    UnpleasantStream() {
        close = [](HIOFILE h) -> int32_t {
            // The stream deletes itself, so it has to be created with new, and the handle is dead
            // after close.
            delete of(h);
            return 0;
        };
        read = [](HIOFILE h, void* buffer, uint32_t want, uint32_t* count) -> int32_t {
            UnpleasantStream* s = of(h);
            *count = 0;
            // The two modes differ after a seek back. With 100 bytes and fail_after 50, the
            // counting mode keeps failing once 50 bytes were delivered, even at offset 0, while
            // the offset mode reads the first half again as often as asked.
            if (s->fail_after >= 0 && (s->fail_at_offset ? s->pos : s->delivered) >= s->fail_after) return IOERR_READ;
            // A seek may have left pos beyond the end; the inner maximum turns that into a
            // successful read of 0 bytes instead of a negative count.
            int64_t n = std::min<int64_t>(want, std::max<int64_t>(0, s->size - s->pos));
            // Cuts the read at the failing offset, so the same bytes arrive whatever the read
            // size. With 100 bytes and fail_after 50, a read of 80 gets 50 and the next one fails;
            // the counting mode would deliver all 80 first. The check above guarantees pos is
            // below fail_after here, so n stays positive or zero.
            if (s->fail_at_offset && s->fail_after >= 0) n = std::min<int64_t>(n, s->fail_after - s->pos);
            if (s->most_per_read) n = std::min<int64_t>(n, s->most_per_read);
            if (n > 0) std::memcpy(buffer, s->data + s->pos, static_cast<size_t>(n));
            s->pos += n;
            s->delivered += n;
            *count = static_cast<uint32_t>(n);
            return 0;
        };
        write = [](HIOFILE, const void*, uint32_t, uint32_t*) -> int32_t { return IOERR_UNSUPPORTED; };
        seek = [](HIOFILE h, uint16_t whence, int32_t offset) { return move(h, whence, offset); };
        tell = [](HIOFILE h, uint32_t* position) -> int32_t {
            *position = static_cast<uint32_t>(of(h)->pos);
            return 0;
        };
        info = [](HIOFILE h, uint32_t query, void* buffer) -> int32_t {
            UnpleasantStream* s = of(h);
            switch (query) {
                case IOINFO_HAS_64BIT:
                    return 0;
                case IOINFO_NAME_FORM:
                    *static_cast<uint32_t*>(buffer) = 2;
                    return 0;
                case IOINFO_NAME:
                    // A stream made without a name refuses the query rather than answering an
                    // empty name.
                    if (s->name.empty()) return IOERR_UNSUPPORTED;
                    detail::copy_name(static_cast<char*>(buffer), 260, s->name.c_str());
                    return 0;
                default:
                    // Other queries are refused, the one for a storage included, so a compound
                    // file behind this stream is presented as plain bytes.
                    return IOERR_UNSUPPORTED;
            }
        };
        open = detail::plain_stream_open;
        seek64 = [](HIOFILE h, uint16_t whence, int64_t offset) { return move(h, whence, offset); };
        tell64 = [](HIOFILE h, int64_t* position) -> int32_t {
            *position = of(h)->pos;
            return 0;
        };
    }

    static int32_t move(HIOFILE h, uint16_t whence, int64_t offset) {
        UnpleasantStream* s = of(h);
        // A whence above 2 also gets the end as its base here, but the next line refuses it before
        // pos changes. With size 100, whence 2 and offset -10 lead to 90.
        const int64_t base = whence == 0 ? 0 : whence == 1 ? s->pos : s->size;
        // Positions before the start are refused and leave pos as it was; positions past the end
        // are accepted.
        if (whence > 2 || base + offset < 0) return IOERR_BADPARAM;
        s->pos = base + offset;
        return 0;
    }
};

// Kind 0: a plain memory stream; 1: reads of at most 7 bytes; 2: reads of
// one byte; 3: reads that fail once half the bytes were delivered.
OwnedHandle unpleasant_or_plain(unsigned kind, const uint8_t* data, size_t size, const char* name,
                                bool fail_at_offset = false) {
    if (kind == 0) return plain_stream(data, size, name);
    auto* s = new UnpleasantStream();
    s->data = data;
    s->size = static_cast<int64_t>(size);
    // The name is copied, so the caller's string need not live on. A null name becomes an empty
    // one, which the name query treats as none.
    s->name = name ? name : "";
    if (kind == 1) s->most_per_read = 7;
    if (kind == 2) s->most_per_read = 1;
    // For inputs of 0 or 1 byte the half is 0, which makes the very first read fail; only a
    // negative value means never.
    if (kind == 3) s->fail_after = s->size / 2;
    s->fail_at_offset = fail_at_offset;
    return OwnedHandle(s);
}

// --- compound files ------------------------------------------------------------

// At most this much of one stream is read: a declared size may be 4 GiB, and
// the chain walk is what is under test, not the copying.
constexpr uint64_t kStreamReadLimit = 1u << 20;
// Caps the names taken from the input. Each name is looked up in every storage the reader finds
// and again at each nesting level of the storage walk, so the work multiplies with the list.
constexpr size_t kMaxDirectoryNames = 48;

// Some literals are split after the escape because a hex escape takes every hex digit that
// follows: "\x05D" would be the one character 0x5D, not 0x05 and a D. Before S or O, which are not
// hex digits, no split is needed.
const char* const kStorageNames[] = {
    "WordDocument",
    "1Table",
    "0Table",
    "Data",
    "Workbook",
    "Book",
    "PowerPoint Document",
    "\x05SummaryInformation",
    "\x05"
    "DocumentSummaryInformation",
    "EncryptedPackage",
    "EncryptionInfo",
    "\x06"
    "DataSpaces",
    "__substg1.0_001A001F",
    "__properties_version1.0",
    "Contents",
    "CONTENTS",
    "Equation Native",
    "VisioDocument",
    "Quill",
    "PerfectOffice_MAIN",
    "\x01"
    "CompObj",
    "\x01Ole",
};

// The reader keeps no names, so the names looked up are those a directory
// sector of the input would hold (every 128-byte slot after the header with
// a plausible name length), then the names the verifiers ask for.
std::vector<std::u16string> directory_names(const uint8_t* data, size_t size) {
    std::vector<std::u16string> names;
    // Slots are tested at every 128 bytes without following the sector chain, so entries the
    // damaged structures no longer reach still give their names. Other data that happens to pass
    // the length test only adds a name to look up.
    for (size_t at = 512; at + 128 <= size && names.size() < kMaxDirectoryNames; at += 128) {
        const size_t bytes = data[at + 64] | (data[at + 65] << 8);
        // The length is in bytes and includes the two-byte terminator: 4 is one character, 64
        // fills the whole name field, and an odd length cannot be 16-bit text.
        if (bytes < 4 || bytes > 64 || bytes % 2) continue;
        std::u16string name;
        // Stops short of the terminator: a length of 10 gives k = 0, 2, 4 and 6, a name of four
        // characters.
        for (size_t k = 0; k + 2 < bytes; k += 2)
            name += static_cast<char16_t>(data[at + k] | (data[at + k + 1] << 8));
        names.push_back(name);
    }
    for (const char* n : kStorageNames) {
        std::u16string name;
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended into
        // 0xFFxx.
        for (const char* p = n; *p; ++p) name += static_cast<unsigned char>(*p);
        names.push_back(name);
    }
    return names;
}

// The storage calls take 8-bit names, so characters from 0x100 on become '?'. Such an entry is
// looked up under its true name only by walk_reader, which passes 16-bit text.
std::string narrow(const std::u16string& name) {
    std::string out;
    for (char16_t c : name) out += static_cast<char>(c < 0x100 ? c : '?');
    return out;
}

void read_entry(Walk& w, CompoundFile& file, uint32_t entry, uint64_t offset, uint32_t chunk) {
    std::vector<uint8_t> buffer(chunk);
    // One cursor serves all reads of this call, which only move forward. A read from another
    // offset is a new call and starts with a fresh cursor.
    ChainCursor cursor;
    uint64_t total = 0;
    while (total < kStreamReadLimit) {
        const uint32_t got = file.read(entry, offset + total, buffer.data(), chunk, cursor);
        WALK_CHECK(w, got <= chunk);
        if (got == 0 || got > chunk) break;
        total += got;
    }
    // The offset is made from input bytes and may lie past the stream's end, where delivering
    // nothing is right; hence the exception for 0. Otherwise the read has to end within the
    // declared size: with 100 bytes declared and offset 40, at most 60 may come.
    WALK_CHECK(w, total == 0 || offset + total <= file.declared_size(entry));
    w.bytes_read += total;
    w.largest_read = std::max(w.largest_read, total);
}

// Drives the reader by entry index, so entries that no looked-up name leads to are read too. It
// indexes into data without a check and relies on its caller to refuse inputs under 512 bytes.
void walk_reader(Walk& w, const uint8_t* data, size_t size, const std::vector<std::u16string>& names) {
    // Declared before the file opened over it, so that it is destroyed after it.
    OwnedHandle source = plain_stream(data, size);
    if (!source) return;
    std::unique_ptr<CompoundFile> file = CompoundFile::open(source.get());
    if (!file) return;
    w.opened = true;
    const uint32_t count = file->entry_count();
    // The chunk size and the offset of the second read come from the input.
    const uint32_t chunk = 64 + (data[size - 1] * 37u) % 9000u;
    // The chunk above ranges from 64 to 9055 bytes. Two input bytes give an offset up to 65535 *
    // 13 = 851,955; bytes 1 and 2, for example, give 258 * 13 = 3354. Reads therefore begin and
    // end inside sectors as well as on their borders.
    const uint64_t offset = (uint64_t{data[size / 2]} << 8 | data[size / 3]) * 13u;
    for (uint32_t e = 0; e < count; ++e) {
        ++w.items;
        // An entry may have no class identifier. The copy is made for the sake of reading all 16
        // bytes; its result is not used.
        if (const uint8_t* id = file->class_id(e)) {
            uint8_t copy[16];
            std::memcpy(copy, id, sizeof copy);
        }
        if (file->is_stream(e)) {
            read_entry(w, *file, e, 0, chunk);
            read_entry(w, *file, e, offset, 4096);
        }
        if (file->is_storage(e))
            for (const std::u16string& n : names) {
                const uint32_t child =
                    file->find_child(e, reinterpret_cast<const uint16_t*>(n.data()), n.size());
                // The answer is used as an entry index, so it must be the no-entry mark or lie
                // below the count.
                WALK_CHECK(w, child == detail::kNoEntry || child < count);
            }
    }
}

// Repeats the lookups through stream handles, trying every name both as a stream and as a storage.
// The depth ends the recursion even where a damaged directory makes a storage its own descendant;
// a start value of 3 reaches three levels below the root.
void walk_storage(Walk& w, HIOFILE storage, const std::vector<std::u16string>& names, int depth) {
    uint8_t id[16];
    // The answer is ignored: the query is made for its own sake, and the walk goes on whether or
    // not there is an identifier.
    storage->info(storage, IOINFO_CLASS_ID, id);
    for (const std::u16string& n : names) {
        const std::string name = narrow(n);
        OwnedHandle child;
        if (detail::open_child(storage, IOOPEN_CHILD_STREAM, name.c_str(), child) == 0) {
            HIOFILE c = child.get();
            drain(w, c, kStreamReadLimit);
            // Reads again from the start, so that a stream already read to its end, or stopped by
            // damage, also has to cope with a rewind.
            if (c->seek(c, 0, 0) == 0) drain(w, c, 1024);
        }
        if (depth > 0 && detail::open_child(storage, IOOPEN_CHILD_STORAGE, name.c_str(), child) == 0) {
            HIOFILE c = child.get();
            WALK_CHECK(w, c->info(c, IOINFO_IS_STORAGE, nullptr) == 0);
            walk_storage(w, c, names, depth - 1);
        }
    }
}

// --- ZIP archives and packages --------------------------------------------------

// Reading stops after this many bytes over all members: a member delivers at
// most its bound, and a small input can hold many members.
constexpr uint64_t kArchiveReadLimit = 16u << 20;

const char* const kRelationshipTypes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/office/2006/relationships/officeDocument",
    "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
    "http://schemas.microsoft.com/visio/2010/relationships/document",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties",
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
};

const char* const kContentTypes[] = {
    "application/vnd.openxmlformats-officedocument.extended-properties+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.openxmlformats-package.core-properties+xml",
};

// Reads members by the names the view lists, under one budget for the whole archive. A member that
// does not open is no fault, as its header may be damaged.
void walk_members(Walk& w, HIOFILE view) {
    const uint64_t count = detail::zip_view_member_count(view);
    for (uint64_t i = 0; i < count; ++i) {
        ++w.items;
        const char* name = detail::zip_view_member_name(view, i);
        WALK_CHECK(w, name != nullptr);
        // Goes on instead of leaving the loop when the budget is spent, so that items still counts
        // every member; the test with 10,000 members depends on it. It also keeps the subtraction
        // in the drain call below from wrapping round.
        if (!name || w.bytes_read >= kArchiveReadLimit) continue;
        OwnedHandle member;
        if (detail::open_child(view, IOOPEN_ZIP_MEMBER, name, member) != 0) continue;
        HIOFILE m = member.get();
        const uint64_t n = drain(w, m, kArchiveReadLimit - w.bytes_read);
        WALK_CHECK(w, n <= static_cast<uint64_t>(detail::kZipMemberReadLimit));
        if (m->seek(m, 0, 0) == 0) drain(w, m, 512);
    }
    // The index just past the last member must answer null, not a stale or foreign name.
    WALK_CHECK(w, detail::zip_view_member_name(view, count) == nullptr);
    // Names that need not match a member: folder prefixes, a missing one and the empty one. Either
    // answer is accepted, but a handle that does come back must be readable.
    for (const char* name : {"META-INF/", "word/", "no such member", ""}) {
        OwnedHandle member;
        if (detail::open_child(view, IOOPEN_ZIP_MEMBER, name, member) == 0) drain(w, member.get(), 4096);
    }
}

void read_part(Walk& w, PKGPART part) {
    // The stream stays with its part: it is not closed here, only the part is, and only after the
    // drain.
    if (HIOFILE h = PKGGetHIOFILE(part)) drain(w, h, 1u << 20);
    WALK_CHECK(w, PKGCloseFile(part) == 0);
}

void walk_package(Walk& w, HIOFILE view) {
    PKGHANDLE package = nullptr;
    if (PKGInitEx(view, &package) != 0) {
        // A failed init can still have set the handle, which then has to be released.
        if (package) PKGDeinit(package);
        return;
    }
    for (const char* type : kRelationshipTypes) {
        PKGRELATTR rel{};
        if (PKGGetRelAttrByType(&rel, 0, type, package) != 0) continue;
        WALK_CHECK(w, rel.target != nullptr);
        if (!rel.target) continue;
        // The target comes with a length, but the open call takes a bare pointer; the copy
        // supplies the terminating zero.
        const std::u16string target(reinterpret_cast<const char16_t*>(rel.target), rel.targetLength);
        PKGPART part = nullptr;
        if (PKGOpenFileByTarget(&part, reinterpret_cast<const uint16_t*>(target.c_str()), package) == 0)
            read_part(w, part);
    }
    for (const char* type : kContentTypes)
        for (uint32_t skip = 0; skip < 3; ++skip) {
            // Each round starts the search from another cursor value, 0 to 2. The first round that
            // opens nothing ends this content type, not the outer loop.
            uint32_t cursor = skip;
            PKGPART part = nullptr;
            if (PKGOpenFileByType(&part, &cursor, type, package) != 0) break;
            read_part(w, part);
        }
    WALK_CHECK(w, PKGDeinit(package) == 0);
}

// --- cabinets ------------------------------------------------------------------

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The view lists nothing, so the names are read from the input's own file
// entries: their count at offset 28, the first at the offset stored at 16;
// each is 16 bytes of fields and a NUL-terminated name.
std::vector<std::string> cabinet_names(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    // The fixed part of a cabinet header is 36 bytes, which covers both fields read here.
    if (size >= 36) {
        size_t at = le32(data + 16);
        // Testing at < size first keeps size - at from wrapping, and more than 16 bytes left means
        // at least one byte remains for the name. With the first entry at 44 and the name "a.txt",
        // the name starts at 60 and the next entry at 66.
        for (uint16_t n = le16(data + 28); n > 0 && names.size() < 64 && at < size && size - at > 16; --n) {
            at += 16;
            const void* end = std::memchr(data + at, 0, size - at);
            if (!end) break;
            const size_t length = static_cast<const uint8_t*>(end) - (data + at);
            names.emplace_back(reinterpret_cast<const char*>(data + at), length);
            at += length + 1;
        }
    }
    // Added whatever the input holds, so even a cabinet with an unreadable file list gets lookups
    // by name.
    names.emplace_back("content.xml");
    names.emplace_back("manifest.xsf");
    return names;
}

// Opens one member, by name or, with a null name, with matching switched off. Failing to open is
// no fault and adds no item.
void read_cabinet_member(Walk& w, HIOFILE view, const std::string* name, uint32_t mode) {
    IOCABMEMBERREC rec{};
    rec.cabinet = view;
    rec.match = name ? 1 : 0;
    if (name) {
        // Long names are cut one short of the array, so the last element keeps the zero that rec
        // was initialised with.
        const size_t n = std::min(name->size(), sizeof rec.name / sizeof rec.name[0] - 1);
        for (size_t k = 0; k < n; ++k) rec.name[k] = static_cast<uint8_t>((*name)[k]);
    }
    HIOFILE h = nullptr;
    if (view->open(&h, IOOPEN_CAB_MEMBER, &rec, mode) != 0) return;
    ++w.items;
    OwnedHandle member(h);
    WALK_CHECK(w, drain(w, h, uint64_t{1} << 32) <= detail::kCabMemberLimit);
    // Only a member opened as a file is asked for a storage. That storage gets no OwnedHandle,
    // unlike its children: it is not closed here.
    if (mode != detail::kCabMemberAsFile) return;
    if (HIOFILE storage = detail::cab_member_storage(h)) {
        for (const char* child_name : {"WordDocument", "Workbook", "\x05SummaryInformation", "Contents"}) {
            OwnedHandle child;
            if (detail::open_child(storage, IOOPEN_CHILD_STREAM, child_name, child) == 0)
                drain(w, child.get(), kStreamReadLimit);
        }
    }
}

// --- XML -------------------------------------------------------------------------

const UTXMLTAGMAP kTags[] = {
    {1, "Types"},    {2, "Default"}, {3, "Override"}, {4, "Relationships"}, {5, "Relationship"},
    {6, "document"}, {7, "svg"},     {8, "html"},     {9, "manifest"},      {10, "file-entry"},
};

const char* const kAttributes[] = {"xmlns",   "Id",         "Type",      "Target", "PartName", "ContentType",
                                   "version", "media-type", "full-path", "href",   "name",     "value"};

const char* const kNamespaces[] = {
    "",
    "http://schemas.openxmlformats.org/package/2006/content-types",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://www.w3.org/2000/svg",
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0",
};

}  // namespace

// Byte 0 holds the settings: bits 0-2 the extension length (5 to 7 mean no name), bit 3 whether
// text is allowed, bits 4-5 the probe window, bits 6-7 the stream kind. 0x5B, for example, means a
// three-byte extension, text allowed, a 1 KB window and reads of at most 7 bytes.
Walk walk_identification(const uint8_t* data, size_t size) {
    Walk w;
    if (size == 0) return w;
    const unsigned ext_length = data[0] & 7;
    const uint32_t flags = (data[0] & 8) ? (FIFLAG_DECIDE_TEXT | FIFLAG_ALLOW_TEXT) : FIFLAG_DECIDE_TEXT;
    size_t offset = 1;
    std::string name;
    if (ext_length <= 4) {
        const size_t n = std::min<size_t>(ext_length, size - offset);
        name = "input." + std::string(reinterpret_cast<const char*>(data + offset), n);
        // Cuts the name at a NUL among the extension bytes: 'a', 0, 'b' gives "input.a". The
        // offset still moves past all three, so they do not become content.
        name.resize(std::strlen(name.c_str()));
        offset += n;
    }
    HIOFILE h = nullptr;
    const unsigned stream_kind = data[0] >> 6;
    // Kind 0 goes through IOOpen, which turns a compound file into a storage; the other kinds keep
    // it a byte stream, so identification meets both forms.
    if (stream_kind == 0) {
        IOMEMSPEC spec{data + offset, size - offset, ext_length <= 4 ? name.c_str() : nullptr};
        if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return w;
    } else {
        h = unpleasant_or_plain(stream_kind, data + offset, size - offset,
                                ext_length <= 4 ? name.c_str() : nullptr)
                .release();
        if (!h) return w;
    }
    OwnedHandle handle(h);
    w.opened = true;
    // Bits 4-5 choose the probe window, so that refills land everywhere.
    HOPTIONSET options = UTGetGlobalOptionSet();
    // The option set is the global one, so the current window is saved here and put back after
    // identification; otherwise one input's choice would change the result of later ones. Table
    // value 0 means the current window is kept.
    uint32_t window = 0, length = sizeof window;
    UTGetOption(options, UTOPT_PROBE_WINDOW_KB, &window, &length);
    static constexpr uint32_t kWindowKb[] = {0, 1, 4, 64};
    if (const uint32_t kb = kWindowKb[(data[0] >> 4) & 3])
        UTSetOption(options, UTOPT_PROBE_WINDOW_KB, &kb, sizeof kb);
    FIIdHandle(h, flags, &w.type_id);
    UTSetOption(options, UTOPT_PROBE_WINDOW_KB, &window, sizeof window);
    // Every identification answers a type ID of the catalogue (1999 when
    // nothing matched) and leaves the caller's handle at offset 0.
    WALK_CHECK(w, w.type_id == FI_UNKNOWN || detail::find_type(w.type_id) != nullptr);
    // Starts at 1 so that a tell that succeeds without writing a position fails the check.
    uint32_t position = 1;
    WALK_CHECK(w, h->tell(h, &position) == 0 && position == 0);
    return w;
}

Walk walk_compound_file(const uint8_t* data, size_t size) {
    Walk w;
    // Shorter than a compound file's header. The limit also makes the byte lookups in walk_reader
    // valid.
    if (size < 512) return w;
    const std::vector<std::u16string> names = directory_names(data, size);
    // The reader is walked directly first, then the same bytes through the public open call. Only
    // the first walk sets opened.
    walk_reader(w, data, size, names);
    IOMEMSPEC spec{data, size, nullptr};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return w;
    OwnedHandle storage(h);
    if (h->info(h, IOINFO_IS_STORAGE, nullptr) == 0) walk_storage(w, h, names, 3);
    return w;
}

Walk walk_zip(const uint8_t* data, size_t size) {
    Walk w;
    OwnedHandle stream = plain_stream(data, size, "input.zip");
    if (!stream) return w;
    HIOFILE view = nullptr;
    if (detail::open_zip_view(stream.get(), &view) != 0) {
        // A failed open must not leave a handle behind, since nobody would close it.
        WALK_CHECK(w, view == nullptr);
        return w;
    }
    // Declared after the stream, so the view is closed before the stream beneath it.
    OwnedHandle owned_view(view);
    w.opened = true;
    walk_members(w, view);
    walk_package(w, view);
    return w;
}

Walk walk_cabinet(const uint8_t* data, size_t size) {
    Walk w;
    OwnedHandle stream = plain_stream(data, size, "input.cab");
    if (!stream) return w;
    HIOFILE view = nullptr;
    if (detail::open_cab_view(stream.get(), &view) != 0) {
        WALK_CHECK(w, view == nullptr);
        return w;
    }
    OwnedHandle owned_view(view);
    w.opened = true;
    // Each selection is opened in both modes, as the file mode alone leads on to a storage inside
    // the member.
    read_cabinet_member(w, view, nullptr, detail::kCabMemberPlain);
    read_cabinet_member(w, view, nullptr, detail::kCabMemberAsFile);
    for (const std::string& name : cabinet_names(data, size)) {
        read_cabinet_member(w, view, &name, detail::kCabMemberPlain);
        read_cabinet_member(w, view, &name, detail::kCabMemberAsFile);
    }
    return w;
}

Walk walk_xml(const uint8_t* data, size_t size) {
    Walk w;
    if (size == 0) return w;
    // Bit 0 sets the option below, bits 1-2 choose the stream kind, and the document starts at the
    // next byte. A leading zero byte therefore means a plain stream without the option.
    const bool sequence = data[0] & 1;
    OwnedHandle stream = unpleasant_or_plain((data[0] >> 1) & 3, data + 1, size - 1, "input.xml");
    if (!stream) return w;
    UTXMLSTATE state{};
    if (UTXMLInit(&state, stream.get()) != 0) return w;
    w.opened = true;
    if (sequence) UTXMLSetOption(&state, 1, 1);
    // Each namespace gets its own ID, counted from 100 in list order, while all share one tag
    // table.
    uint32_t ns_id = 100;
    for (const char* ns : kNamespaces)
        UTXMLAddTagMap(&state, ns, ns_id++, 0, kTags, static_cast<uint16_t>(sizeof kTags / sizeof kTags[0]));
    uint16_t text[512];
    for (;;) {
        UTXMLTAGINFO tag{};
        uint64_t reserved = 0;
        if (UTXMLReadNextTag(&state, &tag, &reserved) != 0) break;
        ++w.items;
        // Closing tags count as items but are not asked for attributes or content.
        if (tag.flags & UTXML_CLOSING_TAG) continue;
        for (const char* name : kAttributes) {
            const uint16_t* value = nullptr;
            uint32_t length = 0;
            if (UTXMLGetAttribute(&state, 0, name, &value, &length) != 0) continue;
            // The length includes the terminating zero, so even an empty value has length 1.
            // UTXMLGetDecDWord below gets no length and depends on that zero.
            WALK_CHECK(w, value != nullptr && length >= 1 && value[length - 1] == 0);
            uint32_t number = 0;
            if (value) UTXMLGetDecDWord(value, &number, nullptr);
        }
        uint32_t count = 0;
        if (UTXMLReadContent(&state, 0, text, sizeof text / sizeof text[0], &count) == 0) {
            WALK_CHECK(w, count <= sizeof text / sizeof text[0]);
            // Counts 16-bit units here, as the buffer's capacity is given in elements.
            w.bytes_read += count;
        }
    }
    UTXMLDeInit(&state);
    return w;
}

namespace {

// Names for the comparison: the tags of the package parts and vocabularies
// most read, and short names that generated documents use.
const UTXMLTAGMAP kTraceTags[] = {
    {1, "Types"},     {2, "Default"},       {3, "Override"},   {4, "Relationships"}, {5, "Relationship"},
    {6, "document"},  {7, "svg"},           {8, "html"},       {9, "manifest"},      {10, "file-entry"},
    {11, "Properties"}, {12, "Application"}, {13, "AppVersion"}, {14, "DocSecurity"}, {15, "body"},
    {16, "meta"},     {17, "generator"},    {18, "a"},         {19, "b"},            {20, "c"},
    {21, "r"},        {22, "item"},         {23, "message"},   {24, "session"},      {25, "p"},
    {26, "t"},        {27, "title"},        {28, "coreProperties"}, {29, "creator"}, {30, "x"},
};

// Id and id, and Type and type, are listed separately, so a path that confused letter case would
// show in the trace.
const char* const kTraceAttributes[] = {"Id",   "Type", "Target", "PartName", "ContentType", "Extension", "version",
                                         "media-type", "full-path", "href", "name", "value", "type", "a", "b",
                                         "lang", "id", "xmlns", "x"};

const char* const kTraceNamespaces[] = {
    "",
    "http://schemas.openxmlformats.org/package/2006/content-types",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties",
    "http://schemas.openxmlformats.org/package/2006/metadata/core-properties",
    "http://purl.org/dc/elements/1.1/",
    "http://www.w3.org/2000/svg",
    "http://www.w3.org/1999/xhtml",
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0",
    "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "urn:a",
    "urn:b",
};

void trace_value(std::string& out, const uint16_t* text, uint32_t count) {
    // Writes character codes, not characters: "A" and a line feed become "65,10,". Text from the
    // document thus cannot add a line break, and each tag stays on one line of the trace.
    for (uint32_t i = 0; i < count; ++i) out += std::to_string(text[i]) + ",";
}

// Every answer of one pass over the document, as text.
std::string trace_pass(const uint8_t* data, size_t size, unsigned mode) {
    // In mode, bit 0 sets the option, bits 1-2 choose the stream kind, bit 3 reads text at every
    // tag, and bit 4 reads it before the attributes at odd tags. 0x19 is the option, a plain
    // stream, all text, and text first at odd tags.
    std::string out;
    // A stream fails where its bytes are bad: at one offset, however it is
    // read (the scanner's reads and the parser's are of other sizes).
    OwnedHandle stream = unpleasant_or_plain((mode >> 1) & 3, data, size, "input.xml", true);
    if (!stream) return out;
    UTXMLSTATE state{};
    out += "init " + std::to_string(UTXMLInit(&state, stream.get())) + "\n";
    if (!state.impl) return out;
    if (mode & 1) out += "option " + std::to_string(UTXMLSetOption(&state, 1, 1)) + "\n";
    uint32_t ns_id = 100;
    for (const char* ns : kTraceNamespaces)
        UTXMLAddTagMap(&state, ns, ns_id++, 0, kTraceTags, static_cast<uint16_t>(sizeof kTraceTags / sizeof kTraceTags[0]));
    const bool every_text = mode & 8;
    for (unsigned n = 0; n < 100000; ++n) {
        UTXMLTAGINFO tag{};
        const int16_t r = UTXMLReadNextTag(&state, &tag, nullptr);
        out += "tag " + std::to_string(r);
        if (r != 0) {
            // Asks once more after the end or an error, so that the two paths must also agree on
            // what a finished reader answers.
            out += " then " + std::to_string(UTXMLReadNextTag(&state, &tag, nullptr)) + "\n";
            break;
        }
        out += " " + std::to_string(tag.nsId) + " " + std::to_string(tag.tagId) + " " + std::to_string(tag.flags);
        const bool text_first = (mode & 16) && n % 2;
        auto attributes = [&] {
            for (const char* name : kTraceAttributes) {
                const uint16_t* value = nullptr;
                uint32_t length = 0;
                if (UTXMLGetAttribute(&state, 0, name, &value, &length) != 0) continue;
                out += std::string(" @") + name + "=";
                trace_value(out, value, length);
            }
        };
        if (!text_first) attributes();
        // Without bit 3, text is read at tags 0, 3, 6 and so on, which leaves the reader to pass
        // over unread content at the others.
        if (every_text || n % 3 == 0) {
            uint16_t text[300];
            uint32_t count = 0;
            // Tags 1, 6, 11 and so on offer room for 16 units instead of 256, so longer text meets
            // a full buffer.
            const int16_t c = UTXMLReadContent(&state, 1, text, n % 5 == 1 ? 16 : 256, &count);
            out += " text " + std::to_string(c) + ":";
            trace_value(out, text, count);
        }
        if (text_first) attributes();
        out += "\n";
    }
    UTXMLDeInit(&state);
    return out;
}

}  // namespace

std::string xml_trace(const std::string& document, unsigned mode, bool scanner) {
    detail::set_xml_scanner_enabled(scanner);
    std::string trace = trace_pass(reinterpret_cast<const uint8_t*>(document.data()), document.size(), mode);
    // Put back to true, not to an earlier setting: callers find the scanner enabled afterwards,
    // whatever was set before.
    detail::set_xml_scanner_enabled(true);
    return trace;
}

// Traces the same document twice, once with the scanner and once without, and treats any
// difference as a fault. The first byte is the mode for both passes, so they differ in nothing but
// the switch.
Walk walk_xml_paths(const uint8_t* data, size_t size) {
    Walk w;
    if (size == 0) return w;
    const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string scanned = xml_trace(document, data[0], true);
    const std::string parsed = xml_trace(document, data[0], false);
    w.opened = true;
    // Counts trace lines, so the init and option lines are included beside the tags.
    w.items = static_cast<uint64_t>(std::count(parsed.begin(), parsed.end(), '\n'));
    if (scanned != parsed) {
        // The form of mismatch with both ends given also stops at the end of the shorter trace, so
        // one trace may be a prefix of the other.
        const size_t at = static_cast<size_t>(
            std::mismatch(scanned.begin(), scanned.end(), parsed.begin(), parsed.end()).first - scanned.begin());
        const size_t line = scanned.rfind('\n', at) == std::string::npos ? 0 : scanned.rfind('\n', at) + 1;
        auto line_at = [line](const std::string& trace) { return trace.substr(line, trace.find('\n', line) - line); };
        w.faults.push_back("scanner and parser differ, at line " +
                           std::to_string(std::count(scanned.begin(), scanned.begin() + static_cast<std::ptrdiff_t>(line), '\n')) +
                           ": scanner: " + line_at(scanned) + " | parser: " + line_at(parsed));
    }
    return w;
}

}  // namespace magpie::hardening
