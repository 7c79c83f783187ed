// The tree-less scanner (see xml_scanner.h). Every function answers false
// when the scanner gives up; nothing is reported past that point.
#include "host/xml_scanner.h"

#include <libxml/uri.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace magpie::detail {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

constexpr std::string_view kCommonDeclarations[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
    "<?xml version=\"1.0\"?>",
};

// The parser refuses deeper nesting itself (at 256); well before that the
// scanner leaves such documents to it.
constexpr size_t kMaxDepth = 200;

// Reads grow from a small first read, so that a pass over a small part or
// a pass that stops at the first tag reads little.
constexpr size_t kFirstRead = 4096;
constexpr size_t kLargestRead = 64 * 1024;


// A tag is reported only once the document has been read without fault
// this far beyond it, or to its clean end. Where a document breaks (an error,
// a failed read, the size bound), the parser may not report the tags of the
// last bytes before the break; a tag the scanner reported must always be one
// the parser reports too. bench/xml_break_loss measures how far that reaches:
// at most 490 bytes, within the 512-byte piece the text reader hands the
// parser, and only where an end tag breaks off.
constexpr size_t kHorizon = 1024;

// Tags reported are dropped from the queue in batches of this many.
constexpr size_t kDropReported = 512;

// Byte classes, so that the common bytes of each construct are passed over
// in one tight loop each.
enum : uint8_t {
    kNameStart = 1,    // ASCII letters and '_'
    kNameChar = 2,     // those, digits, '-' and '.'
    kTextPlain = 4,    // text bytes that need nothing done: ASCII but '<', '&', ']' and '\r'
    kValuePlain = 8,   // attribute value bytes to pass over: ASCII but '<', '&' and the quotes
    kMarkupPlain = 16, // comment and instruction bytes to pass over: ASCII but '-' and '?'
    kBlank = 32,
};

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 0x80; ++c) {
        uint8_t k = 0;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (letter) k |= kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') k |= kNameChar;
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank) k |= kBlank;
        const bool visible = c >= 0x20 || blank;
        if (visible && c != '<' && c != '&' && c != ']' && c != '\r') k |= kTextPlain;
        if (visible && c != '<' && c != '&' && c != '"' && c != '\'') k |= kValuePlain;
        if (visible && c != '-' && c != '?') k |= kMarkupPlain;
        classes[static_cast<size_t>(c)] = k;
    }
    return classes;
}
constexpr std::array<uint8_t, 256> kClasses = make_classes();

bool is_blank(uint8_t c) { return kClasses[c] & kBlank; }

// Where the run of bytes of the class that starts at i ends, before n.
// Past their first bytes, values, texts, comments and names are passed over
// sixteen bytes at a time where the processor allows; the bytes that end
// each run are few and listed per class.
template <uint8_t kClass>
size_t end_of_run(const uint8_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
    if constexpr (kClass == kValuePlain || kClass == kTextPlain || kClass == kMarkupPlain || kClass == kNameChar) {
        // Texts between tags are mostly short (a number, a line end): their
        // first bytes one by one.
        if constexpr (kClass == kTextPlain)
            for (const size_t first = std::min(n, i + 8); i < first; ++i)
                if (!(kClasses[p[i]] & kClass)) return i;
        const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i stop;
            if constexpr (kClass == kNameChar) {
                // Letters, digits, '_', '-' and '.'; a byte of 0x80 or more is
                // none of them.
                const __m128i letter = _mm_subs_epu8(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)),
                                                                  _mm_set1_epi8('a')),
                                                     _mm_set1_epi8(25));
                const __m128i digit = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(9));
                const __m128i zero = _mm_setzero_si128();
                const __m128i name = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(letter, zero), _mm_cmpeq_epi8(digit, zero)),
                                                  _mm_or_si128(is(v, '_'), _mm_or_si128(is(v, '-'), is(v, '.'))));
                stop = _mm_andnot_si128(name, _mm_set1_epi8(-1));
            } else {
                // Control bytes but the blanks ('\r' ends a text, where line
                // ends are made '\n'; a signed comparison takes the bytes from
                // 0x80 too), and the class's own ends.
                __m128i blank = _mm_or_si128(is(v, '\t'), is(v, '\n'));
                if constexpr (kClass != kTextPlain) blank = _mm_or_si128(blank, is(v, '\r'));
                stop = _mm_andnot_si128(blank, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
                if constexpr (kClass == kValuePlain)
                    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(is(v, '<'), is(v, '&')),
                                                           _mm_or_si128(is(v, '"'), is(v, '\''))));
                if constexpr (kClass == kTextPlain)
                    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(is(v, '<'), is(v, '&')), is(v, ']')));
                if constexpr (kClass == kMarkupPlain) stop = _mm_or_si128(stop, _mm_or_si128(is(v, '-'), is(v, '?')));
            }
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
        }
    }
