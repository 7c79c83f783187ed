#include "members/archive_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace magpie::detail::members {

// The client side of libarchive's callbacks: reads from the stream into a
// buffer of our own, moves it for skips and seeks.
struct ArchiveReader::Client {
    HIOFILE stream = nullptr;
    bool wide = false;
    int64_t pos = 0;
    int64_t size = -1;
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    bool seek_to(int64_t target) {
        if (target < 0) return false;
        const bool ok = wide ? stream->seek64(stream, 0, target) == 0
                             : target <= INT32_MAX && stream->seek(stream, 0, static_cast<int32_t>(target)) == 0;
        if (ok) pos = target;
        return ok;
    }

    int64_t length() {
        if (size >= 0) return size;
        int64_t end = 0;
        if (wide) {
            if (stream->seek64(stream, 2, 0) != 0 || stream->tell64(stream, &end) != 0) end = 0;
        } else {
            uint32_t e = 0;
            if (stream->seek(stream, 2, 0) == 0 && stream->tell(stream, &e) == 0) end = e;
        }
        size = end;
        seek_to(pos);
        return size;
    }

    static la_ssize_t read(archive*, void* self, const void** out) {
        auto* c = static_cast<Client*>(self);
        uint32_t got = 0;
        // Another reader of the same stream (the ZIP view) may
        // have moved it since.
        if (!c->seek_to(c->pos)) return -1;
        if (c->stream->read(c->stream, c->buffer.data(), static_cast<uint32_t>(c->buffer.size()), &got) != 0) return -1;
        if (got > c->buffer.size()) got = static_cast<uint32_t>(c->buffer.size());
        c->pos += got;
        *out = c->buffer.data();
        return got;
    }

    static la_int64_t skip(archive*, void* self, la_int64_t request) {
        auto* c = static_cast<Client*>(self);
        const int64_t left = c->length() - c->pos;
        const int64_t step = request < left ? request : (left > 0 ? left : 0);
        if (step <= 0 || !c->seek_to(c->pos + step)) return 0;  // libarchive reads instead
        return step;
    }

    static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
        auto* c = static_cast<Client*>(self);
        int64_t base = 0;
        if (whence == SEEK_CUR) base = c->pos;
        else if (whence == SEEK_END) base = c->length();
        // Past the end is refused: libarchive's readers take the answer as
        // where the data is.
        const int64_t target = base + offset;
        if (target > c->length() || !c->seek_to(target)) return ARCHIVE_FATAL;
        return c->pos;
    }
};

namespace {

void support_archives(archive* a) {
    archive_read_support_filter_all(a);
    // The formats the walk opens; mtree, raw and "empty" are left out, so
    // text and unknown data are not taken for archives.
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_iso9660(a);
    // Not xar: its reader shuts the XML library down for the whole process
    // once it has read an archive's table of contents, under any other
    // thread parsing XML at the time (a crash or a hang).
    archive_read_support_format_lha(a);
    archive_read_support_format_warc(a);
}

void configure(archive* a, ArchiveReader::Formats formats) {
    switch (formats) {
        case ArchiveReader::Formats::kArchives: return support_archives(a);
        case ArchiveReader::Formats::kCompressed:
            archive_read_support_filter_all(a);
            archive_read_support_format_raw(a);
            return;
        case ArchiveReader::Formats::kZip:
            archive_read_support_format_zip_seekable(a);
            return;
        case ArchiveReader::Formats::kZipLocal:
            archive_read_support_format_zip_streamable(a);
            return;
    }
}

}  // namespace

ArchiveReader::ArchiveReader(HIOFILE stream, Formats formats) : client_(new (std::nothrow) Client) {
    a_ = archive_read_new();
    if (!a_ || !client_ || !stream) return;
    client_->stream = stream;
    client_->wide = stream->info(stream, IOINFO_HAS_64BIT, nullptr) == 0 && stream->seek64 && stream->tell64;
    if (!client_->seek_to(0)) return;
    configure(a_, formats);
    archive_read_set_seek_callback(a_, Client::seek);
    opened_ = archive_read_open2(a_, client_.get(), nullptr, Client::read, Client::skip, nullptr) == ARCHIVE_OK;
}

ArchiveReader::~ArchiveReader() {
    if (a_) archive_read_free(a_);
}

