/*
 * Builds the sample inputs in memory, byte by byte, with no sample files or compression library
 * behind them. Small writers append integers and bits; on them stand the builders for ZIP
 * archives, compound files, cabinets and deflate streams. The hostile inputs call the same
 * builders and then damage the result at fixed offsets, so a layout change here can move those
 * edits onto other fields. A static table pairs each sample name with a function: format_names
 * lists the names and format_sample runs the matching function afresh on each call. corpus_files
 * stands apart and lists real files from a directory fixed at build time.
 */
#include "hardening/inputs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace magpie::hardening {
namespace {

// Appends fixed-width fields in either byte order.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::string initial) : data_(std::move(initial)) {}
    // Every append returns the writer, so a chain of calls reads in field order. The wider fields
    // split down to this one, which makes the output independent of the host's byte order.
    ByteWriter& u8(uint8_t v) {
        data_ += static_cast<char>(v);
        return *this;
    }
    ByteWriter& le16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    ByteWriter& be16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    ByteWriter& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    ByteWriter& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
    ByteWriter& raw(const std::string& s) {
        data_ += s;
        return *this;
    }
    ByteWriter& fill(size_t n, uint8_t v = 0) {
        data_.append(n, static_cast<char>(v));
        return *this;
    }
    // Refers to the live buffer, so a result that outlives the writer must be copied. raw_zip
    // reads its size between appends as the current offset.
    const std::string& bytes() const { return data_; }

private:
    std::string data_;
};

std::string png() {
    ByteWriter w("\x89PNG\r\n\x1a\n");
    w.be32(13).raw("IHDR").be32(1).be32(1).u8(8).u8(2).u8(0).u8(0).u8(0).be32(0x907753DE);
    w.be32(0).raw("IEND").be32(0xAE426082);
    return w.bytes();
}

std::string jpeg() {
    ByteWriter w("\xFF\xD8\xFF\xE0");
    // The segment length counts itself but not the marker: 2 + 5 + 2 + 1 + 2 + 2 + 1 + 1 = 16.
    // "JFIF" needs its explicit length of 5, or the string would stop before the zero byte that
    // belongs to it.
    w.be16(16).raw(std::string("JFIF\0", 5)).u8(1).u8(1).u8(0).be16(1).be16(1).u8(0).u8(0);
    w.raw("\xFF\xDB").be16(67).u8(0).fill(64, 1).raw("\xFF\xD9");
    return w.bytes();
}

std::string truetype() {
    // sfnt version 1.0 with one table record ("head").
    ByteWriter w;
    w.be32(0x00010000).be16(1).be16(16).be16(0).be16(0);
    // The table starts at 28, right behind the 12-byte header and its single 16-byte record, and
    // its 54 bytes are all zero.
    w.raw("head").be32(0).be32(28).be32(54).fill(54);
    return w.bytes();
}

std::string wave() {
    ByteWriter w("RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of headers follow it, then
    // 8 bytes of samples.
    w.le32(36 + 8).raw("WAVEfmt ").le32(16).le16(1).le16(1).le32(8000).le32(8000).le16(1).le16(8);
    w.raw("data").le32(8).fill(8, 0x80);
    return w.bytes();
}

std::string mp4() {
    ByteWriter w;
    // A box length includes its own 8-byte head: 4 + 4 for length and type, 4 for the brand, 4 for
    // the version, 8 for two compatible brands, 24 in all.
    w.be32(24).raw("ftypisom").be32(0x200).raw("isomiso2");
    w.be32(8).raw("free");
    return w.bytes();
}

std::string tiff() {
    ByteWriter w(std::string("II*\0", 4));
    w.le32(8).le16(1).le16(256).le16(3).le32(1).le16(1).le16(0).le32(0);
    return w.bytes();
}

std::string bmp() {
    ByteWriter w("BM");
    // 58 is the whole file: 14 bytes of file header, 40 of info header and one 24-bit pixel whose
    // row is padded from 3 to 4 bytes. The pixels therefore start at 54.
    w.le32(58).le32(0).le32(54).le32(40).le32(1).le32(1).le16(1).le16(24).le32(0).le32(4);
    w.le32(2835).le32(2835).le32(0).le32(0).fill(4);
    return w.bytes();
}

std::string utf16_text() {
    std::string out("\xFF\xFE", 2);
    for (char c : std::string("Plain text in UTF-16, little-endian.\r\n")) {
        out += c;
        out += '\0';
    }
    return out;
}

// Deflate's bit order: fields least significant bit first, Huffman codes
// most significant bit first.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int k = 0; k < count; ++k) put((value >> k) & 1);
    }
    void code(uint32_t value, int count) {
        for (int k = count - 1; k >= 0; --k) put((value >> k) & 1);
    }
    // Pads a partly filled last byte with zero bits. The pending bits are not cleared, so call
    // this once, after the last field.
    std::string finish() {
        if (used_) out_ += static_cast<char>(byte_);
        return out_;
    }

