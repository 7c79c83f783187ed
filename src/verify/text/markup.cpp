// HTML told by its first tags.
//
// The walk reads tag texts (what stands between '<' and '>', lower-cased)
// and answers at the first one that only HTML has: head, body, pre, div,
// html, a script tag, a meta tag declaring text/html. Comments and the
// title are stepped over; nothing but whitespace may stand between tags. A
// UTF-16 mark switches the reading to every other byte. Two refinements:
// Word, Excel and PowerPoint declare their Office namespaces on the html
// element of the pages they save, and a well-known messenger writes its
// history as XHTML Transitional pages titled "IM History with buddy ...".
//
// Reading is bounded by a counter of 512 bytes, plus one last tag text of
// at most 512 characters.
//
// A second, looser walk serves pages the first one leaves undecided: real
// pages open with a licence comment longer than the whole budget, and
// fragments (a saved snippet, a template part) start with a div carrying
// attributes, a heading or a paragraph. It steps over comments without
// counting them (up to a budget of their own) and takes such a block
// element as the first element for HTML.
#include "verify/text/markup.h"

#include <cstring>
#include <string_view>

namespace {

constexpr uint16_t kHtml = 1101;
constexpr uint16_t kHtmlUtf16 = 1181;
constexpr uint16_t kWordHtml = 1147;
constexpr uint16_t kExcelHtml = 1148;
constexpr uint16_t kPowerPointHtml = 1149;
constexpr uint16_t kMessengerHistory = 1344;

constexpr int kWalkLimit = 512;   // bytes read by the walk
constexpr int kMaxTagText = 512;  // characters of one tag text
// Leading whitespace before the walk is skipped for at most this many
// bytes, so that a stream of blanks is not read to its end.
constexpr int kMaxLeading = 4096;
// An html tag this short cannot hold an Office namespace declaration.
constexpr int kMinOfficeTag = 41;
// Bytes of comments the looser walk steps over without counting them: a
// licence header is a few kilobytes at most.
constexpr int kCommentBudget = 16384;

// Block elements that only HTML opens a document with; the looser walk
// takes one of them as the first element for HTML (with or without
// attributes). Inline elements and generic names are left out: an XML
// vocabulary may use them.
constexpr std::string_view kFragmentElements[] = {"div", "p", "h1", "h2", "h3", "h4", "h5", "h6", "table", "ul", "ol"};

struct OfficeNamespace {
    const char* declaration;
    uint16_t type;
};
constexpr OfficeNamespace kOfficeNamespaces[] = {
    {"xmlns:w=\"urn:schemas-microsoft-com:office:word\"", kWordHtml},
    {"xmlns:x=\"urn:schemas-microsoft-com:office:excel\"", kExcelHtml},
    {"xmlns:p=\"urn:schemas-microsoft-com:office:powerpoint\"", kPowerPointHtml},
};

constexpr const char* kXhtmlTransitionalDtd = "http://www.w3.org/tr/xhtml1/dtd/xhtml1-transitional.dtd";
constexpr const char* kHistoryTitle = "IM History with buddy ";

bool is_space(uint16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

enum class Mode { k8Bit, kUtf16LE, kUtf16BE };

// A tag text held as bytes; compared by length, never as a C string, since
// UTF-16 read the wrong way round can put NULs in it.
struct TagText {
    char text[kMaxTagText + 1] = {};
    int length = 0;

    bool is(const char* s) const {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(length) == n && std::memcmp(text, s, n) == 0;
    }
    bool begins(const char* s) const {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(length) >= n && std::memcmp(text, s, n) == 0;
    }
    // Index of the first occurrence of s at or after from, before limit, or -1.
    int find(const char* s, int from, int limit) const {
        const int n = static_cast<int>(std::strlen(s));
        for (int i = from; i < limit && i + n <= length; ++i)
            if (std::memcmp(text + i, s, n) == 0) return i;
        return -1;
    }
    bool ends(const char* s) const {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(length) >= n && std::memcmp(text + length - n, s, n) == 0;
    }
    bool contains(const char* s, int from = 0) const { return find(s, from, length) >= 0; }
    // The element name: the text up to the first blank or '/'.
    std::string_view name() const {
        int n = 0;
        while (n < length && !std::strchr(" \t\r\n/", text[n])) ++n;
        return {text, static_cast<size_t>(n)};
    }
    // The text begins with s followed by the end or one of the bytes in after.
    bool word(const char* s, const char* after) const {
        const int n = static_cast<int>(std::strlen(s));
        if (!begins(s)) return false;
        return length == n || (text[n] != 0 && std::strchr(after, text[n]) != nullptr);
    }
};

enum class Tag { kRead, kNoClose };

struct Walk {
    FIPROBE* probe = nullptr;
    Mode mode = Mode::k8Bit;
    uint16_t result = kHtml;
    int counter = 0;
    TagText tag;
    bool loose = false;          // the second walk, for comments and fragments
    bool element_seen = false;   // the loose walk has met its first element
    int comment_bytes = 0;       // bytes of comments the loose walk stepped over

    // The next character: a byte in 8-bit text, the first byte of a pair in
    // little-endian UTF-16, the second in big-endian; kProbeEnd at the end.
    uint16_t read_char() {
        uint16_t c = FIProbeGetByte(probe);
        if (mode == Mode::k8Bit) {
            counter += 1;
            return c;
        }
        const uint16_t second = FIProbeGetByte(probe);
        counter += 2;
        if (mode == Mode::kUtf16BE) c = second;
        return c;
    }

    // Reads up to the next '<'. Only whitespace may come first, or (with
    // marks) a UTF-16 byte-order mark.
    bool find_tag(bool marks) {
        while (counter < kWalkLimit) {
            const uint16_t c = read_char();
            if (c == '<') return true;
            if (marks && (c == 0xFF || c == 0xFE)) {
                if (read_char() != (c == 0xFF ? 0xFE : 0xFF)) return false;
                mode = c == 0xFF ? Mode::kUtf16LE : Mode::kUtf16BE;
                result = kHtmlUtf16;
                continue;
            }
            if (!is_space(c)) return false;  // text before a tag, or the end
        }
        return false;
    }

    Tag read_tag() {
        tag.length = 0;
        while (tag.length < kMaxTagText) {
            const uint16_t c = read_char();
            if (c == kProbeEnd) {
                // The end of the data reads as a character that is not '>'
                // for as long as one is asked for, so a tag cut off by the
                // end runs on to the length limit: "<html " at the very end
                // is still an html tag with attributes.
                std::memset(tag.text + tag.length, 0xFF, kMaxTagText - tag.length);
                tag.length = kMaxTagText;
                break;
            }
            if (c == '>') {
                tag.text[tag.length] = 0;
                return Tag::kRead;
            }
            tag.text[tag.length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        tag.text[tag.length] = 0;
        return Tag::kNoClose;
    }

    bool meta_text_html() const;
    bool skip_comment();
    bool skip_leading_comment(bool* skipped);
    bool fragment_element();
    bool skip_title();
    uint16_t office_namespaces() const;
    uint16_t messenger_history();
    uint16_t run();
};

// <meta http-equiv="Content-Type" content="text/html; charset=...">: the
// first content=" and a text/html after its quote, closed by a quote or ';'.
bool Walk::meta_text_html() const {
    const int length = tag.length;
    if (length <= 25) return false;
    const int i = tag.find("content=\"", 5, length - 20);
    if (i < 0) return false;
    for (int j = i + 9; j < length - 10; ++j) {
        if (std::memcmp(tag.text + j, "text/html", 9) != 0) continue;
        const char after = tag.text[j + 9];
        if (after == '"' || after == ';') return true;
    }
    return false;
}

// The rest of a comment whose tag text stopped at a '>' inside it; it ends
// at "-->" (exactly two dashes before the '>').
bool Walk::skip_comment() {
    int dashes = 0;
    while (counter < kWalkLimit) {
        const uint16_t c = read_char();
        if (c == kProbeEnd) return false;
        if (c == '>' && dashes == 2) return true;
        dashes = c == '-' ? dashes + 1 : 0;
    }
    return false;
}

// The loose walk, just after a '<': a comment is stepped over up to its
// "-->" without counting it against the walk's budget. Otherwise the probe
// goes back to just after the '<'.
bool Walk::skip_leading_comment(bool* skipped) {
    *skipped = false;
    const int64_t at = FIProbeTell(probe);
    const int counter_at = counter;
    uint16_t open[3];
    for (uint16_t& c : open) c = read_char();
    counter = counter_at;
    if (open[0] != '!' || open[1] != '-' || open[2] != '-') return FIProbeSeek(probe, at, 0) == 0;
    const int width = mode == Mode::k8Bit ? 1 : 2;
    int dashes = 0;
    while (comment_bytes < kCommentBudget) {
        const uint16_t c = read_char();
        comment_bytes += width;
        if (c == kProbeEnd) return false;
        if (c == '>' && dashes >= 2) {
            counter = counter_at;
            *skipped = true;
            return true;
        }
        dashes = c == '-' ? dashes + 1 : 0;
    }
    return false;
}

// The loose walk's first element, when it is a block that opens only HTML.
bool Walk::fragment_element() {
    if (!loose || element_seen || tag.length == 0 || std::strchr("!?/", tag.text[0])) return false;
    element_seen = true;
    const std::string_view name = tag.name();
    for (std::string_view element : kFragmentElements)
        if (name == element) return true;
    return false;
}

// Steps over the title's text and its closing tag; when the closing tag is
// not next, the probe goes back to the '<' so that the walk reads it.
bool Walk::skip_title() {
    int64_t at = 0;
    int counter_at = 0;
    while (true) {
        if (counter >= kWalkLimit) return false;
        at = FIProbeTell(probe);
        counter_at = counter;
        const uint16_t c = read_char();
        if (c == kProbeEnd) return false;
        if (c == '<') break;
    }
    char close[8] = {};
    for (int i = 0; i < 7; ++i) {
        const uint16_t c = read_char();
        close[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (std::memcmp(close, "/title>", 7) == 0) return true;
    counter = counter_at;
    return FIProbeSeek(probe, at, 0) == 0;
}

uint16_t Walk::office_namespaces() const {
    if (tag.length < kMinOfficeTag) return result;
    for (const OfficeNamespace& ns : kOfficeNamespaces)
        if (tag.contains(ns.declaration, 4)) return ns.type;
    return result;
}

// After <!DOCTYPE html ... xhtml1-transitional.dtd">: a title beginning
// "IM History with buddy " makes the page a messenger history.
uint16_t Walk::messenger_history() {
    if (!tag.contains(kXhtmlTransitionalDtd) || counter >= kWalkLimit) return result;
    while (true) {
        if (counter >= kWalkLimit || !find_tag(false) || read_tag() != Tag::kRead) return result;
        if (tag.begins("title")) break;
        if (tag.word("/head", " \t\r\n") || tag.word("body", " \t\r\n")) return result;
    }
    if (tag.length > 5) return result;
    char title[24] = {};
    int n = 0;
    while (n < 23) {
        const uint16_t c = read_char();
        if (c == kProbeEnd || c == '>') break;
        title[n++] = static_cast<char>(c);
    }
    const size_t want = std::strlen(kHistoryTitle);
    for (int i = 0; i + static_cast<int>(want) <= n; ++i)
        if (std::memcmp(title + i, kHistoryTitle, want) == 0) return kMessengerHistory;
    return result;
}

uint16_t Walk::run() {
    while (true) {
        if (counter >= kWalkLimit) return 0;
        if (!find_tag(true)) return 0;
        if (loose) {
            bool skipped = false;
            if (!skip_leading_comment(&skipped)) return 0;
            if (skipped) continue;
        }
        const Tag got = read_tag();
        if (got != Tag::kRead) {
            // An html tag whose attributes run past the limit, or past the
            // end of the data, still counts.
            return tag.begins("html ") ? result : 0;
        }
        if (tag.is("head") || tag.is("body") || tag.is("pre") || tag.is("div") || tag.is("html") ||
            tag.is("htmlplus"))
            return result;
        if (fragment_element()) return result;
        if (tag.begins("hea")) {
            if (counter >= kWalkLimit) return 0;
            continue;
        }
        if (tag.word("html", " \t\r\n")) return office_namespaces();
        if (tag.word("script", " \t\r\n")) return result;
        if (tag.begins("meta ") && meta_text_html()) return result;
        if (tag.begins("!--") && !tag.ends("--")) {
            if (!skip_comment()) return 0;
            continue;
        }
        if (tag.word("!doctype html", "\n\f\r ")) return messenger_history();
        if (tag.is("title") && !skip_title()) return 0;
    }
}

uint16_t sniff(FIPROBE* probe, bool loose) {
    if (FIProbeSeek(probe, 0, 0) != 0) return 0;

    // Leading blanks and one UTF-8 mark (also in its EF BF BE misreading).
    int64_t leading = 0;
    for (bool first = true; leading < kMaxLeading; first = false) {
        const uint16_t b = FIProbeGetByte(probe);
        if (first && b == 0xEF) {
            const uint16_t b1 = FIProbeGetByte(probe), b2 = FIProbeGetByte(probe);
            if ((b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && b2 == 0xBE)) {
                leading += 3;
                continue;
            }
            break;
        }
        if (b != 9 && b != 10 && b != 12 && b != 13 && b != 32) break;
        ++leading;
    }
    if (FIProbeSeek(probe, leading, 0) != 0) return 0;

    Walk walk;
    walk.probe = probe;
    walk.loose = loose;
    return walk.run();
}

}  // namespace

uint16_t FISniffHTML(FIPROBE* probe) { return sniff(probe, false); }

namespace magpie::detail {

uint16_t sniff_html_loosely(FIPROBE* probe) { return sniff(probe, true); }

}  // namespace magpie::detail
