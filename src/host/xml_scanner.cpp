// The tree-less scanner (see xml_scanner.h). Every function answers false
// when the scanner gives up; nothing is reported past that point.
#include "host/xml_scanner.h"

#include <libxml/uri.h>

#include <algorithm>
#include <cstring>

namespace magpie::detail {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// The parser refuses deeper nesting itself (at 256); well before that the
// scanner leaves such documents to it.
constexpr size_t kMaxDepth = 200;

// Reads grow from a small first read, so that a pass over a small part or
// a pass that stops at the first tag reads little.
constexpr size_t kFirstRead = 4096;
constexpr size_t kLargestRead = 64 * 1024;

// A tag is reported only once this much of the stream beyond it has been
// read, or the stream's clean end. A stream that fails makes the parser stop
// short of the failure, by up to a few of its own reads; a tag the scanner
// reported must always be one the parser reports too.
constexpr size_t kReadAhead = 64 * 1024;

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(uint8_t c) { return is_alpha(c) || c == '_'; }
bool is_name_char(uint8_t c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool is_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void append_code_point(std::u16string& out, uint32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// For ASCII text against a lower-case word.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((is_alpha(c) ? (c | 0x20) : c) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

// Namespace URIs the parser takes without a word: plain http(s) addresses
// and URNs. Others are checked with the parser's own URI reader, since one
// it cannot read is an error to it.
bool is_plain_uri(std::string_view uri) {
    auto plain_tail = [](std::string_view s, bool colon) {
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (!(is_name_char(c) || c == '/' || c == '~' || (colon && c == ':'))) return false;
        }
        return true;
    };
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (uri.substr(0, scheme.size()) != scheme) continue;
        std::string_view rest = uri.substr(scheme.size());
        const size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (host.empty() || !plain_tail(host, false)) return false;
        return slash == std::string_view::npos || plain_tail(rest.substr(slash), false);
    }
    if (uri.substr(0, 4) == "urn:") return uri.size() > 4 && plain_tail(uri.substr(4), true);
    return false;
}

bool uri_is_readable(std::string_view uri) {
    if (is_plain_uri(uri)) return true;
    const std::string copy(uri);
    xmlURIPtr parsed = xmlParseURI(copy.c_str());
    if (!parsed) return false;
    xmlFreeURI(parsed);
    return true;
}

// Decodes one validated UTF-8 sequence starting at s (of at most `left`
// bytes): its length, 0 when it is not a shortest, well-formed XML character.
size_t decode_utf8(const uint8_t* s, size_t left, uint32_t* code) {
    const uint8_t c = s[0];
    size_t length;
    uint32_t value;
    if (c < 0xC2) return 0;
    if (c < 0xE0) length = 2, value = c & 0x1F;
    else if (c < 0xF0) length = 3, value = c & 0x0F;
    else if (c < 0xF5) length = 4, value = c & 0x07;
    else return 0;
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || !is_char(value)) return 0;
    *code = value;
    return length;
}

// The predefined entities, by name.
int predefined_entity(std::string_view name) {
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "amp") return '&';
    if (name == "apos") return '\'';
    if (name == "quot") return '"';
    return -1;
}

// A reference's value from its text between '&' and ';' (already checked).
uint32_t reference_value(std::string_view body) {
    if (body[0] != '#') return static_cast<uint32_t>(predefined_entity(body));
    uint32_t value = 0;
    const bool hex = body.size() > 1 && body[1] == 'x';
    for (char ch : body.substr(hex ? 2 : 1)) {
        const auto c = static_cast<unsigned char>(ch);
        const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * (hex ? 16 : 10) + digit;
    }
    return value;
}

}  // namespace