private:
    // Bits fill a byte from its lowest position upward; bits() and code() differ only in the order
    // in which they hand them over.
    void put(uint32_t bit) {
        byte_ |= bit << used_;
        if (++used_ == 8) {
            out_ += static_cast<char>(byte_);
            byte_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t byte_ = 0;
    int used_ = 0;
};

// Leaves method, size and checksum at the defaults of RawZipMember; raw_zip computes the checksum
// itself for method 0.
void stored(const std::string& name, const std::string& data, std::vector<RawZipMember>& into) {
    into.push_back({name, data});
}

std::string office_document() {
    std::vector<RawZipMember> m;
    stored("[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>",
           m);
    stored("_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>",
           m);
    const std::string xml =
        "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
        "wordprocessingml/2006/main\"><w:body/></w:document>";
    // The one member here marked as deflated, so a reader has to inflate it. Size and checksum
    // must be passed and must describe the XML before packing, because raw_zip cannot derive them
    // from packed data.
    m.push_back({"word/document.xml", deflate_stored(xml), 8, xml.size(), crc_of(xml)});
    return raw_zip(m);
}

std::string open_document() {
    std::vector<RawZipMember> m;
    // OpenDocument wants this member first and uncompressed. With a 30-byte local header, an
    // 8-byte name and no extra field, its text then lies at offset 38, where a reader can find it
    // without the directory.
    stored("mimetype", "application/vnd.oasis.opendocument.text", m);
    stored("META-INF/manifest.xml",
           "<?xml version=\"1.0\"?><manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:"
           "xmlns:manifest:1.0\"/>",
           m);
    stored("content.xml", "<?xml version=\"1.0\"?><office:document-content/>", m);
    return raw_zip(m);
}

std::string epub() {
    std::vector<RawZipMember> m;
    stored("mimetype", "application/epub+zip", m);
    stored("META-INF/container.xml", "<?xml version=\"1.0\"?><container/>", m);
    return raw_zip(m);
}

std::string plain_zip() {
    std::vector<RawZipMember> m;
    stored("readme.txt", "hello\n", m);
    stored("data/", "", m);
    return raw_zip(m);
}

// A Word document storage: the WordDocument stream opens with a file
// information block (magic 0xA5EC), the table stream and summary beside it.
std::string word_document(uint32_t sector_size) {
    ByteWriter fib;
    // 12 bytes of fields and 4096 of filling make 4108, above the 4096 cutoff, so this stream gets
    // ordinary sectors while the other two go into the mini stream. One document thus exercises
    // both kinds of storage.
    fib.le16(0xA5EC).le16(0xC1).le16(0x6A62).le16(0x409).le16(0).le16(0x0200).fill(4096);
    return CfbFile({{"WordDocument", fib.bytes()},
                    {"1Table", std::string(600, '\x01')},
                    {"\x05SummaryInformation", std::string("\xFE\xFF\x00\x00", 4) + std::string(60, '\0')}},
                   class_id("{00020906-0000-0000-C000-000000000046}"), sector_size)
        .bytes();
}

// UTF-16LE of ASCII text.
std::string u16(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

uint32_t crc_of(const std::string& data) {
    // Built on the first call and read-only afterwards; the language makes the initialization of a
    // local static happen once even when threads race to it.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is applied only when the bit shifted out was set.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Wraps data in deflate blocks without compressing it. A block holds at most 65535 bytes, so 70000
// bytes become blocks of 65535 and 4465. The loop tests at its end so that empty input still
// yields one final block, 01 00 00 FF FF, since a deflate stream cannot be without one.
std::string deflate_stored(const std::string& data) {
    std::string out;
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(data.size() - at, 0xFFFF);
        const bool last = at + n == data.size();
        out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        // The length is repeated with its bits inverted; a decoder rejects the block when the two
        // disagree.
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    return out;
}

// Yields a stream that inflates to 1 + 258 * matches zero bytes: one literal zero, then copies of
// the byte before it. Neither the length nor the distance code takes extra bits, so a match costs
// 13 bits. The first byte shows the packing: block bits 1, 1, 0 and then 0, 0, 1, 1, 0 from the
// literal's code, lowest position first, give 0x63.
std::string deflate_zeros(uint64_t matches) {
    BitWriter w;
    w.bits(1, 1);     // BFINAL
    w.bits(1, 2);     // fixed Huffman codes
    w.code(0x30, 8);  // literal 0
    for (uint64_t k = 0; k < matches; ++k) {
        w.code(0xC5, 8);  // length code 285: 258 bytes
        w.code(0, 5);     // distance code 0: one byte back
    }
    w.code(0, 7);  // end of block
    return w.finish();
}

// Writes local headers with their data, then the central directory, then the end record, all with
// 32-bit fields and no Zip64 records. The two headers of a member carry the same values, so a
// false size or checksum given by the caller is told consistently in both.
std::string raw_zip(const std::vector<RawZipMember>& members) {
    ByteWriter local, central;
    for (const RawZipMember& m : members) {
        // Taken before the local header is appended, since the directory must point at the start
        // of that header.
        const uint32_t offset = static_cast<uint32_t>(local.bytes().size());
        const uint32_t crc = m.method == 0 ? crc_of(m.data) : m.crc;
        // UINT64_MAX stands for "the true size"; another value is written as claimed, capped to 32
        // bits below. The packed size always comes from the data, so a reader can still step from
        // member to member.
        const uint64_t claimed = m.size == UINT64_MAX ? m.data.size() : m.size;
        const uint32_t size32 = claimed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(claimed);
        const auto name_length = static_cast<uint16_t>(m.name.size());
        local.le32(0x04034b50).le16(20).le16(0).le16(m.method).le16(0).le16(0x21);
        local.le32(crc).le32(static_cast<uint32_t>(m.data.size())).le32(size32).le16(name_length).le16(0);
        local.raw(m.name).raw(m.data);
        central.le32(0x02014b50).le16(20).le16(20).le16(0).le16(m.method).le16(0).le16(0x21);
        central.le32(crc).le32(static_cast<uint32_t>(m.data.size())).le32(size32).le16(name_length);
        central.le16(0).le16(0).le16(0).le16(0).le32(0).le32(offset).raw(m.name);
    }
    const auto count = static_cast<uint16_t>(std::min<size_t>(members.size(), 0xFFFF));
    const auto directory_offset = static_cast<uint32_t>(local.bytes().size());
    const auto directory_size = static_cast<uint32_t>(central.bytes().size());
    ByteWriter out(local.bytes());
    out.raw(central.bytes());
    // 22 bytes with an empty archive comment. The hostile inputs find this record at size - 22 and
    // edit the counts at 8 and 10, the directory size at 12 and its offset at 16, so nothing may
    // follow it.
    out.le32(0x06054b50)
        .le16(0)
        .le16(0)
        .le16(count)
        .le16(count)
        .le32(directory_size)
        .le32(directory_offset)
        .le16(0);
    return out.bytes();
}

namespace {

// Also serves as the start sector of something that has no sectors, such as an empty stream or an
// absent mini stream.
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
// A stream of exactly this size already goes into ordinary sectors; only shorter ones use the mini
// stream. The header states the same value, and the tests below must agree with it.
constexpr size_t kMiniCutoff = 4096;
constexpr size_t kMiniSector = 64;

// Rounds up, and gives 0 for no bytes: 600 bytes in units of 64 need 10.
size_t sectors_for(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit; }

// Changes ASCII letters only, so the sibling order does not depend on the locale.
std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

// Lays the file out as header, FAT, directory, mini FAT, mini stream and then the big streams.
// Sector numbers do not count the header, so sector n begins at n * ss in body but at (n + 1) * ss
// in the finished file. sector_size must be 512 or 4096, because the header fields know only these
// two cases, and class_id must hold 16 raw bytes.
CfbFile::CfbFile(const std::vector<CfbStream>& streams, const std::string& class_id, uint32_t sector_size)
    : sector_size_(sector_size) {
    const size_t ss = sector_size;
    const size_t per_sector = ss / 128;
    const size_t entries = 1 + streams.size();
    const size_t directory_sectors = sectors_for(entries, per_sector);

    // Mini sectors of the small streams, sectors of the big ones.
    std::vector<uint32_t> start(streams.size(), kEndOfChain);
    std::string mini;
    std::vector<uint32_t> minifat;
    for (size_t k = 0; k < streams.size(); ++k) {
        const std::string& d = streams[k].data;
        if (d.size() >= kMiniCutoff || d.empty()) continue;
        // Mini sectors are numbered through the shared mini stream. In word_document the 600-byte
        // table takes 0 to 9 and the 64-byte summary takes 10, so the mini stream is 11 * 64 = 704
        // bytes long.
        const auto first = static_cast<uint32_t>(mini.size() / kMiniSector);
        const size_t n = sectors_for(d.size(), kMiniSector);
        for (size_t i = 0; i < n; ++i)
            minifat.push_back(i + 1 < n ? first + static_cast<uint32_t>(i) + 1 : kEndOfChain);
        start[k] = first;
        mini += d;
        // Padding to a whole mini sector makes the next stream start on a boundary, which the
        // division above relies on.
        mini.resize(mini.size() + (n * kMiniSector - d.size()), '\0');
    }
    const size_t minifat_sectors = sectors_for(minifat.size() * 4, ss);
    const size_t mini_sectors = sectors_for(mini.size(), ss);
    size_t data_sectors = directory_sectors + minifat_sectors + mini_sectors;
    for (const CfbStream& st : streams)
        if (st.data.size() >= kMiniCutoff) data_sectors += sectors_for(st.data.size(), ss);
    // The FAT has to describe its own sectors too, so its size is found by growing it until it
    // fits. With 512-byte sectors one FAT sector holds 128 entries: 127 data sectors still fit,
    // while 128 need a second.
    size_t fat_sectors = 1;
    while (fat_sectors * (ss / 4) < fat_sectors + data_sectors) ++fat_sectors;
    const size_t total = fat_sectors + data_sectors;

    std::vector<uint32_t> fat(fat_sectors * (ss / 4), kFreeSector);
    std::string body(total * ss, '\0');
    // Links n consecutive sectors, each to the next, and ends the chain at the last one. With n at
    // 0 it writes nothing, so absent parts need no test.
    auto chain = [&](size_t first, size_t n) {
        for (size_t i = 0; i < n; ++i)
            fat[first + i] = i + 1 < n ? static_cast<uint32_t>(first + i + 1) : kEndOfChain;
    };
    for (size_t i = 0; i < fat_sectors; ++i) fat[i] = kFatSector;
    // Hands out sectors in the same order in which they were counted. For word_document(512): FAT
    // 0, directory 1, mini FAT 2, mini stream 3 and 4, WordDocument 5 to 13, making a total of 14.
    size_t next = fat_sectors;
    first_directory_ = static_cast<uint32_t>(next);
    chain(next, directory_sectors);
    next += directory_sectors;
    const uint32_t first_minifat = minifat_sectors ? static_cast<uint32_t>(next) : kEndOfChain;
    chain(next, minifat_sectors);
    for (size_t i = 0; i < minifat.size(); ++i)
        for (int b = 0; b < 4; ++b) body[next * ss + 4 * i + b] = static_cast<char>(minifat[i] >> (8 * b));
    next += minifat_sectors;
    const uint32_t first_mini = mini_sectors ? static_cast<uint32_t>(next) : kEndOfChain;
    chain(next, mini_sectors);
    // Replaces as many bytes as it inserts, so body keeps its length and the offsets after it stay
    // true.
    body.replace(next * ss, mini.size(), mini);
    next += mini_sectors;
    for (size_t k = 0; k < streams.size(); ++k) {
        const std::string& d = streams[k].data;
        if (d.size() < kMiniCutoff) continue;
        const size_t n = sectors_for(d.size(), ss);
        start[k] = static_cast<uint32_t>(next);
        chain(next, n);
        body.replace(next * ss, d.size(), d);
        next += n;
    }
    // The FAT occupies the first sectors of body, hence no base offset. It may be copied only now,
    // after the last call of chain.
    for (size_t i = 0; i < fat.size(); ++i)
        for (int b = 0; b < 4; ++b) body[i * 4 + b] = static_cast<char>(fat[i] >> (8 * b));

    // Directory: the root, then the streams in the order given; siblings
    // chained in name order (length first, then upper-cased).
    std::vector<size_t> order(streams.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const std::string& x = streams[a].name;
        const std::string& y = streams[b].name;
        return x.size() != y.size() ? x.size() < y.size() : upper(x) < upper(y);
    });
    entry_index_.resize(streams.size());
    // Entry 0 is the root, so stream k of the caller's list sits at entry k + 1 whatever its place
    // in name order.
    for (size_t k = 0; k < streams.size(); ++k) entry_index_[k] = static_cast<uint32_t>(k + 1);
    const size_t dir_at = first_directory_ * ss;
    // Covers the unused entries of the last sector as well: a link of zero would name the root,
    // while all ones means no entry.
    for (size_t i = 0; i < directory_sectors * per_sector; ++i) {
        char* e = body.data() + dir_at + 128 * i;
        for (size_t off : {kLeft, kRight, kChild})
            for (int b = 0; b < 4; ++b) e[off + b] = static_cast<char>(0xFF);
    }
    auto put_entry = [&](size_t i, const std::string& name, uint8_t type, uint32_t first, uint64_t size) {
        char* e = body.data() + dir_at + 128 * i;
        // The name field is 64 bytes, so at most 31 characters and a terminating zero fit. The
        // stored length is in bytes and counts the terminator: "Root Entry" gives (10 + 1) * 2 =
        // 22.
        const size_t n = std::min<size_t>(name.size(), 31);
        for (size_t c = 0; c < n; ++c) e[2 * c] = name[c];
        e[64] = static_cast<char>((n + 1) * 2);
        e[66] = static_cast<char>(type);
        e[67] = 1;
        for (int b = 0; b < 4; ++b) e[kStart + b] = static_cast<char>(first >> (8 * b));
        for (int b = 0; b < 8; ++b) e[kSize + b] = static_cast<char>(size >> (8 * b));
    };
    // The root entry owns the mini stream: its start and size are what a reader follows to reach
    // the small streams.
    put_entry(0, "Root Entry", 5, first_mini, mini.size());
    // The parameter hides the function of the same name here. Fewer than 16 bytes would shorten
    // body and shift all that follows.
    body.replace(dir_at + 80, 16, class_id.substr(0, 16));
    for (size_t k = 0; k < streams.size(); ++k)
        put_entry(k + 1, streams[k].name, 2, start[k], streams[k].data.size());
    auto link = [&](size_t entry, size_t field, uint32_t to) {
        for (int b = 0; b < 4; ++b) body[dir_at + 128 * entry + field + b] = static_cast<char>(to >> (8 * b));
    };
    // The siblings form a plain list through their right links, not a balanced tree. In
    // word_document the order is 1Table, WordDocument, summary, that is entries 2, 1, 3: the
    // root's child is 2, 2 leads to 1 and 1 to 3, whose right link stays empty.
    if (!order.empty()) link(0, kChild, static_cast<uint32_t>(order[0] + 1));
    for (size_t k = 0; k + 1 < order.size(); ++k)
        link(order[k] + 1, kRight, static_cast<uint32_t>(order[k + 1] + 1));

    ByteWriter h(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    // The hostile inputs patch this header by position: FAT sector count at 44, first directory
    // sector at 48, mini FAT start at 60, DIFAT start at 68 and DIFAT count at 72.
    h.fill(16).le16(0x3E).le16(ss == 512 ? 3 : 4).le16(0xFFFE).le16(ss == 512 ? 9 : 12).le16(6).fill(6);
    // Version 3 files, those with 512-byte sectors, must leave the directory sector count at zero.
    h.le32(ss == 512 ? 0 : static_cast<uint32_t>(directory_sectors)).le32(static_cast<uint32_t>(fat_sectors));
    h.le32(first_directory_)
        .le32(0)
        .le32(kMiniCutoff)
        .le32(first_minifat)
        .le32(static_cast<uint32_t>(minifat_sectors));
    h.le32(kEndOfChain).le32(0);
    // FAT sector i is simply sector i. These 109 slots are the only list of them, so the streams
    // must not need more: about 7 MB of data with 512-byte sectors.
    for (size_t i = 0; i < 109; ++i) h.le32(i < fat_sectors ? static_cast<uint32_t>(i) : kFreeSector);
    std::string header = h.bytes();
    // Fills up the first sector, so that with 4096-byte sectors the body begins at 4096 and not at
    // 512.
    header.resize(ss, '\0');
    bytes_ = header + body;
}

// Reads little-endian, from the highest byte down. An offset outside the file throws
// std::out_of_range, here and in put32, so a misplaced edit fails loudly.
uint32_t CfbFile::get32(size_t offset) const {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(bytes_.at(offset + b));
    return v;
}

void CfbFile::put32(size_t offset, uint32_t value) {
    for (int b = 0; b < 4; ++b) bytes_.at(offset + b) = static_cast<char>(value >> (8 * b));
}

void CfbFile::put64(size_t offset, uint64_t value) {
    put32(offset, static_cast<uint32_t>(value));
    put32(offset + 4, static_cast<uint32_t>(value >> 32));
}

// Turns a GUID in text form into its 16 stored bytes, skipping braces and hyphens. The first three
// fields are stored little-endian, hence the swaps: 00020906-0000-0000-C000-000000000046 begins 06
// 09 02 00 and ends in 46.
std::string class_id(const char* text) {
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) digits += *p;
    std::string raw;
    for (size_t k = 0; k + 1 < digits.size() && raw.size() < 16; k += 2)
        raw += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
    // Short text is padded with zeros, which also keeps the swaps below within the string.
    raw.resize(16, '\0');
    std::swap(raw[0], raw[3]);
    std::swap(raw[1], raw[2]);
    std::swap(raw[4], raw[5]);
    std::swap(raw[6], raw[7]);
    return raw;
}

// Writes a cabinet with one uncompressed folder holding the members back to back. Offsets are
// computed before writing because the header comes first. For setup.cab the file entries take 27 +
// 28 = 55 bytes, the data starts at 36 + 8 + 55 = 99, and 8 + 37 more bytes make 144.
std::string cabinet(const std::vector<CfbStream>& members) {
    constexpr size_t kBlock = 32768;
    std::string data;
    for (const CfbStream& m : members) data += m.data;
    const size_t blocks = sectors_for(data.size(), kBlock);
    size_t files_size = 0;
    for (const CfbStream& m : members) files_size += 16 + m.name.size() + 1;
    const size_t first_data = 36 + 8 + files_size;
    const size_t total = first_data + blocks * 8 + data.size();
    ByteWriter w("MSCF");
    w.le32(0).le32(static_cast<uint32_t>(total)).le32(0).le32(36 + 8).le32(0).u8(3).u8(1);
    w.le16(1).le16(static_cast<uint16_t>(members.size())).le16(0).le16(0).le16(0);
    w.le32(static_cast<uint32_t>(first_data)).le16(static_cast<uint16_t>(blocks)).le16(0);
    uint32_t offset = 0;
    for (const CfbStream& m : members) {
        // The offset counts bytes in the joined data, not in the file, so a member may run across
        // a block boundary.
        w.le32(static_cast<uint32_t>(m.data.size())).le32(offset).le16(0).le16(0x5821).le16(0).le16(0x20);
        w.raw(m.name).u8(0);
        offset += static_cast<uint32_t>(m.data.size());
    }
    for (size_t at = 0; at < data.size(); at += kBlock) {
        const auto n = static_cast<uint16_t>(std::min(kBlock, data.size() - at));
        // A zero checksum means none was supplied, and equal packed and unpacked lengths fit a
        // folder without compression. A block has at most 32768 bytes, so its length fits 16 bits.
        w.le32(0).le16(n).le16(n).raw(data.substr(at, n));
    }
    return w.bytes();
}

namespace {

// A bare function pointer is enough, since the lambdas in the table capture nothing.
struct Maker {
    const char* name;
    std::string (*make)();
};

// The names are lookup keys, the names under which the samples are identified, and the source of
// test names. The tests turn punctuation into underscores, so two names must differ in more than
// that.
const std::vector<Maker>& makers() {
    static const std::vector<Maker> list = {
        {"doc.pdf",
         [] {
             return std::string(
                 "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
         }},
        {"image.png", png},
        {"image.gif",
         [] {
             // The explicit length is needed because the literal contains zero bytes; it must be
             // adjusted whenever the data changes.
             return std::string(
                 "GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00,\x00\x00\x00\x00"
                 "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                 35);
         }},
        {"photo.jpg", jpeg},
        {"image.tif", tiff},
        {"image.bmp", bmp},
        {"font.ttf", truetype},
        {"sound.wav", wave},
        {"movie.mp4", mp4},
        {"letter.rtf",
         [] { return std::string("{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}} Hello \\par}"); }},
        {"page.html",
         [] {
             return std::string(
                 "<!DOCTYPE html>\n<html><head><title>t</title></head><body><p>hi</p></body></html>\n");
         }},
        {"drawing.svg",
         [] {
             return std::string(
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                 "width=\"1\" height=\"1\"><rect width=\"1\" height=\"1\"/></svg>\n");
         }},
        {"data.xml",
         [] {
             return std::string(
                 "<?xml version=\"1.0\"?>\n<root a=\"1\"><child>text &amp; more</child></root>\n");
         }},
        {"message.eml",
         [] {
             return std::string(
                 "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: Hello\r\n"
                 "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n"
                 "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHi Bob.\r\n");
         }},
        {"news.txt",
         [] {
             return std::string(
                 "Path: news.example.com!not-for-mail\nFrom: a@example.com\nNewsgroups: comp.misc\n"
                 "Subject: x\nMessage-ID: <2@example.com>\n\nbody\n");
         }},
        {"file.uue", [] { return std::string("begin 644 file.bin\n#86)C\n`\nend\n"); }},
        {"notes.txt",
         [] { return std::string("Plain text notes, nothing but printable characters and line ends.\n"); }},
        {"wide.txt", utf16_text},
        {"report.docx", office_document},
        {"text.odt", open_document},
        {"book.epub", epub},
        {"archive.zip", plain_zip},
        {"report.doc", [] { return word_document(512); }},
        {"large.doc", [] { return word_document(4096); }},
        {"book.xls",
         [] {
             // At 5008 bytes the only stream is above the cutoff, so this file has neither a mini
             // stream nor a mini FAT.
             return std::string(CfbFile({{"Workbook", std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8) +
                                                          std::string(5000, '\0')}},
                                        class_id("{00020820-0000-0000-C000-000000000046}"))
                                    .bytes());
         }},
        {"mail.msg",
         [] {
             // The opposite case: both streams are small, so all their data lies in the mini
             // stream.
             return std::string(CfbFile({{"__substg1.0_001A001F", u16("IPM.Note")},
                                         {"__properties_version1.0", std::string(64, '\0')}},
                                        class_id("{00020D0B-0000-0000-C000-000000000046}"))
                                    .bytes());
         }},
        {"setup.cab",
         [] {
             return std::string(
                 cabinet({{"readme.txt", "Read me.\r\n"}, {"content.xml", "<?xml version=\"1.0\"?><doc/>"}}));
         }},
    };
    return list;
}

}  // namespace

std::vector<std::string> format_names() {
    std::vector<std::string> names;
    for (const Maker& m : makers()) names.push_back(m.name);
    return names;
}

Sample format_sample(const std::string& name) {
    for (const Maker& m : makers())
        if (name == m.name) return {m.name, m.make()};
    // An unknown name gives empty bytes, which the truncation test rejects before it identifies
    // anything.
    return {name, {}};
}

// Gives an empty list when no corpus directory was set at build time or the directory cannot be
// opened, so callers must do without these files.
std::vector<std::string> corpus_files(uint64_t max_size) {
    std::vector<std::string> files;
#ifdef MAGPIE_CORPUS_DIR
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(MAGPIE_CORPUS_DIR, ec), end; !ec && it != end;
         it.increment(ec)) {
        // An error on one entry only skips it: increment resets ec before the loop tests it, so
        // only a failure to advance ends the walk.
        if (!it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        // When the size cannot be read, file_size returns the largest value, which exceeds the
        // limit and drops the file.
        if (path.ends_with(".source.txt") || it->file_size(ec) > max_size) continue;
        files.push_back(path);
    }
    // Directory order is unspecified; sorting gives the same list on each run over the same files.
    std::sort(files.begin(), files.end());
#else
    (void)max_size;
#endif
    return files;
}

}  // namespace magpie::hardening