#endif
    while (i < n && (kClasses[p[i]] & kClass)) ++i;
    return i;
}

// How many bytes of a value read as they are written: printable ASCII but
// '&' (a value's blanks are normalised).
size_t end_of_plain_value(const uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '&') ++i;
    return i;
}

bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(uint8_t c) { return kClasses[c] & kNameStart; }
bool is_name_char(uint8_t c) { return kClasses[c] & kNameChar; }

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
    stage_ = element_sequence ? Stage::kContent : Stage::kStart;
    size_ = 0;
    pos_ = 0;
    attributes_.clear();
    current_ = Tag{};
    whole_ = false;
    end_checked_ = false;
    read_to_ = 0;
    queue_.clear();
    queue_next_ = 0;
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
    const size_t room = max_bytes_ > size_ ? max_bytes_ - size_ : 0;
    const size_t wanted = std::min(std::clamp(size_, kFirstRead, kLargestRead), room);
    if (wanted == 0) {
        eof_ = true;
        clean_end_ = false;
        return false;
    }
    if (capacity_ - size_ < wanted) {
        const size_t capacity = std::max(capacity_ * 2, size_ + wanted);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    const int n = source_(context_, data_.get() + size_, static_cast<uint32_t>(wanted));
    if (n <= 0 || static_cast<size_t>(n) > wanted) {
        eof_ = true;
        clean_end_ = n == 0;
        return false;
    }
    size_ += static_cast<size_t>(n);
    return true;
}

// Where the first byte from i on that is not of the class lies.
template <uint8_t kClass>
size_t XmlScanner::skip_class(size_t i) const {
    return end_of_run<kClass>(reinterpret_cast<const uint8_t*>(data_.get()), i, size_);
}

bool XmlScanner::fill(size_t count) {
    while (size_ - pos_ < count)
        if (!more()) return false;
    return true;
}

// A document ends with the '>' of its root's closing tag, or of a comment
// or instruction after it; one cut short seldom does, and is given up
// before it is read to its end.
bool XmlScanner::may_end_well() const {
    if (sequence_) return true;
    size_t end = size_;
    while (end > 0 && is_blank(at(end - 1))) --end;
    return end > 0 && at(end - 1) == '>';
}

// Reads the next tag into the queue: false at the document's clean end or
// where the scanner gives up.
bool XmlScanner::read_ahead() {
    if (whole_ || stage_ == Stage::kGaveUp) return false;
    // The bytes come in well ahead of the scan, so that a document's end is
    // seen, and one cut short given up, before it is scanned to there.
    while (size_ < pos_ + 2 * kHorizon && more()) {
    }
    if (eof_ && clean_end_ && !end_checked_) {
        end_checked_ = true;
        if (!may_end_well()) return give_up();
    }
    queue_.emplace_back();
    const Step step = scan(queue_.back(), nullptr, 0);
    if (step == Step::kEnd || step == Step::kGiveUp) {
        queue_.pop_back();
        whole_ = step == Step::kEnd;
        return false;
    }
    read_to_ = pos_;
    return true;
}

bool XmlScanner::reportable(size_t index) {
    while (true) {
        if (index < queue_.size() && (whole_ || read_to_ >= queue_[index].end + kHorizon)) return true;
        if (!read_ahead()) return index < queue_.size() && whole_;
    }
}

void XmlScanner::skip_more_blanks(bool* any) {
    const size_t start = pos_;
    while (true) {
        pos_ = skip_class<kBlank>(pos_);
        if (pos_ < size_ || !more()) break;
    }
    if (any) *any = pos_ != start;
}