void XmlScanner::begin(XmlSource source, void* context, bool element_sequence, uint32_t max_bytes) {
    source_ = source;
    context_ = context;
    max_bytes_ = max_bytes;
    sequence_ = element_sequence;
    eof_ = false;
    clean_end_ = false;
    whole_document_good_ = false;
    stage_ = element_sequence ? Stage::kContent : Stage::kStart;
    buffer_.clear();
    pos_ = 0;
    current_ = 0;
    pending_ = false;
    for (Tag& t : tags_) t.attributes.clear();
    open_.clear();
    bindings_.clear();
}

bool XmlScanner::give_up() {
    stage_ = Stage::kGaveUp;
    return false;
}

// Reads the next piece of the stream; false at its end. A failed read and
// the size bound count as an end that is not clean: the document is given
// up wherever it needs bytes that are not there.
bool XmlScanner::more() {
    if (eof_) return false;
    const size_t have = buffer_.size();
    const size_t room = max_bytes_ > have ? max_bytes_ - have : 0;
    const size_t wanted = std::min(std::clamp(have, kFirstRead, kLargestRead), room);
    if (wanted == 0) {
        eof_ = true;
        clean_end_ = false;
        return false;
    }
    buffer_.resize(have + wanted);
    const int n = source_(context_, buffer_.data() + have, static_cast<uint32_t>(wanted));
    if (n <= 0 || static_cast<size_t>(n) > wanted) {
        buffer_.resize(have);
        eof_ = true;
        clean_end_ = n == 0;
        return false;
    }
    buffer_.resize(have + static_cast<size_t>(n));
    return true;
}

// True when count bytes from the position are there.
bool XmlScanner::need(size_t count) {
    while (buffer_.size() - pos_ < count)
        if (!more()) return false;
    return true;
}

bool XmlScanner::settled_after(size_t end) {
    if (whole_document_good_) return true;
    while (buffer_.size() < end + kReadAhead)
        if (!more()) return clean_end_ && rest_is_well_formed();
    return true;
}

// Once the stream's end is in the buffer, the rest of the document is read
// ahead once without reporting anything: where a document breaks close to
// its end, the parser may not report the tags just before the break, so
// from there on the scanner reports a tag only of a document it has read
// whole, and leaves the others to the parser.
bool XmlScanner::rest_is_well_formed() {
    const size_t pos = pos_;
    const Stage stage = stage_;
    const std::vector<Open> open = open_;
    const std::vector<Binding> bindings = bindings_;
    Tag scratch;
    Step step;
    do step = scan(scratch, nullptr, 0);
    while (step != Step::kEnd && step != Step::kGiveUp);
    pos_ = pos;
    stage_ = stage;
    open_ = open;
    bindings_ = bindings;
    whole_document_good_ = step == Step::kEnd;
    return whole_document_good_;
}

bool XmlScanner::skip_blanks(bool* any) {
    bool seen = false;
    while (true) {
        while (pos_ < buffer_.size() && is_blank(at(pos_))) ++pos_, seen = true;
        if (pos_ < buffer_.size() || !more()) break;
    }
    if (any) *any = seen;
    return true;
}

// A name: an NCName, or two joined by one colon (prefix and local part).
// Names outside ASCII are left to the parser.
bool XmlScanner::read_name(Span* qname, Span* prefix, Span* local) {
    if (!need(1) || !is_name_start(at(pos_))) return give_up();
    const size_t start = pos_;
    size_t colon = 0;
    while (true) {
        while (pos_ < buffer_.size() && (is_name_char(at(pos_)) || at(pos_) == ':')) {
            if (at(pos_) == ':') {
                if (colon) return give_up();
                colon = pos_;
            }
            ++pos_;
        }
        if (pos_ < buffer_.size() || !more()) break;
    }
    if (pos_ >= buffer_.size() || at(pos_) >= 0x80) return give_up();
    if (colon && (colon + 1 == pos_ || !is_name_start(at(colon + 1)))) return give_up();
    const auto s = static_cast<uint32_t>(start), e = static_cast<uint32_t>(pos_);
    *qname = {s, e - s};
    if (colon) {
        const auto c = static_cast<uint32_t>(colon);
        *prefix = {s, c - s};
        *local = {c + 1, e - c - 1};
    } else {
        *prefix = {s, 0};
        *local = *qname;
    }
    return true;
}

