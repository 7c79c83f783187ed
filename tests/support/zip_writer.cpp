/*
 * Builds ZIP bytes in two ways. ZipWriter queues entries, and bytes() hands each to libzip as a
 * folder, a plain buffer, a callback that generates repeated content, or a callback that passes on
 * finished deflate data; libzip writes the archive into a memory buffer, which is then read back.
 * The sources borrow the strings of the queued entries, so these must stay in place until the
 * archive is closed. streamed_zip writes the records by hand instead, and deflate_zeros assembles
 * a deflate stream bit by bit.
 */
#include "support/zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace magpie::test {
namespace {

// A read-only zip_source that generates head + pattern repeated to size.
struct Generated {
    // Both strings belong to the queued entry and must outlive zip_close, which is when libzip
    // reads them.
    const std::string* head;
    const std::string* pattern;
    uint64_t size;
    uint64_t pos = 0;
};

// Answers libzip's commands for a Generated passed as user. OPEN rewinds, so the content can be
// read again from the start, and READ resumes at pos.
zip_int64_t generate(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* g = static_cast<Generated*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            g->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<char*>(data);
            const uint64_t head = g->head->size();
            const uint64_t period = g->pattern->size();
            zip_uint64_t n = 0;
            // Each round copies the longest run that lies contiguous in head or pattern, cut to
            // the room left in data and to the bytes left in the member. With a head of 3 bytes, a
            // pattern of 4 and pos 9, at is (9 - 3) % 4 = 2 and avail is 2. A size below the
            // head's length cuts the head short.
            while (n < len && g->pos < g->size) {
                const char* from;
                uint64_t avail;
                if (g->pos < head) {
                    from = g->head->data() + g->pos;
                    avail = head - g->pos;
                } else {
                    // The period is never 0, because add_repeated replaces an empty pattern.
                    const uint64_t at = (g->pos - head) % period;
                    from = g->pattern->data() + at;
                    avail = period - at;
                }
                const uint64_t take = std::min<uint64_t>({avail, len - n, g->size - g->pos});
                std::memcpy(out + n, from, take);
                n += take;
                g->pos += take;
            }
            // A return of 0 tells libzip that the data has ended.
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // Only the inflated size is known ahead; the CRC and compressed size are left for
            // libzip to work out.
            st->size = g->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR:
            return 0;
        case ZIP_SOURCE_FREE:
            // Once a source exists it owns this object, and libzip sends FREE when the last
            // reference to the source goes.
            delete g;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

// A zip_source of data that is deflated already: its stat tells libzip so,
// and libzip copies it without compressing or checking it.
struct Precompressed {
    const std::string* data;
    // The inflated size and the CRC are the caller's claims, and nothing here compares them with
    // data.
    uint64_t size;
    uint32_t crc;
    uint64_t pos = 0;
};

zip_int64_t precompressed(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* p = static_cast<Precompressed*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            p->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // pos never passes the end of data, so the subtraction cannot wrap, and at the end n
            // is 0.
            const uint64_t n = std::min<uint64_t>(len, p->data->size() - p->pos);
            std::memcpy(data, p->data->data() + p->pos, n);
            p->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = p->size;
            // The compressed size is the true length of data, unlike size and crc, which are
            // passed on as claimed.
            st->comp_size = p->data->size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = p->crc;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR:
            return 0;
        case ZIP_SOURCE_FREE:
            delete p;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

// Writes bits least significant first, as deflate packs its fields.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1);
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) put((value >> i) & 1);
    }
    // Fills the open byte bit by bit, then appends whole zero bytes at once, so that huge counts
    // stay quick. With 3 bits used and a count of 20, 5 bits close the byte, 15 remain, and they
    // become one zero byte and 7 single bits.
    void zero_bits(uint64_t count) {
        while (count > 0 && used_ != 0) {
            put(0);
            --count;
        }
        out_.append(count / 8, '\0');
        for (uint64_t i = 0; i < count % 8; ++i) put(0);
    }
    // A partly filled last byte keeps zeros in its unused high bits. The reference is to the
    // writer's own string, so the caller must copy it before the writer goes.
    std::string& finish() {
        if (used_) out_ += static_cast<char>(byte_);
        used_ = 0;
        return out_;
    }

private:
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

// Gives up one reference; libzip destroys the source when the last one is gone.
struct SourceCloser {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

ZipWriter& ZipWriter::add(const std::string& name, const std::string& content, Method method) {
    Entry e;
    e.name = name;
    e.content = content;
    e.method = method;
    entries_.push_back(std::move(e));
    return *this;
}

ZipWriter& ZipWriter::folder(const std::string& name) {
    Entry e;
    e.name = name;
    e.folder = true;
    entries_.push_back(std::move(e));
    return *this;
}

ZipWriter& ZipWriter::add_repeated(const std::string& name, const std::string& head, const std::string& pattern,
                                   uint64_t size) {
    Entry e;
    e.name = name;
    e.content = head;
    // With no pattern the rest of the member is NUL bytes, and the modulo in generate has a
    // divisor of 1 instead of 0.
    e.pattern = pattern.empty() ? std::string(1, '\0') : pattern;
    e.size = size;
    e.repeated = true;
    entries_.push_back(std::move(e));
    return *this;
}

ZipWriter& ZipWriter::add_deflated(const std::string& name, const std::string& deflated, uint64_t size,
                                   uint32_t crc) {
    Entry e;
    e.name = name;
    e.content = deflated;
    e.size = size;
    e.crc = crc;
    e.raw = true;
    entries_.push_back(std::move(e));
    return *this;
}

std::string deflate_zeros(uint64_t matches) {
    // One dynamic block. Literal/length code: 285 (length 258) "0", the
    // literal 0 "10", end of block "11"; distance code: 0 (distance 1) "0".
    // A match is then two zero bits.
    BitWriter w;
    w.bits(1, 1);         // final block
    w.bits(2, 2);         // dynamic Huffman codes
    w.bits(286 - 257, 5); // HLIT: 286 literal/length codes
    w.bits(0, 5);         // HDIST: one distance code
    w.bits(18 - 4, 4);    // HCLEN: 18 code-length codes, in the order below
    // Code-length code: 18 (a run of zeros) "0", 1 "10", 2 "11".
    static const int kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    // Writes a 3-bit code length for each symbol, 0 for those not used. Codes follow from the
    // lengths alone: the shortest, 18, takes "0", then 1 and 2, both of two bits, take "10" and
    // "11" in numeric order.
    for (int symbol : kOrder) w.bits(symbol == 18 ? 1 : (symbol == 1 || symbol == 2) ? 2 : 0, 3);
    auto length_of = [&](int len) { w.code(len == 1 ? 0b10 : 0b11, 2); };
    // The 7 extra bits hold the run less 11, so a run of 28 is written as 17.
    auto zeros = [&](int run) {  // 11 to 138 zero lengths
        w.code(0, 1);
        w.bits(static_cast<uint32_t>(run - 11), 7);
    };
    // The lengths must fill the announced counts exactly: 1 + 255 + 1 + 28 + 1 + 1 = 287, that is
    // 286 literal/length codes and one distance code.
    length_of(2);  // literal 0
    zeros(138);
    zeros(117);    // literals 1 to 255
    length_of(2);  // end of block
    zeros(28);     // lengths 257 to 284
    length_of(1);  // length 258
    length_of(1);  // distance 1
    // A match at distance 1 copies the byte before it, so one literal has to come first; it is the
    // 1 in 1 + 258 * matches.
    w.code(0b10, 2);  // the literal 0
    // Neither code 285 nor distance code 0 has extra bits, so 4 matches are 8 zero bits, a single
    // byte that inflates to 1032.
    w.zero_bits(2 * matches);
    w.code(0b11, 2);  // end of block
    return w.finish();
}

std::string ZipWriter::bytes() const {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceCloser> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_error_fini(&error);
    if (!buffer) return {};
    zip_source_keep(buffer.get());  // outlives zip_close, which writes into it
    zip_t* za = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, nullptr);
    if (!za) return {};