// A name: an NCName, or two joined by one colon (prefix and local part).
// Names outside ASCII are left to the parser.
bool XmlScanner::read_name(Span* qname, Span* prefix, Span* local) {
    if (!need(1) || !is_name_start(at(pos_))) return give_up();
    const size_t start = pos_;
    size_t colon = 0;
    while (true) {
        const auto* p = reinterpret_cast<const uint8_t*>(data_.get());
        const size_t n = size_;
        const size_t i = end_of_run<kNameChar>(p, pos_, n);
        pos_ = i;
        if (i < n && p[i] == ':') {
            if (colon) return give_up();
            colon = pos_++;
            continue;
        }
        if (i < size_ || !more()) break;
    }
    if (pos_ >= size_ || at(pos_) >= 0x80) return give_up();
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
    const size_t length = decode_utf8(reinterpret_cast<const uint8_t*>(data_.get()) + pos_, size_ - pos_, &code);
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
    const std::string_view body(data_.get() + start, pos_ - start);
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
// ends made '\n' as the parser makes them; it may run past cap by one
// stretch, since only its first cap characters are ever handed out.
bool XmlScanner::read_chars(std::u16string* out, size_t cap, bool* at_markup) {
    *at_markup = false;
    while (true) {
        if (pos_ >= size_ && !more()) return true;
        std::u16string* keep = out && out->size() < cap ? out : nullptr;
        const auto* p = reinterpret_cast<const uint8_t*>(data_.get());
        const size_t n = size_;
        const size_t end = end_of_run<kTextPlain>(p, pos_, n);
        if (keep) keep->append(data_.get() + pos_, data_.get() + end);
        pos_ = end;
        if (pos_ >= size_) continue;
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
            if (need(3) && has(pos_, "]]>")) return give_up();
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

// The body of a comment (stop '-', end "-->", no "--" inside) or of a
// processing instruction (stop '?', end "?>"), up to and past its end.
bool XmlScanner::read_until(char stop, std::string_view end) {
    while (true) {
        pos_ = skip_class<kMarkupPlain>(pos_);
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c >= 0x80) {
            if (!read_utf8(nullptr)) return false;
        } else if (c == static_cast<uint8_t>(stop)) {
            if (!need(end.size())) return give_up();
            if (has(pos_, end)) {
                pos_ += end.size();
                return true;
            }
            if (stop == '-' && at(pos_ + 1) == '-') return give_up();  // "--" inside a comment
            ++pos_;
        } else if (c == '-' || c == '?') {
            ++pos_;
        } else {
            return give_up();  // a control character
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
        if (!need(2) || !has(pos_, "?>")) return give_up();
        pos_ += 2;
        return true;
    }
    return read_until('?', "?>");
}

// After "<![CDATA[": up to "]]>", kept as text just as it is written: the
// parser makes no line ends '\n' inside a CDATA section.
bool XmlScanner::read_cdata(std::u16string* out, size_t cap) {
    while (true) {
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        std::u16string* keep = out && out->size() < cap ? out : nullptr;
        if (c == ']' && need(3) && has(pos_, "]]>")) {
            pos_ += 3;
            return true;
        }
        if (c >= 0x80) {
            if (!read_utf8(keep)) return false;
            continue;
        }
        if (c < 0x20 && !is_blank(c)) return give_up();
        if (keep) keep->push_back(static_cast<char16_t>(c));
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
        pos_ = skip_class<kValuePlain>(pos_);
        if (!need(1)) return give_up();
        const uint8_t c = at(pos_);
        if (c == quote) break;
        if (c == '&') {
            if (!read_reference(nullptr)) return false;
        } else if (c >= 0x80) {
            if (!read_utf8(nullptr)) return false;
        } else if (c == '"' || c == '\'') {
            ++pos_;
        } else {
            return give_up();  // '<' or a control character
        }
    }
    *value = {static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start)};
    ++pos_;
    return true;
}

// The XML declaration at the very start: version 1.0, UTF-8 if an encoding
// is named, and standalone yes or no. Anything else is the parser's.
bool XmlScanner::read_declaration() {
    if (!need(6) || !has(pos_, "<?xml") || !is_blank(at(pos_ + 5))) return true;
    // The declarations writers use most, each one the reading below takes,
    // are passed over whole.
    for (std::string_view common : kCommonDeclarations) {
        if (need(common.size()) && has(pos_, common)) {
            pos_ += common.size();
            return true;
        }
    }
    pos_ += 5;
    auto pseudo_attribute = [this](std::string_view name, Span* value) {
        if (!need(name.size()) || !has(pos_, name)) return false;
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
        if (!equals_ignoring_case(view(value), "utf-8")) return give_up();
        skip_blanks(&blank);
    }
    if (blank && need(1) && at(pos_) == 's') {
        if (!pseudo_attribute("standalone", &value)) return give_up();
        if (view(value) != "yes" && view(value) != "no") return give_up();
        skip_blanks();
    }
    if (!need(2) || !has(pos_, "?>")) return give_up();
    pos_ += 2;
    return true;
}

// Binds a namespace for the element being read.
bool XmlScanner::declare(const Attribute& a, bool default_namespace) {
    const std::string_view uri = view(a.value);
    if (!default_namespace) {
        const std::string_view prefix = view(a.local);
        if (prefix == "xml" || prefix == "xmlns" || uri.empty()) return give_up();
    }
    if (!uri.empty() && !bindable(uri)) return give_up();
    bindings_.push_back(default_namespace ? Binding{Span{a.local.at, 0}, a.value} : Binding{a.local, a.value});
    return true;
}

// A namespace URI the parser binds as it is written: no reference or
// control character, neither of the reserved namespaces, and one it can
// read. The URIs that passed are remembered, since documents declare the
// same few again and again and the tests cost more than a comparison.
bool XmlScanner::bindable(std::string_view uri) {
    for (const std::string& known : known_uris_)
        if (known.size() == uri.size() && std::memcmp(known.data(), uri.data(), uri.size()) == 0) return true;
    for (char ch : uri)
        if (ch == '&' || static_cast<unsigned char>(ch) < 0x20) return false;
    if (uri == kXmlNamespace || uri == kXmlnsNamespace || !uri_is_readable(uri)) return false;
    if (uri.size() <= kLongestKnownUri) {
        known_uris_[next_known_uri_].assign(uri);
        next_known_uri_ = (next_known_uri_ + 1) % known_uris_.size();
    }
    return true;
}

// The URI bound to a prefix ("" for none when the prefix is empty).
bool XmlScanner::resolve(Span prefix, Span* uri, bool* xml) const {
    *xml = false;
    if (is(prefix, "xml")) {
        *xml = true;
        *uri = {};
        return true;
    }
    for (size_t i = bindings_.size(); i-- > 0;) {
        if (same(bindings_[i].prefix, prefix)) {
            *uri = bindings_[i].uri;
            return true;
        }
    }
    *uri = {};
    return prefix.length == 0;
}

// After '<' and before a name: a start tag, its attributes and namespace
// declarations, up to '>' or "/>".
bool XmlScanner::read_start_tag(Tag& tag) {
    Span prefix;
    if (!read_name(&tag.qname, &prefix, &tag.local)) return false;
    const auto bindings_before = static_cast<uint32_t>(bindings_.size());
    tag.first_attribute = static_cast<uint32_t>(attributes_.size());
    bool special = false;  // a declaration or a prefixed attribute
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
        for (size_t i = tag.first_attribute; i < attributes_.size(); ++i) {
            const Attribute& b = attributes_[i];
            if (same(b.local, a.local) && same(b.prefix, a.prefix)) return give_up();
        }
        if (is(qname, "xmlns")) {
            if (!declare(a, true)) return false;
            a.declaration = true;
            special = true;
        } else if (a.prefix.length) {
            special = true;
        }
        if (is(a.prefix, "xmlns")) {
            if (!declare(a, false)) return false;
            a.declaration = true;
        }
        attributes_.push_back(a);
    }
    if (open_.size() >= kMaxDepth) return give_up();
    if (!resolve(prefix, &tag.uri, &tag.xml_namespace) || tag.xml_namespace) return give_up();
    if (special) return finish_start_tag(tag, bindings_before);
    tag.attributes = static_cast<uint32_t>(attributes_.size() - tag.first_attribute);
    if (tag.kind == Step::kEmpty) bindings_.resize(bindings_before);
    else open_.push_back({tag.qname, tag.local, tag.uri, tag.xml_namespace, bindings_before});
    return true;
}

// Resolves the attributes' prefixes once every declaration of the tag is
// known, drops the declarations, and refuses one expanded name twice.
bool XmlScanner::finish_start_tag(Tag& tag, uint32_t bindings_before) {
    size_t kept = tag.first_attribute;
    for (size_t i = tag.first_attribute; i < attributes_.size(); ++i) {
        Attribute a = attributes_[i];
        if (a.declaration) continue;
        if (a.prefix.length) {
            if (!resolve(a.prefix, &a.uri, &a.xml_namespace)) return give_up();
            for (size_t j = tag.first_attribute; j < kept; ++j) {
                const Attribute& b = attributes_[j];
                if (b.prefix.length && same(b.local, a.local) && b.xml_namespace == a.xml_namespace &&
                    view(b.uri) == view(a.uri))
                    return give_up();
            }
        }
        attributes_[kept++] = a;
    }
    attributes_.resize(kept);
    tag.attributes = static_cast<uint32_t>(kept - tag.first_attribute);
    if (tag.kind == Step::kEmpty) bindings_.resize(bindings_before);
    else open_.push_back({tag.qname, tag.local, tag.uri, tag.xml_namespace, bindings_before});
    return true;
}

// After "</": the name of the element open last, blanks, '>'.
bool XmlScanner::read_end_tag(Tag& tag) {
    if (!open_.empty() && ends_open_name(open_.back())) {
        // The name read as the open element's, ending where it does.
        const Open& open = open_.back();
        const auto at = static_cast<uint32_t>(pos_);
        tag.qname = {at, open.qname.length};
        tag.local = {at + (open.local.at - open.qname.at), open.local.length};
        pos_ += open.qname.length;
    } else {
        Span prefix;
        if (!read_name(&tag.qname, &prefix, &tag.local)) return false;
    }
    skip_blanks();
    if (!need(1) || at(pos_) != '>') return give_up();
    ++pos_;
    if (open_.empty() || !same(open_.back().qname, tag.qname)) return give_up();
    tag.kind = Step::kClose;
    tag.attributes = 0;
    tag.uri = open_.back().uri;
    tag.xml_namespace = open_.back().xml_namespace;
    bindings_.resize(open_.back().bindings);
    open_.pop_back();
    return true;
}

// True when the name at the position is the open element's name, whole: the
// same bytes, then one that ends a name (an ASCII byte that is neither a name
// character nor a colon), so that reading the name would find just that.
bool XmlScanner::ends_open_name(const Open& open) {
    const size_t n = open.qname.length;
    if (!need(n + 1) || std::memcmp(data_.get() + pos_, data_.get() + open.qname.at, n) != 0) return false;
    const uint8_t next = at(pos_ + n);
    return next < 0x80 && next != ':' && !is_name_char(next);
}

// At '<': a tag (tag_read set, its kind answered), or a comment, processing
// instruction or CDATA section passed over (kEnd).
XmlScanner::Step XmlScanner::read_markup(Tag& tag, std::u16string* out, size_t cap, bool* tag_read) {
    *tag_read = false;
    if (!need(2)) return give_up(), Step::kGiveUp;
    tag.start = static_cast<uint32_t>(pos_);
    const uint8_t c = at(pos_ + 1);
    if (c == '/') {
        pos_ += 2;
        if (!read_end_tag(tag)) return Step::kGiveUp;
        *tag_read = true;
    } else if (c == '?') {
        pos_ += 2;
        return read_pi() ? Step::kEnd : Step::kGiveUp;
    } else if (c == '!') {
        if (need(4) && has(pos_, "<!--")) {
            pos_ += 4;
            return read_until('-', "-->") ? Step::kEnd : Step::kGiveUp;
        }
        if (stage_ == Stage::kContent && need(9) && has(pos_, "<![CDATA[")) {
            pos_ += 9;
            return read_cdata(out, cap) ? Step::kEnd : Step::kGiveUp;
        }
        return give_up(), Step::kGiveUp;
    } else {
        ++pos_;
        if (!read_start_tag(tag)) return Step::kGiveUp;
        *tag_read = true;
    }
    tag.end = static_cast<uint32_t>(pos_);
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
                if (need(3) && has(0, "\xEF\xBB\xBF")) pos_ = 3;
                if (!read_declaration()) return Step::kGiveUp;
                stage_ = Stage::kProlog;
                break;
            case Stage::kProlog:
            case Stage::kEpilog: {
                skip_blanks();
                if (pos_ >= size_) {
                    if (stage_ == Stage::kProlog || !clean_end_) return give_up(), Step::kGiveUp;
                    stage_ = Stage::kDone;
                    return Step::kEnd;
                }
                if (at(pos_) != '<' || !need(2)) return give_up(), Step::kGiveUp;
                const uint8_t c = at(pos_ + 1);
                bool tag_read = false;
                if (c == '?' || c == '!') {
                    if (read_markup(tag, nullptr, 0, &tag_read) == Step::kGiveUp) return Step::kGiveUp;
                    break;
                }
                if (stage_ == Stage::kEpilog || !is_name_start(c)) return give_up(), Step::kGiveUp;
                stage_ = Stage::kContent;
                const Step step = read_markup(tag, nullptr, 0, &tag_read);
                if (step == Step::kEmpty && !sequence_) stage_ = Stage::kEpilog;
                return step;
            }
            case Stage::kContent: {
                // Most tags follow one another with no text between them.
                bool at_markup = pos_ < size_ && at(pos_) == '<';
                if (!at_markup && !read_chars(out, cap, &at_markup)) return Step::kGiveUp;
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
    if (!reportable(queue_next_)) return whole_ && queue_next_ >= queue_.size() ? Step::kEnd : Step::kGiveUp;
    if (queue_next_ >= kDropReported) drop_reported();
    current_ = queue_[queue_next_++];
    return current_.kind;
}

// Drops the tags already reported, and their attributes, but for the
// current one's.
void XmlScanner::drop_reported() {
    const uint32_t first = current_.first_attribute;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_next_));
    queue_next_ = 0;
    attributes_.erase(attributes_.begin(), attributes_.begin() + first);
    current_.first_attribute -= first;
    for (Tag& tag : queue_) tag.first_attribute -= first;
}

