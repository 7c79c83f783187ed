// The XML pull reader: a tree-less scanner for the common documents, and
// libxml2's text reader over the stream handle for everything else.
//
// Most documents a pass reads are small UTF-8 parts with no DTD: the
// scanner (host/xml_scanner.h) reads those without building a tree. When it
// meets anything it does not take, the pass goes over to the text reader,
// which reads the document again from its start and passes over the tags
// the scanner already reported; the answers are the text reader's either
// way.
//
// A pass reads the document from offset 0 through the handle's own read
// operation (no copy of the document is made) and reports element tags in
// document order, each matched against the tag maps the caller registered
// by namespace URI and local name. Attribute values and element text are
// handed out as NUL-terminated UTF-16 held in the pass.
//
// Hostile documents: the parser never touches the network, loads no DTD or
// external entity and substitutes no entity; references to declared
// entities stay references, which the reader leaves out of attribute values
// and text, so an exponential entity tree is never expanded. libxml2's
// default limits stay on (nesting depth 256, 10 MB per text node), and a
// pass reads at most kMaxDocumentBytes of the stream: there the document
// ends for the parser, and the pass ends with an error, as it does where a
// read fails.
//
// Message logs are often a bare sequence of elements, one per event, with
// no single root and no prolog. With option 1 such a stream is read as if
// wrapped in a root element of its own, which is never reported.
//
// Option 1 passes run on every input nothing else claimed, binary or plain
// text, so the first bytes they read anyway also settle the inputs from
// which the parser could never get an element: when the stream's first
// bytes carry none of the encoding signatures the parser recognises and
// the first character after blanks is not '<', the parser would fail at its
// first read with no node made. The pass then answers that failure without
// building a parser.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/encoding.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/xml_pass.h"
#include "host/xml_scanner.h"
#include "magpie/host.h"

