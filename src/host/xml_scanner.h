// A tree-less scanner for the XML documents most passes read: UTF-8, no
// DOCTYPE, the predefined entities and character references only.
//
// The pull reader hands such documents to the scanner first and keeps the
// full parser for everything else. The scanner answers only where it is
// certain of what the parser would answer: any construct it does not take
// (another encoding, a DTD, an undeclared entity, a name outside ASCII, an
// unusual namespace URI) and any error makes it give up before it reports
// anything past that point, and the reader then replays the document with
// the parser up to the tags the scanner already reported. So the scanner
// may be as strict as it likes; it must never accept what the parser would
// not, nor read a tag, a value or a text differently. Since the parser may
// not report the tags of the last few hundred bytes before a break in the
// document, the scanner reports a tag only once it has read the document
// well past it (or to its end), and gives up where a break lies closer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace magpie::detail {

// Appends up to `wanted` bytes of the document at `out`: the count, 0 at the
// end, negative when the stream failed.
using XmlSource = int (*)(void* context, char* out, uint32_t wanted);

class XmlScanner {
public:
    enum class Step { kOpen, kEmpty, kClose, kEnd, kGiveUp };

    // Starts a document. With `element_sequence` the stream is the content
    // of an unreported root (a sequence of elements and text). At most
    // `max_bytes` are read; a document that needs more is given up.
    void begin(XmlSource source, void* context, bool element_sequence, uint32_t max_bytes);

    // The next opening, empty or closing tag, the clean end of the document,
    // or kGiveUp (and kGiveUp from then on).
    Step next();

    // The current tag's name and namespace URI ("" for none), valid until
    // the next call of next() or text().
    std::string_view local_name() const;
    std::string_view namespace_uri() const;
    // Equal for two tags of the document exactly when their namespace URIs
    // were written by the same declaration (or are both none, or both the
    // XML namespace); tags with equal URIs from different declarations may
    // have different keys.
    uint64_t namespace_key() const {
        if (current_.xml_namespace) return ~uint64_t{0};
        if (current_.uri.length == 0) return 0;
        return (uint64_t{current_.uri.at} << 32) | current_.uri.length;
    }

    // The current opening tag's attribute of that local name, an unprefixed
    // one before a prefixed one, as UTF-16 (references decoded, blanks
    // normalised as the parser does). False when it has none.
    bool attribute(std::string_view local_name, std::u16string& value) const {
        value.clear();
        return append_attribute(local_name, value);
    }
    // The same, appended to `out` (left as it is when there is none).
    bool append_attribute(std::string_view local_name, std::u16string& out) const;

    // The text after the current opening tag up to the next tag (comments
    // and processing instructions left out), appended while `out` is
    // shorter than `cap` (it may run past cap; only its first cap characters
    // are meant to be used). False: given up.
    bool text(std::u16string& out, size_t cap);

    // What the scanner holds on to between documents, in bytes.
    size_t footprint() const { return capacity_ + attributes_.capacity() * sizeof(Attribute) + queue_.capacity() * sizeof(Tag); }

private:
    struct Span {
        uint32_t at = 0;
        uint32_t length = 0;
    };
    struct Attribute {
        Span prefix, local, value;
        Span uri;  // of the prefix, once the tag is read
        bool xml_namespace = false;
        bool declaration = false;  // xmlns or xmlns:prefix
    };
    struct Tag {
        Step kind = Step::kEnd;
        Span qname, local;
        Span uri;
        bool xml_namespace = false;
        uint32_t first_attribute = 0, attributes = 0;  // in attributes_
        uint32_t start = 0, end = 0;                   // of its markup
    };
    struct Open {
        Span qname, local, uri;
        bool xml_namespace;
        uint32_t bindings;  // namespace bindings in force before it
    };
    struct Binding {
        Span prefix, uri;
    };
    enum class Stage { kStart, kProlog, kContent, kEpilog, kDone, kGaveUp };

    bool more();
    bool need(size_t count) { return size_ - pos_ >= count || fill(count); }
    bool fill(size_t count);
    template <uint8_t kClass>
    size_t skip_class(size_t i) const;
    bool read_ahead();
    bool reportable(size_t index);
    void drop_reported();
    bool may_end_well() const;
    uint8_t at(size_t i) const { return static_cast<uint8_t>(data_[i]); }
    bool has(size_t i, std::string_view s) const { return i + s.size() <= size_ && std::string_view(data_.get() + i, s.size()) == s; }
    std::string_view view(Span s) const { return {data_.get() + s.at, s.length}; }
    bool same(Span a, Span b) const {
        return a.length == b.length && (a.length == 0 || std::memcmp(data_.get() + a.at, data_.get() + b.at, a.length) == 0);
    }
    bool is(Span a, std::string_view s) const {
        return a.length == s.size() && std::memcmp(data_.get() + a.at, s.data(), s.size()) == 0;
    }
    bool give_up();

    void skip_blanks(bool* any = nullptr) {
        if (pos_ < size_ && !is_blank_byte(at(pos_))) {
            if (any) *any = false;
            return;
        }
        skip_more_blanks(any);
    }
    void skip_more_blanks(bool* any);
    static bool is_blank_byte(uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    bool read_declaration();
    bool read_name(Span* qname, Span* prefix, Span* local);
    bool read_utf8(std::u16string* out);
    bool read_reference(std::u16string* out);
    bool read_chars(std::u16string* out, size_t cap, bool* at_markup);
    bool read_until(char stop, std::string_view end);
    bool read_pi();
    bool read_cdata(std::u16string* out, size_t cap);
    bool read_quoted(Span* value);
    bool read_start_tag(Tag& tag);
    bool read_end_tag(Tag& tag);
    bool ends_open_name(const Open& open);
    bool declare(const Attribute& a, bool default_namespace);
    bool bindable(std::string_view uri);
    bool resolve(Span prefix, Span* uri, bool* xml) const;
    bool finish_start_tag(Tag& tag, uint32_t bindings_before);
    Step read_markup(Tag& tag, std::u16string* out, size_t cap, bool* tag_read);
    Step scan(Tag& tag, std::u16string* out, size_t cap);
    void decode_text(size_t from, size_t to, std::u16string& out, size_t cap) const;
    size_t append_char(size_t i, size_t end, std::u16string& out) const;

    XmlSource source_ = nullptr;
    void* context_ = nullptr;
    uint32_t max_bytes_ = 0;
    bool sequence_ = false;
    bool eof_ = false;
    bool clean_end_ = false;  // the stream ended, neither failing nor cut by the bound
    Stage stage_ = Stage::kDone;

    // The document from its first byte.
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, capacity_ = 0;
    size_t pos_ = 0;

    std::vector<Attribute> attributes_;  // of the tags held below
    Tag current_;
    // Tags read ahead of the one reported last; the document is read
    // without fault to read_to_, or whole.
    std::vector<Tag> queue_;
    size_t queue_next_ = 0;
    size_t read_to_ = 0;
    bool whole_ = false;
    bool end_checked_ = false;
    std::vector<Open> open_;
    std::vector<Binding> bindings_;

    // Namespace URIs found bindable, kept from document to document (the
    // scanner serves one thread at a time); empty entries match no URI.
    static constexpr size_t kLongestKnownUri = 256;
    std::array<std::string, 8> known_uris_;
    size_t next_known_uri_ = 0;
};

}  // namespace magpie::detail
