// libarchive over a HIOFILE: the read, skip and seek callbacks, and one
// member's data as a MemberSource. Shared by the archive and compressed-
// stream readers and by the ZIP reader for the members its view does not
// deliver.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "magpie/fi.h"
#include "members/content.h"
#include "members/walker.h"

namespace magpie::detail::members {

class ArchiveReader {
public:
    enum class Formats {
        kArchives,    // every archive format the walk opens, under any compression filter
        kCompressed,  // a compressed stream's decompressed data as one entry
        kZip,         // ZIP through its central directory
        kZipLocal,    // ZIP through its local headers alone, in order (memory does not grow with the directory)
    };

    ArchiveReader(HIOFILE stream, Formats formats);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    bool opened() const { return opened_; }
    // The next entry: 1 with *entry set, 0 at the end, -1 when the archive
    // cannot be read further.
    int next(archive_entry** entry);
    // Whether reading the data it does not read costs a decompression (a
    // compression filter, or a format that compresses whole blocks at once):
    // a member left partway then ends the walk of the container.
    bool skipping_decompresses() const;
    // Whether libarchive found the archive (or its directory) encrypted.
    bool encrypted() const;
    // How many compression filters sit under the format (0: none).
    int filters() const;

    // The current entry's data.
    class Data : public MemberSource {
    public:
        explicit Data(ArchiveReader& reader);
        int64_t read(void* buffer, size_t size) override;
        uint64_t consumed() const override;
        bool at_end() const { return at_end_; }

    private:
        ArchiveReader& reader_;
        int64_t start_;
        bool at_end_ = false;
        const char* block_ = nullptr;  // the block libarchive delivered last
        size_t block_left_ = 0;
        int64_t block_offset_ = 0;     // where in the member the block's rest starts
        int64_t offset_ = 0;           // bytes delivered so far
    };

private:
    struct Client;
    archive* a_ = nullptr;
    std::unique_ptr<Client> client_;
    bool opened_ = false;
};

// The entry's name as stored (UTF-8 where libarchive knows it), or a
// stand-in for an entry without one.
std::string entry_name(archive_entry* e);

// Finds members by name in ZIP archives, for the members the ZIP view
// cannot deliver: a second, lazily
// opened libarchive reader that moves forward through the entries and
// starts again from the beginning a bounded number of times.
class SideReader {
public:
    SideReader(HIOFILE stream, ArchiveReader::Formats formats) : stream_(stream), formats_(formats) {}
    // Positions on the entry named name; false when it is not found.
    bool find(const std::string& name);
    bool encrypted() const { return encrypted_; }
    ArchiveReader* reader() { return reader_.get(); }

private:
    HIOFILE stream_;
    ArchiveReader::Formats formats_;
    std::unique_ptr<ArchiveReader> reader_;
    unsigned restarts_ = 0;
    bool encrypted_ = false;
};

// Every entry of an opened reader handed to the walker: directories
// skipped, links, devices and encrypted entries reported, files read.
void walk_entries(Walker& walker, ArchiveReader& reader);

}  // namespace magpie::detail::members