// One character outside ASCII, at the position.
bool XmlScanner::read_utf8(std::u16string* out) {
    need(4);
    uint32_t code = 0;
    const size_t length = decode_utf8(reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_, buffer_.size() - pos_, &code);
    if (!length) return give_up();
    if (out) append_code_point(*out, code);
    pos_ += length;
    return true;
}

// A reference at '&': the predefined entities and character references.
bool XmlScanner::read_reference(std::u16string* out) {
    ++pos_;
    const size_t start = pos_;
    constexpr size_t kLongest = 12;  // "#x" and the digits of U+10FFFF, with leading zeros to spare
    while (true) {
        if (!need(1)) return give_up();
        if (at(pos_) == ';') break;
        if (pos_ - start >= kLongest) return give_up();
        ++pos_;
    }
    const std::string_view body(buffer_.data() + start, pos_ - start);
    ++pos_;
    if (body.empty()) return give_up();
    if (body[0] == '#') {
        const bool hex = body.size() > 1 && body[1] == 'x';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return give_up();
        for (char ch : digits) {
            const auto c = static_cast<unsigned char>(ch);
            const bool ok = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
            if (!ok) return give_up();
        }
    } else if (predefined_entity(body) < 0) {
        return give_up();
    }
    const uint32_t value = reference_value(body);
    if (!is_char(value)) return give_up();
    if (out) append_code_point(*out, value);
    return true;
}

// Character data up to markup; at_markup tells whether a '<' ends it (else
// the stream ended). Text is kept while out is shorter than cap, with line
// ends made '\n' as the parser makes them.
bool XmlScanner::read_chars(std::u16string* out, size_t cap, bool* at_markup) {
    *at_markup = false;
    while (true) {
        if (pos_ >= buffer_.size() && !more()) return true;
        // Text may run past cap by one stretch; only its first cap
        // characters are ever handed out.
        std::u16string* keep = out && out->size() < cap ? out : nullptr;
        const size_t size = buffer_.size();
        size_t end = pos_;
        while (end < size) {
            const uint8_t c = at(end);
            if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x80 || c == '<' || c == '&' || c == ']') break;
            ++end;
        }
        if (keep) keep->append(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               buffer_.begin() + static_cast<std::ptrdiff_t>(end));
        pos_ = end;
        if (pos_ >= size) continue;
        const uint8_t c = at(pos_);
        if (c == '<') {
            *at_markup = true;
            return true;
        }
        if (c >= 0x80) {
            if (!read_utf8(keep)) return false;
        } else if (c == '&') {
            if (!read_reference(keep)) return false;
        } else if (c == ']') {
            if (need(3) && buffer_.compare(pos_, 3, "]]>") == 0) return give_up();
            if (keep) keep->push_back(u']');
            ++pos_;
        } else if (c == '\r') {
            if (need(2) && at(pos_ + 1) == '\n') ++pos_;
            if (keep) keep->push_back(u'\n');
            ++pos_;
        } else {
            return give_up();  // a control character
        }
    }
}

// After "<!--": up to "-->", with no "--" inside.
bool XmlScanner::read_comment() {
    while (true) {
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c == '-') {
            if (!need(2)) return give_up();
            if (at(pos_ + 1) == '-') {
                if (!need(3) || at(pos_ + 2) != '>') return give_up();
                pos_ += 3;
                return true;
            }
            ++pos_;
        } else if (c >= 0x80) {
            if (!read_utf8(nullptr)) return false;
        } else if (c < 0x20 && !is_blank(c)) {
            return give_up();
        } else {
            ++pos_;
        }
    }
}