bool XmlScanner::text(std::u16string& out, size_t cap) {
    if (current_.kind != Step::kOpen) return give_up();
    // An opening tag is followed by another in every document that goes on
    // well; the text is what lies between the two.
    if (!reportable(queue_next_) || queue_next_ >= queue_.size()) return give_up();
    decode_text(current_.end, queue_[queue_next_].start, out, cap);
    return true;
}

// The text between two tags read ahead (so known to be well formed): character data, references and CDATA sections; comments and
// processing instructions are left out.
void XmlScanner::decode_text(size_t from, size_t to, std::u16string& out, size_t cap) const {
    const std::string_view all(data_.get(), size_);
    size_t i = from;
    while (i < to && out.size() < cap) {
        const uint8_t c = at(i);
        if (c == '<') {
            if (has(i, "<!--")) {
                i = all.find("-->", i + 4) + 3;
            } else if (has(i, "<?")) {
                i = all.find("?>", i + 2) + 2;
            } else {
                const size_t end = all.find("]]>", i + 9);
                for (size_t j = i + 9; j < end;) j = append_char(j, end, out);
                i = end + 3;
            }
        } else if (c == '&') {
            const size_t semicolon = all.find(';', i);
            append_code_point(out, reference_value(all.substr(i + 1, semicolon - i - 1)));
            i = semicolon + 1;
        } else if (c == '\r') {
            i += at(i + 1) == '\n' ? 2 : 1;
            out.push_back(u'\n');
        } else {
            i = append_char(i, to, out);
        }
    }
}