    // After a failure the loop goes on, but ok stays false and the result is empty.
    bool ok = true;
    for (const Entry& e : entries_) {
        if (e.folder) {
            std::string dir = e.name;
            // Callers may write the folder with or without its slash: "a/" and "a" both reach
            // libzip as "a".
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            ok = ok && zip_dir_add(za, dir.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
            continue;
        }
        zip_source_t* s = nullptr;
        if (e.repeated) {
            auto* g = new Generated{&e.content, &e.pattern, e.size};
            s = zip_source_function(za, generate, g);
            // Without a source no FREE command will come, so the object is deleted here.
            if (!s) delete g;
        } else if (e.raw) {
            auto* p = new Precompressed{&e.content, e.size, e.crc};
            s = zip_source_function(za, precompressed, p);
            if (!s) delete p;
        } else {
            // The last argument 0 leaves the buffer with the entry: libzip reads it but does not
            // free it.
            s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        }
        if (!s) {
            ok = false;
            continue;
        }
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the source only when it succeeds. On failure, freeing it
            // here also deletes the Generated or Precompressed behind it.
            zip_source_free(s);
            ok = false;
            continue;
        }
        // Generated and raw members are marked as deflated whatever their method says; for raw
        // ones this matches the method their source reports, so the data is copied as it is.
        const bool stored = e.method == kStored && !e.repeated && !e.raw;
        // Level 1 keeps generated members of many megabytes quick to write.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 e.repeated ? 1 : 0);
    }
    // zip_close does the real work of reading the sources, compressing and writing. When it fails
    // the archive is still open and has to be discarded.
    if (!ok || zip_close(za) != 0) {
        zip_discard(za);
        return {};
    }

