// Builds ZIP archives in memory for tests, with libzip as the writer.
//
//   std::string zip = ZipWriter()
//                         .add("mimetype", "application/epub+zip", ZipWriter::kStored)
//                         .add("META-INF/container.xml", "<container/>")
//                         .bytes();
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace magpie::test {

class ZipWriter {
public:
    enum Method { kStored, kDeflated };

    // A member with the given content.
    ZipWriter& add(const std::string& name, const std::string& content, Method method = kDeflated);
    // A folder entry ("name/").
    ZipWriter& folder(const std::string& name);
    // A member of size bytes: head, then pattern repeated to fill the size.
    // The content is generated while it is compressed, so members of
    // hundreds of megabytes cost no memory.
    ZipWriter& add_repeated(const std::string& name, const std::string& head, const std::string& pattern,
                            uint64_t size);

    // A member whose deflated data is given as it is to be stored, with the
    // inflated size and CRC the headers claim for it (a hostile archive may
    // claim anything).
    ZipWriter& add_deflated(const std::string& name, const std::string& deflated, uint64_t size,
                            uint32_t crc = 0);

    // The archive's bytes; empty when libzip refused to write them.
    std::string bytes() const;

private:
    struct Entry {
        std::string name;
        std::string content;  // head for repeated entries
        std::string pattern;
        uint64_t size = 0;
        bool folder = false;
        bool repeated = false;
        bool raw = false;     // content is deflated data, size and crc as claimed
        uint32_t crc = 0;
        Method method = kDeflated;
    };
    std::vector<Entry> entries_;
};

// An archive laid out as a writer that cannot seek back writes it: each
// member's CRC and sizes in a data descriptor after its data (general flag
// bit 3, zeros in the local header), then the central directory and the end
// record. Members are deflated, or stored when stored is true.
std::string streamed_zip(const std::vector<std::pair<std::string, std::string>>& members, bool stored = false);

// Raw deflate data that inflates to 1 + 258 * matches zero bytes in two
// bits per match: about a thousand bytes per byte, the most deflate allows.
std::string deflate_zeros(uint64_t matches);

}  // namespace magpie::test