// After "<?": a processing instruction other than the XML declaration.
bool XmlScanner::read_pi() {
    Span qname, prefix, local;
    if (!read_name(&qname, &prefix, &local)) return false;
    if (prefix.length || equals_ignoring_case(view(qname), "xml")) return give_up();
    bool blank = false;
    skip_blanks(&blank);
    if (!blank) {
        if (!need(2) || buffer_.compare(pos_, 2, "?>") != 0) return give_up();
        pos_ += 2;
        return true;
    }
    while (true) {
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c == '?') {
            if (!need(2)) return give_up();
            if (at(pos_ + 1) == '>') {
                pos_ += 2;
                return true;
            }
            ++pos_;
        } else if (c >= 0x80) {
            if (!read_utf8(nullptr)) return false;
        } else if (c < 0x20 && !is_blank(c)) {
            return give_up();
        } else {
            ++pos_;
        }
    }
}

// After "<![CDATA[": up to "]]>", kept as text.
bool XmlScanner::read_cdata(std::u16string* out, size_t cap) {
    while (true) {
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        std::u16string* keep = out && out->size() < cap ? out : nullptr;
        if (c == ']' && need(3) && buffer_.compare(pos_, 3, "]]>") == 0) {
            pos_ += 3;
            return true;
        }
        if (c >= 0x80) {
            if (!read_utf8(keep)) return false;
            continue;
        }
        if (c < 0x20 && !is_blank(c)) return give_up();
        if (c == '\r') {
            if (need(2) && at(pos_ + 1) == '\n') ++pos_;
            if (keep) keep->push_back(u'\n');
        } else if (keep) {
            keep->push_back(static_cast<char16_t>(c));
        }
        ++pos_;
    }
}

// A quoted attribute value; its span excludes the quotes and is decoded
// when asked for.
bool XmlScanner::read_quoted(Span* value) {
    if (!need(1)) return give_up();
    const uint8_t quote = at(pos_);
    if (quote != '"' && quote != '\'') return give_up();
    ++pos_;
    const size_t start = pos_;
    while (true) {
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c == quote) break;
        if (c == '<') return give_up();
        if (c == '&') {
            if (!read_reference(nullptr)) return false;
        } else if (c >= 0x80) {
            if (!read_utf8(nullptr)) return false;
        } else if (c < 0x20 && !is_blank(c)) {
            return give_up();
        } else {
            ++pos_;
        }
    }
    *value = {static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start)};
    ++pos_;
    return true;
}

// The XML declaration at the very start: version 1.0, UTF-8 if an encoding
// is named, and standalone yes or no. Anything else is the parser's.
bool XmlScanner::read_declaration() {
    if (!need(6) || buffer_.compare(pos_, 5, "<?xml") != 0 || !is_blank(at(pos_ + 5))) return true;
    pos_ += 5;
    auto pseudo_attribute = [this](std::string_view name, Span* value) {
        if (!need(name.size()) || buffer_.compare(pos_, name.size(), name) != 0) return false;
        pos_ += name.size();
        skip_blanks();
        if (!need(1) || at(pos_) != '=') return false;
        ++pos_;
        skip_blanks();
        if (!need(1) || (at(pos_) != '"' && at(pos_) != '\'')) return false;
        const uint8_t quote = at(pos_++);
        const size_t start = pos_;
        while (need(1) && at(pos_) != quote) {
            if (at(pos_) < 0x20 || at(pos_) >= 0x80 || pos_ - start > 32) return false;
            ++pos_;
        }
        if (!need(1)) return false;
        *value = {static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start)};
        ++pos_;
        return true;
    };
    Span value;
    skip_blanks();
    if (!pseudo_attribute("version", &value) || view(value) != "1.0") return give_up();
    bool blank = false;
    skip_blanks(&blank);
    if (blank && need(1) && at(pos_) == 'e') {
        if (!pseudo_attribute("encoding", &value)) return give_up();
        const std::string_view name = view(value);
        if (!equals_ignoring_case(name, "utf-8")) return give_up();
        skip_blanks(&blank);
    }
    if (blank && need(1) && at(pos_) == 's') {
        if (!pseudo_attribute("standalone", &value)) return give_up();
        if (view(value) != "yes" && view(value) != "no") return give_up();
        skip_blanks();
    }
    if (!need(2) || buffer_.compare(pos_, 2, "?>") != 0) return give_up();
    pos_ += 2;
    return true;
}