    zip_stat_t st;
    // The reference kept by buffer is what lets the finished archive be read after zip_close.
    if (zip_source_stat(buffer.get(), &st) != 0 || zip_source_open(buffer.get()) != 0) return {};
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_source_read(buffer.get(), out.data(), out.size());
    zip_source_close(buffer.get());
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

namespace {

// Low byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bits beyond the given width are dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits ask zlib for raw deflate, without the zlib header and checksum, which
    // is the form ZIP members hold.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string streamed_zip(const std::vector<std::pair<std::string, std::string>>& members, bool stored) {
    std::string zip, directory;
    const uint16_t method = stored ? 0 : 8;
    for (const auto& [name, content] : members) {
        const std::string data = stored ? content : raw_deflate(content);
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        // Taken before the local header is appended, since the central directory must point at the
        // header's first byte.
        const uint64_t offset = zip.size();
        zip += std::string("PK\x03\x04", 4);
        put_le(zip, 20, 2);
        put_le(zip, 0x0008, 2);
        put_le(zip, method, 2);
        put_le(zip, 0, 4);  // time and date
        put_le(zip, 0, 4);  // CRC, compressed and inflated sizes: in the descriptor
        put_le(zip, 0, 4);
        put_le(zip, 0, 4);
        put_le(zip, name.size(), 2);
        put_le(zip, 0, 2);
        zip += name + data;
        // The data descriptor: CRC, compressed size, then inflated size. The CRC is that of the
        // inflated content, also for deflated members.
        zip += std::string("PK\x07\x08", 4);
        put_le(zip, crc, 4);
        put_le(zip, data.size(), 4);
        put_le(zip, content.size(), 4);

        directory += std::string("PK\x01\x02", 4);
        put_le(directory, 20, 2);
        put_le(directory, 20, 2);
        put_le(directory, 0x0008, 2);
        put_le(directory, method, 2);
        put_le(directory, 0, 4);
        put_le(directory, crc, 4);
        put_le(directory, data.size(), 4);
        put_le(directory, content.size(), 4);
        put_le(directory, name.size(), 2);
        put_le(directory, 0, 2);  // extra
        put_le(directory, 0, 2);  // comment
        put_le(directory, 0, 2);  // disk
        put_le(directory, 0, 2);  // internal attributes
        put_le(directory, 0, 4);  // external attributes
        put_le(directory, offset, 4);
        directory += name;
    }
    // Must be read before the directory is appended, as it is the offset where the directory
    // starts.
    const uint64_t directory_offset = zip.size();
    zip += directory;
    zip += std::string("PK\x05\x06", 4);
    put_le(zip, 0, 4);
    // The number of entries is written twice, for this disk and for the whole archive, which are
    // the same here. Two bytes hold at most 65535.
    put_le(zip, members.size(), 2);
    put_le(zip, members.size(), 2);
    put_le(zip, directory.size(), 4);
    put_le(zip, directory_offset, 4);
    put_le(zip, 0, 2);
    return zip;
}

}  // namespace magpie::test