int ArchiveReader::next(archive_entry** entry) {
    if (!opened_) return -1;
    const int r = archive_read_next_header(a_, entry);
    if (r == ARCHIVE_EOF) return 0;
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return 1;
    return -1;
}

// Some readers (RAR 5) do not report encryption as such, only an error that
// names it.
bool ArchiveReader::encrypted() const {
    if (!a_) return false;
    // (only a reader that chose a format can be asked: libarchive calls the
    // format's own test)
    if (opened_ && archive_read_has_encrypted_entries(a_) > 0) return true;
    const char* error = archive_error_string(a_);
    return error && std::strstr(error, "ncrypt") != nullptr;
}

int ArchiveReader::filters() const {
    const int n = a_ ? archive_filter_count(a_) : 0;
    return n > 1 ? n - 1 : 0;
}

bool ArchiveReader::skipping_decompresses() const {
    if (filters() > 0) return true;
    const int format = archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK;
    return format == ARCHIVE_FORMAT_7ZIP || format == ARCHIVE_FORMAT_RAR || format == ARCHIVE_FORMAT_RAR_V5;
}

ArchiveReader::Data::Data(ArchiveReader& reader) : reader_(reader), start_(archive_filter_bytes(reader.a_, -1)) {}

// Block by block: libarchive's copying reader miscounts some formats' data
// (xar, WARC), its block reader does not. A hole between blocks (a sparse
// file) reads as zeros.
int64_t ArchiveReader::Data::read(void* buffer, size_t size) {
    if (at_end_ || size == 0) return 0;
    // Empty blocks are passed over (a reader may hand out a few); a reader
    // that hands out nothing else is taken to have ended.
    for (int empty = 0; block_left_ == 0 && block_offset_ <= offset_; ++empty) {
        if (empty == 64) {
            at_end_ = true;
            return 0;
        }
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader_.a_, &block, &length, &offset);
        if (r == ARCHIVE_EOF) {
            at_end_ = true;
            return 0;
        }
        if (r < ARCHIVE_WARN) return -1;
        block_ = static_cast<const char*>(block);
        block_left_ = block ? length : 0;
        block_offset_ = offset < offset_ ? offset_ : offset;
    }
    char* out = static_cast<char*>(buffer);
    if (block_offset_ > offset_) {
        const size_t zeros = static_cast<size_t>(std::min<int64_t>(block_offset_ - offset_, static_cast<int64_t>(size)));
        std::memset(out, 0, zeros);
        offset_ += static_cast<int64_t>(zeros);
        return static_cast<int64_t>(zeros);
    }
    const size_t n = std::min(size, block_left_);
    std::memcpy(out, block_, n);
    block_ += n;
    block_left_ -= n;
    block_offset_ += static_cast<int64_t>(n);
    offset_ += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

uint64_t ArchiveReader::Data::consumed() const {
    const int64_t now = archive_filter_bytes(reader_.a_, -1);
    // Read-ahead can put a small member's compressed bytes before its start:
    // at least one byte is counted, so the ratio is bounded either way.
    return now > start_ ? static_cast<uint64_t>(now - start_) : 1;
}

std::string entry_name(archive_entry* e) {
    const char* n = archive_entry_pathname_utf8(e);
    if (!n) n = archive_entry_pathname(e);
    return n && *n ? std::string(n) : std::string("(unnamed)");
}

bool SideReader::find(const std::string& name) {
    // Each restart reads the directory again; a hostile archive whose view
    // and libarchive disagree on the order may not make this quadratic.
    constexpr unsigned kMaxRestarts = 8;
    for (int pass = 0; pass < 2; ++pass) {
        if (!reader_) {
            if (restarts_ >= kMaxRestarts) return false;
            ++restarts_;
            reader_ = std::make_unique<ArchiveReader>(stream_, formats_);
            if (!reader_->opened()) return false;
        }
        archive_entry* e = nullptr;
        int r;
        while ((r = reader_->next(&e)) == 1) {
            if (entry_name(e) == name) {
                encrypted_ = archive_entry_is_data_encrypted(e) != 0;
                return true;
            }
        }
        reader_.reset();  // at the end (or broken): start again once from the beginning
    }
    return false;
}

}  // namespace magpie::detail::members