// Binds a namespace for the element being read.
bool XmlScanner::declare(const Attribute& a, bool default_namespace) {
    const std::string_view uri = view(a.value);
    for (size_t i = 0; i < uri.size(); ++i)
        if (uri[i] == '&' || (static_cast<unsigned char>(uri[i]) < 0x20)) return give_up();
    if (uri == kXmlNamespace || uri == kXmlnsNamespace) return give_up();
    if (default_namespace) {
        if (!uri.empty() && !uri_is_readable(uri)) return give_up();
        bindings_.push_back({Span{a.local.at, 0}, a.value});
        return true;
    }
    const std::string_view prefix = view(a.local);
    if (prefix == "xml" || prefix == "xmlns" || uri.empty() || !uri_is_readable(uri)) return give_up();
    bindings_.push_back({a.local, a.value});
    return true;
}

// The URI bound to a prefix ("" for none when the prefix is empty).
bool XmlScanner::resolve(Span prefix, Span* uri, bool* xml) const {
    *xml = false;
    const std::string_view p = view(prefix);
    if (p == "xml") {
        *xml = true;
        *uri = {};
        return true;
    }
    for (size_t i = bindings_.size(); i-- > 0;) {
        if (view(bindings_[i].prefix) == p) {
            *uri = bindings_[i].uri;
            return true;
        }
    }
    *uri = {};
    return p.empty();
}

// After '<' and before a name: a start tag, its attributes and namespace
// declarations, up to '>' or "/>".
bool XmlScanner::read_start_tag(Tag& tag) {
    tag.attributes.clear();
    Span prefix;
    if (!read_name(&tag.qname, &prefix, &tag.local)) return false;
    const auto bindings_before = static_cast<uint32_t>(bindings_.size());
    while (true) {
        bool blank = false;
        skip_blanks(&blank);
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c == '>') {
            ++pos_;
            tag.kind = Step::kOpen;
            break;
        }
        if (c == '/') {
            if (!need(2) || at(pos_ + 1) != '>') return give_up();
            pos_ += 2;
            tag.kind = Step::kEmpty;
            break;
        }
        if (!blank) return give_up();
        Attribute a;
        Span qname;
        if (!read_name(&qname, &a.prefix, &a.local)) return false;
        skip_blanks();
        if (!need(1) || at(pos_) != '=') return give_up();
        ++pos_;
        skip_blanks();
        if (!read_quoted(&a.value)) return false;
        // One name twice is an error, declarations included.
        for (const Attribute& b : tag.attributes)
            if (view(b.prefix) == view(a.prefix) && view(b.local) == view(a.local)) return give_up();
        if (view(qname) == "xmlns") {
            if (!declare(a, true)) return false;
            a.declaration = true;
        } else if (view(a.prefix) == "xmlns") {
            if (!declare(a, false)) return false;
            a.declaration = true;
        }
        tag.attributes.push_back(a);
    }
    if (open_.size() >= kMaxDepth) return give_up();
    open_.push_back({tag.qname, bindings_before});
    if (!resolve(prefix, &tag.uri, &tag.xml_namespace) || tag.xml_namespace || view(prefix) == "xmlns")
        return give_up();
    return finish_start_tag(tag);
}

