// Mail messages and mbox files through GMime.
//
// A message's members are its MIME parts that carry a file name or a type
// other than text (decoded from base64, quoted-printable or uuencoding as
// they are read, so a part is never held whole unless the walker keeps
// it), and its attached messages, which are walked in turn. An mbox file's
// members are its messages, each from its first header line (without the
// "From " separator line). GMime reads the container's bytes where they lie
// (mail_streams.h), so a message costs no copy of its own, however large.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "members/containers.h"
#include "members/deferred_libraries.h"
#include "members/mail_streams.h"

namespace magpie::detail::members {
namespace {

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct Unref {
    T* p;
    explicit Unref(T* x) : p(x) {}
    ~Unref() {
        if (p) g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
};

// GMime's parser compares every line with each boundary of the multiparts
// it is inside, so its time grows with their nesting: a 14 MB message of
// 200,000 nested multiparts takes seconds. A message declaring more
// boundaries than this is not parsed (a mailbox's messages count apart).
constexpr uint64_t kMaxBoundaries = 10000;

// Counts "boundary=" (any case) over consecutive chunks.
class BoundaryCount {
public:
    void feed(const char* p, size_t n) {
        static constexpr std::string_view kWord = "boundary=";
        for (size_t i = 0; i < n; ++i) {
            char c = p[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            matched_ = c == kWord[matched_] ? matched_ + 1 : (c == kWord[0] ? 1 : 0);
            if (matched_ == kWord.size()) {
                ++count_;
                matched_ = 0;
            }
        }
    }
    uint64_t count() const { return count_; }

private:
    size_t matched_ = 0;
    uint64_t count_ = 0;
};

// Whether the message in h declares more boundaries than GMime is given to
// parse; a read failure counts as too many (the message is not parsed).
bool too_many_boundaries(HIOFILE h) {
    std::vector<char> buffer(64 * 1024);
    BoundaryCount boundaries;
    if (h->seek(h, 0, 0) != 0) return true;
    while (true) {
        uint32_t got = 0;
        if (h->read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != 0) return true;
        if (got == 0) return false;
        boundaries.feed(buffer.data(), std::min<size_t>(got, buffer.size()));
        if (boundaries.count() > kMaxBoundaries) return true;
    }
}

// A GMime stream read from its start as a member's bytes.
class GMimeSource : public MemberSource {
public:
    explicit GMimeSource(GMimeStream* s) : s_(s) {}
    int64_t read(void* buffer, size_t size) override {
        const ssize_t n = g_mime_stream_read(s_, static_cast<char*>(buffer), size);
        if (n < 0) return -1;
        return n;
    }

private:
    GMimeStream* s_;
};

// [begin, end) of a stream.
class RangeSource : public MemberSource {
public:
    RangeSource(GMimeStream* s, gint64 begin, gint64 end) : s_(s), at_(begin), end_(end) {}
    int64_t read(void* buffer, size_t size) override {
        if (at_ >= end_) return 0;
        if (g_mime_stream_seek(s_, at_, GMIME_STREAM_SEEK_SET) < 0) return -1;
        const size_t want = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(size), end_ - at_));
        const ssize_t n = g_mime_stream_read(s_, static_cast<char*>(buffer), want);
        if (n < 0) return -1;
        at_ += n;
        return n;
    }

private:
    GMimeStream* s_;
    gint64 at_, end_;
};

bool is_text(GMimeObject* part) {
    GMimeContentType* t = g_mime_object_get_content_type(part);
    return t && g_mime_content_type_is_type(t, "text", "*");
}

bool encrypted_part(GMimeObject* parent, GMimeObject* part) {
    if (parent && GMIME_IS_MULTIPART_ENCRYPTED(parent)) return true;
    if (GMIME_IS_APPLICATION_PKCS7_MIME(part))
        return g_mime_application_pkcs7_mime_get_smime_type(GMIME_APPLICATION_PKCS7_MIME(part)) ==
               GMIME_SECURE_MIME_TYPE_ENVELOPED_DATA;
    return false;
}

struct PartWalk {
    Walker& walker;
    unsigned index = 0;
};

std::string part_name(const char* filename, unsigned index) {
    if (filename && *filename) return filename;
    return "part-" + std::to_string(index);
}

void leaf(PartWalk& w, GMimeObject* parent, GMimePart* part) {
    const char* filename = g_mime_part_get_filename(part);
    if (!filename && is_text(GMIME_OBJECT(part))) return;  // the message's own text
    Walker::Entry entry;
    entry.name = part_name(filename, w.index);
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!raw) return w.walker.report(entry, MemberStatus::kUnreadable);
    g_mime_stream_reset(raw);
    Unref<GMimeStream> decoded(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        Unref<GMimeFilter> filter(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.p), filter.p);
    }
    if (encrypted_part(parent, GMIME_OBJECT(part))) {
        // Identified from the encrypted bytes (which say what encrypted them).
        GMimeSource source(decoded.p);
        Content bytes;
        std::vector<char> buffer(64 * 1024);
        int64_t n;
        while ((n = source.read(buffer.data(), buffer.size())) > 0 && bytes.size() < (uint64_t{1} << 20))
            if (!bytes.append(buffer.data(), static_cast<size_t>(n), w.walker.options().memory_cap, nullptr)) break;
        const uint64_t size = bytes.size();
        return w.walker.member(entry, std::move(bytes), MemberStatus::kEncrypted, size);
    }
    GMimeSource source(decoded.p);
    w.walker.member(entry, source);
}