// Appends the (well-formed) character at i, before end; answers where the
// next one starts.
size_t XmlScanner::append_char(size_t i, size_t end, std::u16string& out) const {
    const uint8_t c = at(i);
    if (c < 0x80) {
        out.push_back(static_cast<char16_t>(c));
        return i + 1;
    }
    uint32_t code = 0;
    const size_t length = decode_utf8(reinterpret_cast<const uint8_t*>(data_.get()) + i, end - i, &code);
    append_code_point(out, code);
    return i + length;
}

std::string_view XmlScanner::local_name() const { return view(current_.local); }

std::string_view XmlScanner::namespace_uri() const {
    return current_.xml_namespace ? kXmlNamespace : view(current_.uri);
}

bool XmlScanner::append_attribute(std::string_view local_name, std::u16string& value) const {
    if (current_.kind == Step::kClose) return false;
    const Attribute* found = nullptr;
    for (uint32_t i = 0; i < current_.attributes; ++i) {
        const Attribute& a = attributes_[current_.first_attribute + i];
        if (view(a.local) != local_name) continue;
        if (a.prefix.length == 0) {
            found = &a;  // an unprefixed attribute wins over a prefixed one
            break;
        }
        if (!found) found = &a;
    }
    if (!found) return false;
    // Blanks become spaces (a "\r\n" one space), references their character.
    const auto* s = reinterpret_cast<const uint8_t*>(data_.get()) + found->value.at;
    const auto* end = s + found->value.length;
    while (s < end) {
        const auto* plain = s + end_of_plain_value(s, static_cast<size_t>(end - s));
        const size_t at = value.size();
        value.resize(at + static_cast<size_t>(plain - s));
        std::copy(s, plain, value.begin() + static_cast<std::ptrdiff_t>(at));
        s = plain;
        if (s >= end) break;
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
        } else {
            if (c == '\r' && s + 1 < end && s[1] == '\n') ++s;
            value.push_back(u' ');
            ++s;
        }
    }
    return true;
}

}  // namespace magpie::detail