// Resolves the attributes' prefixes once every declaration of the tag is
// known, drops the declarations, and refuses one expanded name twice.
bool XmlScanner::finish_start_tag(Tag& tag) {
    size_t kept = 0;
    for (size_t i = 0; i < tag.attributes.size(); ++i) {
        Attribute a = tag.attributes[i];
        if (a.declaration) continue;
        const std::string_view prefix = view(a.prefix);
        if (!prefix.empty() && !resolve(a.prefix, &a.uri, &a.xml_namespace)) return give_up();
        if (!prefix.empty()) {
            for (size_t j = 0; j < kept; ++j) {
                const Attribute& b = tag.attributes[j];
                if (b.prefix.length && view(b.local) == view(a.local) && b.xml_namespace == a.xml_namespace &&
                    view(b.uri) == view(a.uri))
                    return give_up();
            }
        }
        tag.attributes[kept++] = a;
    }
    tag.attributes.resize(kept);
    if (tag.kind == Step::kEmpty) {
        bindings_.resize(open_.back().bindings);
        open_.pop_back();
    }
    return true;
}

// After "</": the name of the element open last, blanks, '>'.
bool XmlScanner::read_end_tag(Tag& tag) {
    tag.attributes.clear();
    Span prefix;
    if (!read_name(&tag.qname, &prefix, &tag.local)) return false;
    skip_blanks();
    if (!need(1) || at(pos_) != '>') return give_up();
    ++pos_;
    if (open_.empty() || view(open_.back().qname) != view(tag.qname)) return give_up();
    tag.kind = Step::kClose;
    if (!resolve(prefix, &tag.uri, &tag.xml_namespace)) return give_up();
    bindings_.resize(open_.back().bindings);
    open_.pop_back();
    return true;
}

// At '<' in content: a tag (tag_read set, its kind answered), or a
// comment, processing instruction or CDATA section passed over (kEnd).
XmlScanner::Step XmlScanner::read_markup(Tag& tag, std::u16string* out, size_t cap, bool* tag_read) {
    *tag_read = false;
    if (!need(2)) return give_up(), Step::kGiveUp;
    const uint8_t c = at(pos_ + 1);
    if (c == '/') {
        pos_ += 2;
        if (!read_end_tag(tag)) return Step::kGiveUp;
        *tag_read = true;
        return Step::kClose;
    }
    if (c == '?') {
        pos_ += 2;
        return read_pi() ? Step::kEnd : Step::kGiveUp;
    }
    if (c == '!') {
        if (need(4) && buffer_.compare(pos_, 4, "<!--") == 0) {
            pos_ += 4;
            return read_comment() ? Step::kEnd : Step::kGiveUp;
        }
        if (stage_ == Stage::kContent && need(9) && buffer_.compare(pos_, 9, "<![CDATA[") == 0) {
            pos_ += 9;
            return read_cdata(out, cap) ? Step::kEnd : Step::kGiveUp;
        }
        return give_up(), Step::kGiveUp;
    }
    ++pos_;
    if (!read_start_tag(tag)) return Step::kGiveUp;
    *tag_read = true;
    return tag.kind;
}