// An attached message is parsed as part of its parent, so it has no bytes
// of its own to read: it is written out again (its parts' content comes
// from the parent's bytes as it is written) into a sink that spills past
// the memory cap and stops at the byte budget.
void attached_message(PartWalk& w, GMimeMessagePart* part) {
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (!message) return;
    Walker::Entry entry;
    const char* subject = g_mime_message_get_subject(message);
    entry.name = subject && *subject ? std::string(subject) + ".eml" : "message-" + std::to_string(w.index) + ".eml";
    const MemberOptions& o = w.walker.options();
    ContentSink sink;
    sink.memory_cap = o.memory_cap;
    sink.temps = &w.walker.temps();
    sink.limit = o.max_bytes > w.walker.bytes() ? o.max_bytes - w.walker.bytes() : 0;
    Unref<GMimeStream> out(sink_gmime_stream(sink));
    const gint64 written = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out.p);
    if (written < 0 && sink.status == MemberStatus::kOk) return w.walker.report(entry, MemberStatus::kUnreadable);
    const uint64_t size = sink.total;
    w.walker.member(entry, std::move(sink.content), sink.status, size);
}

void each_part(GMimeObject* parent, GMimeObject* part, gpointer data) {
    auto& w = *static_cast<PartWalk*>(data);
    ++w.index;
    if (w.walker.stopped()) return;
    if (GMIME_IS_MESSAGE_PART(part)) return attached_message(w, GMIME_MESSAGE_PART(part));
    if (GMIME_IS_PART(part)) leaf(w, parent, GMIME_PART(part));
}

void walk_message(Walker& walker, GMimeStream* stream) {
    Unref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    // Parts keep their content as ranges of the stream, not copies.
    g_mime_parser_set_persist_stream(parser.p, TRUE);
    Unref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (!message.p) return walker.rest(MemberStatus::kUnreadable);
    PartWalk w{walker};
    g_mime_message_foreach(message.p, each_part, &w);
}

// Where the messages of an mbox file lie: each starts on the line after a
// "From " line at the start of a line and ends where the next such line
// starts. Found by one pass over the bytes, so a mailbox costs no parse of
// its own (each message is parsed once, as a member); at most limit are
// listed.
std::vector<std::pair<gint64, gint64>> mailbox_messages(GMimeStream* stream, uint64_t limit) {
    static constexpr std::string_view kFrom = "From ";
    std::vector<std::pair<gint64, gint64>> out;
    std::vector<char> buffer(64 * 1024);
    gint64 at = 0, line_start = 0, begin = -1;
    size_t matched = 0;
    bool line_fresh = true, in_from_line = false;
    g_mime_stream_seek(stream, 0, GMIME_STREAM_SEEK_SET);
    ssize_t n;
    while ((n = g_mime_stream_read(stream, buffer.data(), buffer.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i, ++at) {
            const char c = buffer[static_cast<size_t>(i)];
            if (in_from_line) {
                if (c == '\n') {
                    in_from_line = false;
                    begin = at + 1;
                    line_fresh = true;
                    matched = 0;
                }
                continue;
            }
            if (line_fresh && c == kFrom[matched]) {
                if (++matched == kFrom.size()) {
                    if (begin >= 0) out.emplace_back(begin, line_start);
                    if (out.size() > limit) return out;
                    in_from_line = true;
                }
                continue;
            }
            line_fresh = c == '\n';
            matched = 0;
            if (line_fresh) line_start = at + 1;
        }
    }
    if (begin >= 0 && at > begin) out.emplace_back(begin, at);
    return out;
}

void walk_mailbox(Walker& walker, GMimeStream* stream) {
    const auto messages = mailbox_messages(stream, walker.options().max_members);
    unsigned n = 0;
    for (const auto& [begin, end] : messages) {
        if (walker.stopped()) return;
        Walker::Entry entry;
        entry.name = "message-" + std::to_string(++n) + ".eml";
        entry.declared_size = static_cast<uint64_t>(end - begin);
        entry.size_known = true;
        RangeSource source(stream, begin, end);
        walker.member(entry, source);
    }
}

}  // namespace

void walk_mail(Walker& walker, HIOFILE stream, bool mailbox) {
    if (!mail_library_loaded()) return walker.rest(MemberStatus::kUnreadable);
    init_gmime();
    // A mailbox's messages are counted one by one, as members.
    if (!mailbox && too_many_boundaries(stream)) return walker.rest(MemberStatus::kUnreadable);
    Unref<GMimeStream> s(handle_gmime_stream(stream));
    if (!s.p) return walker.rest(MemberStatus::kUnreadable);
    if (mailbox) walk_mailbox(walker, s.p);
    else walk_message(walker, s.p);
    stream->seek(stream, 0, 0);
}

}  // namespace magpie::detail::members