namespace {

// Cleared only by tests, which compare the settled answers with the parser's.
std::atomic<bool> settle_unparsable_heads{true};
// Cleared only by tests, which compare the scanner's answers with the parser's.
std::atomic<bool> scanner_enabled{true};

// Every caller decides from a document's first elements; none needs the
// parser to go further than this into one stream.
constexpr uint32_t kMaxDocumentBytes = 4u << 20;

// UTXMLSetOption. Option 1: a stream that starts with an element may hold
// a sequence of top-level elements. Option 0x2001 is accepted and changes
// nothing: DTDs are never read anyway.
constexpr uint32_t kOptionElementSequence = 1;
constexpr uint32_t kOptionSkipDoctype = 0x2001;

// The root around an element sequence; any name serves, it is never reported.
constexpr char kWrapOpen[] = "<_>";
constexpr char kWrapClose[] = "</_>";

constexpr int16_t kFailed = -1;
constexpr int16_t kNotWellFormed = -2;
constexpr int16_t kNoTag = -3;

// Parser options: no network; no entity substitution, DTD loading, default
// attributes or validation (none of those flags is passed); nothing printed.
// Names are not shared through the parser's dictionary: a document that
// holds a reference to the dictionary takes and drops it under a lock
// common to the whole process, and with many threads reading package parts
// that lock cost more than the parsing.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;

void ignore_error(void*, xmlErrorPtr) {}
void keep_state_at_error(void* pass, xmlErrorPtr error);
void ignore_message(void*, const char*, ...) {}

// libxml2 reports encoding and I/O trouble through its per-thread error
// handlers, past the reader's own; while it works on the caller's thread
// those are swapped for silent ones, since the library prints nothing.
class QuietErrors {
public:
    QuietErrors()
        : generic_(xmlGenericError),
          generic_context_(xmlGenericErrorContext),
          structured_(xmlStructuredError),
          structured_context_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignore_message);
        xmlSetStructuredErrorFunc(nullptr, ignore_error);
    }
    ~QuietErrors() {
        xmlSetGenericErrorFunc(generic_context_, generic_);
        xmlSetStructuredErrorFunc(structured_context_, structured_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    xmlGenericErrorFunc generic_;
    void* generic_context_;
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
};

struct TagMap {
    std::string uri;
    uint32_t ns_id = 0;
    std::vector<std::pair<uint32_t, std::string>> tags;
};

enum class Current { kNone, kOpening, kEmpty, kClosing };

// A node of the document as the reader would have delivered it, kept past
// the reader's failure (see Pass).
struct SavedNode {
    int type = XML_READER_TYPE_NONE;
    int depth = 0;
    bool empty = false;
    std::string local_name, namespace_uri;
    std::string value;  // text and CDATA nodes
    struct Attribute {
        std::string local_name;
        bool prefixed;
        std::u16string value;
    };
    std::vector<Attribute> attributes;
};

// A value handed out for the current tag, under the name it was asked by.
struct HandedOut {
    std::string name;
    std::u16string value;
};

// What a pass holds on to from one pass to the next on the same thread: the
// maps' copies, the values handed out and the text, so that a pass of the
// common kind allocates nothing once the thread has run one like it.
struct PassBuffers {
    // The first maps_used entries are the pass's maps; the rest are kept for
    // their strings.
    std::vector<TagMap> maps;
    // Values handed out for the current tag, the first attributes_used of
    // these. Each is held by its own pointer, so that earlier ones stay in
    // place while more are fetched; they are kept from tag to tag and pass
    // to pass, so that handing out a value costs no allocation once one as
    // long was handed out.
    std::vector<std::unique_ptr<HandedOut>> attributes;
    std::u16string content;

    // What the buffers hold, in bytes.
    size_t footprint() const {
        size_t bytes = content.capacity() * sizeof(char16_t);
        for (const TagMap& map : maps) bytes += map.uri.capacity() + map.tags.capacity() * sizeof(map.tags[0]);
        for (const auto& a : attributes) bytes += a->name.capacity() + a->value.capacity() * sizeof(char16_t);
        return bytes;
    }
};

// One pass: the reader, the stream it reads, the maps, and the UTF-16 text
// handed out for the current tag.
struct Pass : PassBuffers {
    HIOFILE document = nullptr;
    uint32_t offset = 0;    // where the next read starts
    uint32_t delivered = 0; // bytes handed to the parser so far
    bool read_failed = false;  // a read failed, or the size bound was reached
    // Made at the first tag read, once the options are known.
    xmlTextReaderPtr reader = nullptr;
    // The first tag read settled the pass without a parser (see the top).
    bool settled = false;
    bool started = false;  // the first tag was asked for
    // While the scanner reads the document: it, and the tags it reported.
    std::unique_ptr<magpie::detail::XmlScanner> scanner;
    bool scanning = false;
    uint32_t tags_scanned = 0;
    size_t maps_used = 0;
    // The maps of the namespace URI the scanner reported last, by its key.
    bool namespace_maps_known = false;
    uint64_t namespace_key = 0;
    uint64_t namespace_maps = 0;
    bool element_sequence = false;

    // Wrapping an element sequence: bytes served before the stream's first
    // byte, and after its last.
    bool wrapped = false;
    const char* prefix = "";
    const char* suffix = "";

    Current current = Current::kNone;
    // The element of the current opening tag; it stays in the reader's tree
    // while the reader walks its text, so it outlives UTXMLReadContent.
    const xmlNode* element = nullptr;
    const SavedNode* saved_element = nullptr;  // the same, once the reader has failed
    bool pending = false;   // the reader already stands on the next node
    int16_t status = 0;     // sticky: UTXML_END or an error once reached

    // The reader gives up on a whole parse chunk when an error falls in it,
    // although the parser has already built the nodes before the error, and
    // after failing it no longer keeps the tree intact. So that no tag is
    // lost to where an error happens to sit, the nodes the reader has not
    // delivered yet are copied when the parser reports its first error, and
    // delivered from the copy once the reader fails.
    std::vector<SavedNode> saved;
    bool error_seen = false;
    bool walking = false;
    size_t next_saved = 0;               // while walking: the node after the current one
    const xmlNode* last_node = nullptr;  // what the reader delivered last
    bool last_end = false;

    size_t attributes_used = 0;  // of PassBuffers::attributes
    bool content_read = false;

    ~Pass();
};

Pass* pass_of(UTXMLSTATE* state) { return state ? static_cast<Pass*>(state->impl) : nullptr; }

// The parser's read callback. The handle may have been moved by others
// between two reads, so the position is checked before each one.
int read_stream(Pass* pass, char* buffer, uint32_t wanted, bool fill = true) {
    HIOFILE h = pass->document;
    uint32_t position = 0;
    if (h->tell(h, &position) != 0 || position != pass->offset) {
        if (h->seek(h, 0, static_cast<int32_t>(pass->offset)) != 0) return -1;
    }
    // A stream that delivers a few bytes a read is read until the parser has
    // what it asked for: what the parser makes of a document must not depend
    // on how the stream cuts it.
    uint32_t done = 0;
    while (done < wanted) {
        uint32_t count = 0;
        if (h->read(h, buffer + done, wanted - done, &count) != 0) {
            if (done == 0) return -1;
            break;
        }
        if (count > wanted - done) return -1;
        if (count == 0) break;
        done += count;
        if (!fill) break;
    }
    pass->offset += done;
    return static_cast<int>(done);
}

// Serves as much of an injected text as fits.
int serve(const char*& text, char* buffer, uint32_t wanted) {
    uint32_t n = 0;
    while (n < wanted && text[n]) buffer[n] = text[n], ++n;
    text += n;
    return static_cast<int>(n);
}

int read_document(void* context, char* buffer, int length) {
    auto* pass = static_cast<Pass*>(context);
    if (length <= 0) return 0;
    // A failed read, and the size bound, end the document for the parser:
    // it then reports every tag it has read, as where a document breaks
    // anywhere else, and the pass ends with an error (see advance()). Told
    // of the failure itself, the text reader would drop what it had read
    // but not handed out yet, as much as the text it was in the middle of.
    if (pass->read_failed) return 0;
    if (pass->delivered >= kMaxDocumentBytes) {
        pass->read_failed = true;
        return 0;
    }
    uint32_t wanted = static_cast<uint32_t>(length);
    if (wanted > kMaxDocumentBytes - pass->delivered) wanted = kMaxDocumentBytes - pass->delivered;

    int count = *pass->prefix ? serve(pass->prefix, buffer, wanted) : read_stream(pass, buffer, wanted);
    if (count < 0) {
        pass->read_failed = true;
        return 0;
    }
    if (count == 0 && *pass->suffix) count = serve(pass->suffix, buffer, wanted);
    if (count > 0) pass->delivered += static_cast<uint32_t>(count);
    return count;
}

bool is_name_start(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the first character after blanks lies in head, or n when head is
// all blanks.
int first_non_blank(const uint8_t* head, int n) {
    int i = 0;
    while (i < n && is_blank(head[i])) ++i;
    return i;
}

// An element sequence starts with an element: optional whitespace, then '<'
// and a name. Streams with a mark, a declaration or a DOCTYPE are documents.
bool starts_with_element(const uint8_t* head, int n) {
    const int i = first_non_blank(head, n);
    return i + 1 < n && head[i] == '<' && is_name_start(head[i + 1]);
}

// True when the parser provably makes no node from a stream that begins with
// head (n bytes, all there are when fewer than asked for). The parser takes
// its encoding from the first four bytes: byte-order marks (EF BB BF, FE FF,
// FF FE), UTF-16 and UCS-4 forms of '<' (which begin with 00 or 3C) and
// EBCDIC "<?xm" (4C 6F A7 94). Any other start is read as UTF-8 bytes, and
// a first character after blanks other than '<' is an empty document to the
// parser. Anything that may be a signature (a first byte 00, or the start of
// one cut short) keeps the parser's path.
bool cannot_hold_element(const uint8_t* head, int n) {
    if (n <= 0) return false;
    switch (head[0]) {
        case 0x00:
        case 0x3C:
            return false;
        case 0x4C:
            if (n < 4 || (head[1] == 0x6F && head[2] == 0xA7 && head[3] == 0x94)) return false;
            break;
        case 0xEF:
            if (n < 3 || (head[1] == 0xBB && head[2] == 0xBF)) return false;
            break;
        case 0xFE:
            if (n < 2 || head[1] == 0xFF) return false;
            break;
        case 0xFF:
            if (n < 2 || head[1] == 0xFE) return false;
            break;
        default:
            break;
    }
    const int i = first_non_blank(head, n);
    return i < n && head[i] != '<';
}

// A new text reader for every document the scanner leaves. A reader set up
// again for another document is cheaper, but it does not always read the
// next document as a new one would (after a document declaring an encoding
// it cannot convert, for one): what a pass answers must not depend on the
// passes the thread ran before it.
xmlTextReaderPtr reader_for(Pass& pass) {
    return xmlReaderForIO(read_document, nullptr, &pass, nullptr, nullptr, kParseOptions);
}

// A scanner's buffers are kept for the thread's next pass, as the reader
// is; one that grew large for a big document is let go.
constexpr size_t kLargestKeptScanBuffer = 256 * 1024;
thread_local std::unique_ptr<magpie::detail::XmlScanner> spare_scanner;

std::unique_ptr<magpie::detail::XmlScanner> take_scanner() {
    if (spare_scanner) return std::move(spare_scanner);
    return std::make_unique<magpie::detail::XmlScanner>();
}

void keep_scanner(std::unique_ptr<magpie::detail::XmlScanner> scanner) {
    if (scanner && !spare_scanner && scanner->footprint() <= kLargestKeptScanBuffer) spare_scanner = std::move(scanner);
}

Pass::~Pass() {
    if (reader) {
        QuietErrors quiet;
        xmlFreeTextReader(reader);
    }
    keep_scanner(std::move(scanner));
}

// A pass's buffers are kept for the thread's next pass, as the scanner is.
thread_local std::unique_ptr<Pass> spare_pass;

std::unique_ptr<Pass> take_pass() {
    if (spare_pass) return std::move(spare_pass);
    return std::make_unique<Pass>();
}

// Ends the pass; what it kept goes to a new pass, all else as a new pass has
// it, which the thread's next pass takes.
void keep_pass(std::unique_ptr<Pass> pass) {
    if (spare_pass || pass->footprint() > kLargestKeptScanBuffer) return;
    PassBuffers kept = std::move(static_cast<PassBuffers&>(*pass));
    // Made again in place: no field of the pass outlives it by oversight.
    static_assert(std::is_nothrow_default_constructible_v<Pass>);
    Pass* p = pass.get();
    p->~Pass();
    new (p) Pass();
    static_cast<PassBuffers&>(*p) = std::move(kept);
    spare_pass = std::move(pass);
}

// The scanner's source: the document as the parser would read it.
int scan_document(void* context, char* out, uint32_t wanted) {
    return read_stream(static_cast<Pass*>(context), out, wanted);
}

// Makes the text reader for the pass: answers 0, or kFailed when none was
// made.
int16_t start_parser(Pass& pass) {
    pass.reader = reader_for(pass);
    if (!pass.reader) return kFailed;
    xmlTextReaderSetStructuredErrorHandler(pass.reader, keep_state_at_error, &pass);
    return 0;
}

// Decides how the pass reads, at its first tag: settled without a parser
// (answers kNotWellFormed), by the scanner, or by the text reader (0, or
// kFailed when none was made).
int16_t start_pass(Pass& pass) {
    pass.started = true;
    if (pass.element_sequence) {
        uint8_t head[64];
        // One read: a head cut short only keeps the parser's path.
        const int n = read_stream(&pass, reinterpret_cast<char*>(head), sizeof head, false);
        pass.offset = 0;
        if (starts_with_element(head, n)) {
            pass.wrapped = true;
            pass.prefix = kWrapOpen;
            pass.suffix = kWrapClose;
        } else if (cannot_hold_element(head, n) && settle_unparsable_heads.load(std::memory_order_relaxed)) {
            pass.settled = true;
            return kNotWellFormed;
        }
    }
    if (scanner_enabled.load(std::memory_order_relaxed)) {
        pass.scanner = take_scanner();
        // The wrapping root's bytes count against the bound as the parser
        // reads them; the scanner stops short of it with room to spare.
        pass.scanner->begin(scan_document, &pass, pass.wrapped, kMaxDocumentBytes - 64);
        pass.scanning = true;
        return 0;
    }
    QuietErrors quiet;
    return start_parser(pass);
}

// UTF-8 as libxml2 delivers it to UTF-16; a broken sequence becomes U+FFFD.
void append_utf16(std::u16string& out, const xmlChar* text) {
    if (!text) return;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint32_t c = *p;
        int extra = 0;
        if (c < 0x80) extra = 0;
        else if ((c & 0xE0) == 0xC0) c &= 0x1F, extra = 1;
        else if ((c & 0xF0) == 0xE0) c &= 0x0F, extra = 2;
        else if ((c & 0xF8) == 0xF0) c &= 0x07, extra = 3;
        else {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        ++p;
        bool broken = false;
        for (int i = 0; i < extra; ++i) {
            if ((*p & 0xC0) != 0x80) {
                broken = true;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (broken || c > 0x10FFFF) {
            out.push_back(0xFFFD);
        } else if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

// The text of an attribute as written: its text children, leaving out
// references to declared entities (they are not substituted).
std::u16string attribute_value(const xmlAttr* attr) {
    std::u16string value;
    for (const xmlNode* child = attr->children; child; child = child->next)
        if (child->type == XML_TEXT_NODE) append_utf16(value, child->content);
    return value;
}

const xmlAttr* find_attribute(const xmlNode* element, const char* local_name) {
    if (!element || element->type != XML_ELEMENT_NODE) return nullptr;
    const auto* name = reinterpret_cast<const xmlChar*>(local_name);
    const xmlAttr* prefixed = nullptr;
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        if (!xmlStrEqual(a->name, name)) continue;
        if (!a->ns) return a;  // an unprefixed attribute wins over a prefixed one
        if (!prefixed) prefixed = a;
    }
    return prefixed;
}

// Looks the name up in one map of the tag's namespace: the first such map
// gives the tag its namespace ID, the one that names it its tag ID too.
bool match_in(const TagMap& map, std::string_view name, UTXMLTAGINFO* tag) {
    if (tag->nsId == UTXML_NO_TAG) tag->nsId = map.ns_id;
    for (const auto& [id, tag_name] : map.tags) {
        if (tag_name == name) {
            tag->nsId = map.ns_id;
            tag->tagId = id;
            return true;
        }
    }
    return false;
}

void fill_tag(const Pass& pass, std::string_view ns, std::string_view name, UTXMLTAGINFO* tag) {
    tag->nsId = UTXML_NO_TAG;
    tag->tagId = UTXML_NO_TAG;
    for (size_t i = 0; i < pass.maps_used; ++i)
        if (pass.maps[i].uri == ns && match_in(pass.maps[i], name, tag)) return;
}

// The same for the scanner's tag. Its namespace URI is named by where the
// declaration wrote it in the document: the tags of a part mostly share one
// or two, so the maps that match the one met last are kept with its place.
void fill_scanned_tag(Pass& pass, UTXMLTAGINFO* tag) {
    const magpie::detail::XmlScanner& scanner = *pass.scanner;
    if (pass.maps_used > 64) {
        fill_tag(pass, scanner.namespace_uri(), scanner.local_name(), tag);
        return;
    }
    const uint64_t key = scanner.namespace_key();
    if (!pass.namespace_maps_known || pass.namespace_key != key) {
        // A bit for each map of the URI.
        const std::string_view ns = scanner.namespace_uri();
        pass.namespace_maps = 0;
        for (size_t i = 0; i < pass.maps_used; ++i)
            if (pass.maps[i].uri == ns) pass.namespace_maps |= uint64_t{1} << i;
        pass.namespace_key = key;
        pass.namespace_maps_known = true;
    }
    tag->nsId = UTXML_NO_TAG;
    tag->tagId = UTXML_NO_TAG;
    const std::string_view name = scanner.local_name();
    for (uint64_t maps = pass.namespace_maps; maps; maps &= maps - 1)
        if (match_in(pass.maps[static_cast<size_t>(__builtin_ctzll(maps))], name, tag)) return;
}

// The text reader marks elements written as "<a/>" so.
constexpr unsigned short kNodeIsEmpty = 0x1;

struct ErrorState {
    std::vector<const xmlNode*> open;     // elements still open at the error
    const xmlNode* unfinished = nullptr;  // an element whose start tag the error cut short
    bool closed(const xmlNode* element) const { return std::find(open.begin(), open.end(), element) == open.end(); }
};

// The node after (node, at_end) in document order, as the reader delivers
// them: elements and their closing tags (an element still open at the error
// has no closing tag, and nothing follows it), text and other nodes;
// entity references are not entered.
bool walk_next(const ErrorState& state, const xmlNode*& node, bool& at_end) {
    if (!at_end && node->type == XML_ELEMENT_NODE) {
        if (node->children) {
            node = node->children;
            return node != state.unfinished;
        }
        if (!(node->extra & kNodeIsEmpty)) {
            if (!state.closed(node)) return false;
            at_end = true;
            return true;
        }
    }
    if (node->next) {
        node = node->next;
        at_end = false;
        return node != state.unfinished;
    }
    const xmlNode* parent = node->parent;
    if (!parent || parent->type != XML_ELEMENT_NODE || !state.closed(parent)) return false;
    node = parent;
    at_end = true;
    return true;
}

SavedNode saved_node(const xmlNode* node, bool at_end) {
    SavedNode saved;
    for (const xmlNode* p = node->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent) ++saved.depth;
    if (node->type == XML_ELEMENT_NODE) {
        saved.type = at_end ? XML_READER_TYPE_END_ELEMENT : XML_READER_TYPE_ELEMENT;
        saved.local_name = reinterpret_cast<const char*>(node->name);
        if (node->ns && node->ns->href) saved.namespace_uri = reinterpret_cast<const char*>(node->ns->href);
        saved.empty = !at_end && !node->children && (node->extra & kNodeIsEmpty);
        if (!at_end)
            for (const xmlAttr* a = node->properties; a; a = a->next)
                saved.attributes.push_back({reinterpret_cast<const char*>(a->name), a->ns != nullptr, attribute_value(a)});
    } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        saved.type = node->type == XML_TEXT_NODE ? XML_READER_TYPE_TEXT : XML_READER_TYPE_CDATA;
        if (node->content) saved.value = reinterpret_cast<const char*>(node->content);
    }
    return saved;
}

// The parser's error callback: at the first error that stops the reader (a
// fatal one: a namespace error, an error of a lower level, lets it read
// on), copies what the parser built beyond the reader's last node, while the
// tree is whole.
void keep_state_at_error(void* context, xmlErrorPtr error) {
    auto* pass = static_cast<Pass*>(context);
    if (!error || error->level < XML_ERR_FATAL || pass->error_seen) return;
    pass->error_seen = true;
    const auto* ctxt = static_cast<const xmlParserCtxt*>(error->ctxt);
    if (!ctxt || !ctxt->myDoc) return;
    try {
        ErrorState state;
        if (ctxt->nodeTab) state.open.assign(ctxt->nodeTab, ctxt->nodeTab + ctxt->nodeNr);
        // The parser makes an element as soon as it has read a start tag's
        // name and attributes; when the closing '>' is then missing, that
        // element is no tag of the document.
        if (error->code == XML_ERR_GT_REQUIRED && !state.open.empty()) state.unfinished = state.open.back();
        // The reader stands on the node it delivered last, or it has moved
        // on to a text node it had not delivered yet (freeing the one
        // before) and was reading the rest of that text.
        const xmlNode* node = pass->reader ? xmlTextReaderCurrentNode(pass->reader) : nullptr;
        bool at_end = false;
        bool more = true;
        if (node && node == pass->last_node) {
            at_end = pass->last_end;
            more = walk_next(state, node, at_end);
        } else if (!node) {
            node = ctxt->myDoc->children;
            more = node && node != state.unfinished;
        }
        // A document within the pass's size bound holds fewer nodes than this.
        for (size_t n = 0; more && n < kMaxDocumentBytes / 2; ++n) {
            pass->saved.push_back(saved_node(node, at_end));
            more = walk_next(state, node, at_end);
        }
    } catch (...) {
        pass->saved.clear();
    }
}

const SavedNode* saved_current(const Pass& pass) {
    return pass.walking ? &pass.saved[pass.next_saved - 1] : nullptr;
}

int node_type(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    return s ? s->type : xmlTextReaderNodeType(pass.reader);
}

int node_depth(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    return s ? s->depth : xmlTextReaderDepth(pass.reader);
}

const xmlChar* node_local_name(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    return s ? reinterpret_cast<const xmlChar*>(s->local_name.c_str()) : xmlTextReaderConstLocalName(pass.reader);
}

const xmlChar* node_namespace(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    if (!s) return xmlTextReaderConstNamespaceUri(pass.reader);
    return s->namespace_uri.empty() ? nullptr : reinterpret_cast<const xmlChar*>(s->namespace_uri.c_str());
}

bool node_is_empty(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    return s ? s->empty : xmlTextReaderIsEmptyElement(pass.reader) == 1;
}

const xmlChar* node_value(const Pass& pass) {
    const SavedNode* s = saved_current(pass);
    return s ? reinterpret_cast<const xmlChar*>(s->value.c_str()) : xmlTextReaderConstValue(pass.reader);
}

// Moves the reader to its next node, or reports where the document ended.
int16_t advance(Pass& pass) {
    if (pass.pending) {
        pass.pending = false;
        return 0;
    }
    if (pass.status != 0) return pass.status;
    if (!pass.reader) {
        const int16_t started = pass.started ? start_parser(pass) : start_pass(pass);
        if (started != 0) {
            pass.status = started;
            return pass.status;
        }
    }
    if (pass.walking) {
        if (pass.next_saved < pass.saved.size()) {
            ++pass.next_saved;
            return 0;
        }
        pass.status = kNotWellFormed;
        return pass.status;
    }
    const int r = xmlTextReaderRead(pass.reader);  // under the caller's QuietErrors
    if (r == 1) {
        pass.last_node = xmlTextReaderCurrentNode(pass.reader);
        pass.last_end = xmlTextReaderNodeType(pass.reader) == XML_READER_TYPE_END_ELEMENT;
        return 0;
    }
    if (r < 0 && !pass.saved.empty()) {
        pass.walking = true;
        pass.next_saved = 1;
        return 0;
    }
    pass.status = r == 0 && !pass.read_failed ? static_cast<int16_t>(UTXML_END) : kNotWellFormed;
    return pass.status;
}

void new_tag(Pass& pass, Current kind) {
    pass.current = kind;
    const bool opening = kind == Current::kOpening || kind == Current::kEmpty;
    pass.element = opening && !pass.walking && pass.reader ? xmlTextReaderCurrentNode(pass.reader) : nullptr;
    pass.saved_element = opening && pass.reader ? saved_current(pass) : nullptr;
    pass.attributes_used = 0;
    pass.content.clear();
    pass.content_read = false;
}

// Collects the text that follows an opening tag up to the next tag, which
// the next UTXMLReadNextTag then reports.
int16_t collect_content(Pass& pass) {
    pass.content_read = true;
    if (pass.current != Current::kOpening) return 0;
    while (true) {
        const int16_t r = advance(pass);
        if (r == UTXML_END) return 0;
        if (r != 0) return r;
        switch (node_type(pass)) {
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                if (pass.content.size() < 0xFFFF) append_utf16(pass.content, node_value(pass));
                break;
            case XML_READER_TYPE_ELEMENT:
            case XML_READER_TYPE_END_ELEMENT:
                pass.pending = true;
                return 0;
            default:  // comments, processing instructions, entity references
                break;
        }
    }
}

// The scanner's next tag: 0 with the tag filled in, UTXML_END, or kGaveUp.
constexpr int16_t kGaveUp = 1;

int16_t scan_next_tag(Pass& pass, UTXMLTAGINFO* tag) {
    using Step = magpie::detail::XmlScanner::Step;
    const Step step = pass.scanner->next();
    switch (step) {
        case Step::kOpen:
        case Step::kEmpty:
        case Step::kClose:
            fill_scanned_tag(pass, tag);
            tag->flags = step == Step::kClose ? uint16_t{UTXML_CLOSING_TAG} : uint16_t{0};
            new_tag(pass, step == Step::kClose ? Current::kClosing
                          : step == Step::kEmpty ? Current::kEmpty
                                                 : Current::kOpening);
            ++pass.tags_scanned;
            return 0;
        case Step::kEnd:
            return pass.status = static_cast<int16_t>(UTXML_END);
        case Step::kGiveUp:
            break;
    }
    return kGaveUp;
}

// The text reader's next tag: the elements' opening and closing tags,
// passing over everything else and the wrapping root.
int16_t parser_next_tag(Pass& pass, UTXMLTAGINFO* tag) {
    new_tag(pass, Current::kNone);
    while (true) {
        const int16_t r = advance(pass);
        if (r != 0) return r;
        const int type = node_type(pass);
        if (type != XML_READER_TYPE_ELEMENT && type != XML_READER_TYPE_END_ELEMENT) continue;
        if (pass.wrapped && node_depth(pass) == 0) continue;
        const bool closing = type == XML_READER_TYPE_END_ELEMENT;
        const xmlChar* uri = node_namespace(pass);
        const xmlChar* local = node_local_name(pass);
        fill_tag(pass, uri ? reinterpret_cast<const char*>(uri) : "", local ? reinterpret_cast<const char*>(local) : "",
                 tag);
        tag->flags = closing ? uint16_t{UTXML_CLOSING_TAG} : uint16_t{0};
        if (closing) new_tag(pass, Current::kClosing);
        else new_tag(pass, node_is_empty(pass) ? Current::kEmpty : Current::kOpening);
        return 0;
    }
}

// The scanner gave up: the text reader reads the document from its start
// and passes over the tags the scanner reported, so that the pass stands on
// the same tag. The values already handed out for that tag stay where they
// are. Answers 0, or the status that ended the pass.
int16_t switch_to_parser(Pass& pass) {
    keep_scanner(std::move(pass.scanner));
    pass.scanning = false;
    pass.offset = 0;
    pass.delivered = 0;
    pass.read_failed = false;
    if (pass.wrapped) {
        pass.prefix = kWrapOpen;
        pass.suffix = kWrapClose;
    }
    auto handed_out = std::move(pass.attributes);
    const size_t handed_out_count = pass.attributes_used;
    pass.attributes.clear();
    pass.attributes_used = 0;
    const Current current = pass.current;
    for (uint32_t i = 0; i < pass.tags_scanned; ++i) {
        UTXMLTAGINFO passed{};
        const int16_t r = parser_next_tag(pass, &passed);
        if (r != 0) return pass.status = r == UTXML_END ? kNotWellFormed : r;
    }
    if (pass.tags_scanned && pass.current == current) {
        pass.attributes = std::move(handed_out);
        pass.attributes_used = handed_out_count;
    }
    return 0;
}

// The text after the current opening tag, by the scanner or the text reader.
int16_t read_content(Pass& pass) {
    if (pass.scanning) {
        pass.content_read = true;
        if (pass.current != Current::kOpening) return 0;
        if (pass.scanner->text(pass.content, 0xFFFF)) return 0;
        pass.content.clear();
        QuietErrors quiet;
        const int16_t r = switch_to_parser(pass);
        if (r != 0) return r;
        return collect_content(pass);
    }
    QuietErrors quiet;
    return collect_content(pass);
}

}  // namespace

extern "C" {

int16_t UTXMLInit(UTXMLSTATE* state, HIOFILE document) {
    if (!state) return kFailed;
    state->impl = nullptr;
    if (!document || !document->read || !document->seek || !document->tell) return kFailed;
    try {
        if (document->seek(document, 0, 0) != 0) return kFailed;
        auto pass = take_pass();
        pass->document = document;
        state->impl = pass.release();
        return 0;
    } catch (...) {
        return kFailed;
    }
}

int16_t UTXMLSetOption(UTXMLSTATE* state, uint32_t option, uint32_t value) {
    Pass* pass = pass_of(state);
    if (!pass || pass->started) return kFailed;  // options precede the first read
    if (option == kOptionElementSequence) {
        pass->element_sequence = value != 0;
        return 0;
    }
    return option == kOptionSkipDoctype ? 0 : kFailed;
}

int16_t UTXMLAddTagMap(UTXMLSTATE* state, const char* namespaceUri, uint32_t nsId, uint32_t reserved,
                       const UTXMLTAGMAP* map, uint16_t count) {
    (void)reserved;
    Pass* pass = pass_of(state);
    if (!pass || (count > 0 && !map)) return kFailed;
    try {
        for (uint16_t i = 0; i < count; ++i)
            if (!map[i].name) return kFailed;
        // An entry kept from an earlier pass is written over, its strings
        // reused; it counts only once it is whole.
        if (pass->maps_used == pass->maps.size()) pass->maps.emplace_back();
        TagMap& entry = pass->maps[pass->maps_used];
        entry.uri.assign(namespaceUri ? namespaceUri : "");
        entry.ns_id = nsId;
        entry.tags.resize(count);
        for (uint16_t i = 0; i < count; ++i) {
            entry.tags[i].first = map[i].tagId;
            entry.tags[i].second.assign(map[i].name);
        }
        ++pass->maps_used;
        pass->namespace_maps_known = false;
        return 0;
    } catch (...) {
        return kFailed;
    }
}

int16_t UTXMLReadNextTag(UTXMLSTATE* state, UTXMLTAGINFO* tag, uint64_t* reserved) {
    if (reserved) *reserved = 0;
    Pass* pass = pass_of(state);
    if (!pass || !tag) return kFailed;
    try {
        new_tag(*pass, Current::kNone);
        if (pass->status != 0) return pass->status;
        if (!pass->started) {
            const int16_t started = start_pass(*pass);
            if (started != 0) return pass->status = started;
        }
        if (pass->scanning) {
            const int16_t r = scan_next_tag(*pass, tag);
            if (r != kGaveUp) return r;
        }
        // One swap of the error handlers for every node the walk passes.
        QuietErrors quiet;
        if (pass->scanning) {
            const int16_t r = switch_to_parser(*pass);
            if (r != 0) return r;
        }
        return parser_next_tag(*pass, tag);
    } catch (...) {
        pass->status = kFailed;
        return kFailed;
    }
}

int16_t UTXMLGetAttribute(UTXMLSTATE* state, uint32_t reserved, const char* localName, const uint16_t** value,
                          uint32_t* length) {
    (void)reserved;
    if (value) *value = nullptr;
    if (length) *length = 0;
    Pass* pass = pass_of(state);
    if (!pass || !localName || !value) return kFailed;
    const bool opening = pass->current == Current::kOpening || pass->current == Current::kEmpty;
    if (pass->scanning ? !opening : !pass->element && !pass->saved_element) return kNoTag;  // closing tags carry no attributes
    try {
        for (size_t i = 0; i < pass->attributes_used; ++i) {
            const auto& [name, text] = *pass->attributes[i];
            if (name == localName) {
                *value = reinterpret_cast<const uint16_t*>(text.c_str());
                if (length) *length = static_cast<uint32_t>(text.size() + 1);
                return 0;
            }
        }
        if (pass->attributes_used == pass->attributes.size())
            pass->attributes.push_back(std::make_unique<HandedOut>());
        auto& [slot_name, slot] = *pass->attributes[pass->attributes_used];
        if (pass->scanning) {
            if (!pass->scanner->attribute(localName, slot)) return kNoTag;
        } else if (pass->saved_element) {
            const SavedNode::Attribute* found = nullptr;
            for (const SavedNode::Attribute& a : pass->saved_element->attributes) {
                if (a.local_name != localName) continue;
                if (!a.prefixed) {
                    found = &a;  // an unprefixed attribute wins over a prefixed one
                    break;
                }
                if (!found) found = &a;
            }
            if (!found) return kNoTag;
            slot = found->value;
        } else {
            const xmlAttr* attr = find_attribute(pass->element, localName);
            if (!attr) return kNoTag;
            slot = attribute_value(attr);
        }
        slot_name = localName;
        ++pass->attributes_used;
        *value = reinterpret_cast<const uint16_t*>(slot.c_str());
        if (length) *length = static_cast<uint32_t>(slot.size() + 1);
        return 0;
    } catch (...) {
        return kFailed;
    }
}

int16_t UTXMLReadContent(UTXMLSTATE* state, uint32_t reserved, uint16_t* buffer, uint16_t capacity,
                         uint32_t* count) {
    (void)reserved;
    if (count) *count = 0;
    Pass* pass = pass_of(state);
    if (!pass || !count || (capacity > 0 && !buffer)) return kFailed;
    if (pass->current == Current::kNone) return kNoTag;
    try {
        if (!pass->content_read) {
            const int16_t r = read_content(*pass);
            if (r != 0) return r;
        }
        const size_t n = pass->content.size() < capacity ? pass->content.size() : capacity;
        if (n) std::memcpy(buffer, pass->content.data(), n * sizeof(uint16_t));
        *count = static_cast<uint32_t>(n);
        return 0;
    } catch (...) {
        return kFailed;
    }
}

int16_t UTXMLGetDecDWord(const uint16_t* text, uint32_t* value, uint16_t* reserved) {
    uint32_t v = 0;
    uint16_t digits = 0;
    if (text) {
        for (; text[digits] >= '0' && text[digits] <= '9' && digits < 0xFFFF; ++digits) {
            const uint32_t d = text[digits] - '0';
            // Saturates rather than wrapping, so that a huge count never
            // reads as a small one.
            v = v > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : v * 10 + d;
        }
    }
    if (value) *value = v;
    if (reserved) *reserved = digits;
    return digits ? 0 : kFailed;
}

int16_t UTXMLDeInit(UTXMLSTATE* state) {
    if (!state) return kFailed;
    keep_pass(std::unique_ptr<Pass>(static_cast<Pass*>(state->impl)));
    state->impl = nullptr;
    return 0;
}

int32_t UTwsstrncmp(const uint16_t* wide, const char* narrow, uint32_t n) {
    static const uint16_t kEmptyWide[1] = {0};
    if (!wide) wide = kEmptyWide;
    if (!narrow) narrow = "";
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t a = wide[i];
        const uint16_t b = static_cast<uint8_t>(narrow[i]);
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
    }
    return 0;
}

void UTwsstrcpy(uint16_t* wide, const char* narrow) {
    if (!wide) return;
    if (!narrow) narrow = "";
    size_t i = 0;
    for (; narrow[i]; ++i) wide[i] = static_cast<uint8_t>(narrow[i]);
    wide[i] = 0;
}

}  // extern "C"

namespace magpie::detail {

bool append_xml_attribute(UTXMLSTATE* state, const char* local_name, std::u16string& out) {
    Pass* pass = pass_of(state);
    if (!pass || !local_name) return false;
    const size_t before = out.size();
    try {
        if (pass->scanning) {
            const bool opening = pass->current == Current::kOpening || pass->current == Current::kEmpty;
            return opening && pass->scanner->append_attribute(local_name, out);
        }
        const uint16_t* value = nullptr;
        uint32_t length = 0;
        if (UTXMLGetAttribute(state, 0, local_name, &value, &length) != 0 || !value) return false;
        out.append(reinterpret_cast<const char16_t*>(value), length > 0 ? length - 1 : 0);
        return true;
    } catch (...) {
        out.resize(before);
        return false;
    }
}

void set_xml_settles_unparsable_heads(bool enabled) {
    settle_unparsable_heads.store(enabled, std::memory_order_relaxed);
}

void set_xml_scanner_enabled(bool enabled) { scanner_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace magpie::detail