// Reads on to the next tag, keeping text in out (when given).
XmlScanner::Step XmlScanner::scan(Tag& tag, std::u16string* out, size_t cap) {
    while (true) {
        switch (stage_) {
            case Stage::kGaveUp:
                return Step::kGiveUp;
            case Stage::kDone:
                return Step::kEnd;
            case Stage::kStart:
                if (need(3) && buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
                if (!read_declaration()) return Step::kGiveUp;
                stage_ = Stage::kProlog;
                break;
            case Stage::kProlog:
            case Stage::kEpilog: {
                skip_blanks();
                if (pos_ >= buffer_.size()) {
                    if (stage_ == Stage::kProlog || !clean_end_) return give_up(), Step::kGiveUp;
                    stage_ = Stage::kDone;
                    return Step::kEnd;
                }
                if (at(pos_) != '<' || !need(2)) return give_up(), Step::kGiveUp;
                const uint8_t c = at(pos_ + 1);
                if (c == '?' || c == '!') {
                    bool tag_read = false;
                    if (read_markup(tag, nullptr, 0, &tag_read) == Step::kGiveUp) return Step::kGiveUp;
                    break;
                }
                if (stage_ == Stage::kEpilog || !is_name_start(c)) return give_up(), Step::kGiveUp;
                stage_ = Stage::kContent;
                bool tag_read = false;
                const Step step = read_markup(tag, nullptr, 0, &tag_read);
                if (step == Step::kGiveUp) return step;
                if (step == Step::kEmpty && !sequence_) stage_ = Stage::kEpilog;
                return step;
            }
            case Stage::kContent: {
                bool at_markup = false;
                if (!read_chars(out, cap, &at_markup)) return Step::kGiveUp;
                if (!at_markup) {
                    // The end of the stream closes the sequence's root.
                    if (sequence_ && open_.empty() && clean_end_) {
                        stage_ = Stage::kDone;
                        return Step::kEnd;
                    }
                    return give_up(), Step::kGiveUp;
                }
                bool tag_read = false;
                const Step step = read_markup(tag, out, cap, &tag_read);
                if (step == Step::kGiveUp) return step;
                if (!tag_read) break;
                if (open_.empty() && !sequence_) stage_ = Stage::kEpilog;
                return step;
            }
        }
    }
}

XmlScanner::Step XmlScanner::next() {
    if (pending_) {
        pending_ = false;
        current_ = 1 - current_;
        return tags_[current_].kind;
    }
    Tag& tag = tags_[current_];
    const Step step = scan(tag, nullptr, 0);
    if (step == Step::kGiveUp || step == Step::kEnd) return step;
    if (!settled_after(pos_)) return give_up(), Step::kGiveUp;
    return step;
}

bool XmlScanner::text(std::u16string& out, size_t cap) {
    if (pending_ || stage_ != Stage::kContent) return give_up();
    Tag& next_tag = tags_[1 - current_];
    const Step step = scan(next_tag, &out, cap);
    if (step != Step::kOpen && step != Step::kEmpty && step != Step::kClose) return give_up();
    if (!settled_after(pos_)) return give_up();
    pending_ = true;
    return true;
}

std::string_view XmlScanner::local_name() const { return view(tags_[current_].local); }

std::string_view XmlScanner::namespace_uri() const {
    const Tag& tag = tags_[current_];
    return tag.xml_namespace ? kXmlNamespace : view(tag.uri);
}

bool XmlScanner::attribute(std::string_view local_name, std::u16string& value) const {
    const Tag& tag = tags_[current_];
    if (tag.kind == Step::kClose) return false;
    const Attribute* found = nullptr;
    for (const Attribute& a : tag.attributes) {
        if (view(a.local) != local_name) continue;
        if (a.prefix.length == 0) {
            found = &a;  // an unprefixed attribute wins over a prefixed one
            break;
        }
        if (!found) found = &a;
    }
    if (!found) return false;
    // Blanks become spaces (a "\r\n" one space), references their character.
    value.clear();
    const auto* s = reinterpret_cast<const uint8_t*>(buffer_.data()) + found->value.at;
    const auto* end = s + found->value.length;
    while (s < end) {
        const uint8_t c = *s;
        if (c == '&') {
            const auto* semicolon = static_cast<const uint8_t*>(std::memchr(s, ';', static_cast<size_t>(end - s)));
            append_code_point(value, reference_value({reinterpret_cast<const char*>(s + 1),
                                                      static_cast<size_t>(semicolon - s - 1)}));
            s = semicolon + 1;
        } else if (c >= 0x80) {
            uint32_t code = 0;
            s += decode_utf8(s, static_cast<size_t>(end - s), &code);
            append_code_point(value, code);
        } else if (is_blank(c)) {
            if (c == '\r' && s + 1 < end && s[1] == '\n') ++s;
            value.push_back(u' ');
            ++s;
        } else {
            value.push_back(static_cast<char16_t>(c));
            ++s;
        }
    }
    return true;
}

}  // namespace magpie::detail
