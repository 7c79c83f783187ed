// The XML pull reader: tags matched against registered maps, attributes and
// text as UTF-16, encodings, malformed and hostile documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/xml_pass.h"
#include "magpie/host.h"
#include "support/custom_stream.h"
#include "support/generated_stream.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::CustomStream;
using magpie::test::GeneratedStream;

namespace {

// Stands in either field of Tag. With a registered URI and an unmapped name only the id is kNone,
// as in {10, kNone, 0}; with an unregistered URI both fields are.
constexpr uint32_t kNone = UTXML_NO_TAG;
constexpr uint16_t kClose = UTXML_CLOSING_TAG;

// A comparable copy of the three fields that the tests check in UTXMLTAGINFO. The defaulted
// equality lets a whole walk be compared as one vector against its expected tags.
struct Tag {
    uint32_t ns;
    uint32_t id;
    uint16_t flags;
    bool operator==(const Tag&) const = default;
};

// gtest picks this up to print a Tag when a comparison fails. std::hex stays set on a stream, so
// std::dec is put back for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Tag& t) {
    return os << "{" << static_cast<int64_t>(t.ns == kNone ? -1 : t.ns) << ", "
              << static_cast<int64_t>(t.id == kNone ? -1 : t.id) << ", " << std::hex << t.flags << std::dec << "}";
}

// "item" has id 2 here and 3 in kMapB, so the reported id shows which map named the tag, not just
// that some map did.
const UTXMLTAGMAP kMapA[] = {{1, "root"}, {2, "item"}};
const UTXMLTAGMAP kMapB[] = {{3, "item"}};
const UTXMLTAGMAP kMapPlain[] = {{4, "plain"}, {5, "r"}};

// One reading pass over a handle, released on every path.
class Pass {
public:
    // Registers urn:a as 10, urn:b as 20 and no namespace as 30, the numbers the expected tags
    // below rely on. After a failed init nothing is registered, so a test checks ok() before it
    // reads.
    explicit Pass(HIOFILE h) : ok_(UTXMLInit(&state_, h) == 0) {
        if (!ok_) return;
        UTXMLAddTagMap(&state_, "urn:a", 10, 0, kMapA, 2);
        UTXMLAddTagMap(&state_, "urn:b", 20, 0, kMapB, 1);
        UTXMLAddTagMap(&state_, "", 30, 0, kMapPlain, 2);
    }
    // A state whose init failed is not handed to UTXMLDeInit.
    ~Pass() {
        if (ok_) UTXMLDeInit(&state_);
    }
    // A copy would hold the same impl pointer, and both destructors would then release it.
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    bool ok() const { return ok_; }
    UTXMLSTATE* state() { return &state_; }

    // Returns the reader's own answer, 0 for a tag. *out is written only then, so after an end or
    // an error the caller's Tag still holds the tag before.
    int16_t next(Tag* out = nullptr) {
        UTXMLTAGINFO info{};
        uint64_t unused = 1;
        const int16_t r = UTXMLReadNextTag(&state_, &info, &unused);
        if (r == 0 && out) *out = {info.nsId, info.tagId, info.flags};
        return r;
    }

    // Reads to the end; the answer that ended the walk goes to *status.
    std::vector<Tag> all(int16_t* status, size_t limit = 100000) {
        std::vector<Tag> tags;
        Tag t{};
        // The read comes before the size test in the loop, so a walk stopped by the limit has read
        // one tag more than it returns and leaves 0 in *status. Callers expect UTXML_END or a
        // negative answer, so a walk cut off this way fails their checks.
        int16_t r;
        while ((r = next(&t)) == 0 && tags.size() < limit) tags.push_back(t);
        *status = r;
        return tags;
    }

    // The attribute as UTF-16 and its reported length, or nothing.
    bool attribute(const char* name, std::u16string* value, uint32_t* length = nullptr) {
        const uint16_t* v = nullptr;
        uint32_t n = 0;
        // When the lookup fails, *value and *length keep what they held; a caller has to look at
        // the result first.
        if (UTXMLGetAttribute(&state_, 0, name, &v, &n) != 0) return false;
        *value = std::u16string(reinterpret_cast<const char16_t*>(v));
        // The string above is built up to the terminator while this length counts it, so a value
        // of one character such as "/" comes with length 2.
        if (length) *length = n;
        return true;
    }

    std::u16string content(uint16_t capacity) {
        // One unit more than the reader is told about, filled with a marker. If the last unit
        // changes, the reader wrote beyond its capacity.
        std::vector<uint16_t> buffer(capacity + 1, 0xAAAA);
        // Larger than any uint16_t capacity, so a call that leaves count unwritten fails the bound
        // check below.
        uint32_t count = 99999;
        EXPECT_EQ(UTXMLReadContent(&state_, 1, buffer.data(), capacity, &count), 0);
        EXPECT_LE(count, capacity);
        EXPECT_EQ(buffer[capacity], 0xAAAA) << "wrote past the capacity";
        // Takes the length from count and not from a terminator, since the marker values follow
        // the text in the buffer.
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), count);
    }

private:
    // Must stay declared before ok_. Members are initialised in this order, and the initialiser of
    // ok_ calls UTXMLInit on state_; the other way round, the {} here would wipe the state just
    // set up.
    UTXMLSTATE state_{};
    bool ok_;
};

// Walks a document from start to end in one call. The stream is declared before the pass, so the
// pass is released first, while its handle still exists. EXPECT is used because gtest's ASSERT
// macros need a function that returns void.
std::vector<Tag> read_all(const std::string& bytes, int16_t* status) {
    CustomStream s(bytes);
    Pass pass(s.handle());
    EXPECT_TRUE(pass.ok());
    return pass.all(status);
}

// Widens ASCII by adding a zero high byte after each character: "<a" becomes 3C 00 61 00. With
// mark set, the bytes FF FE go in front. The s suffix makes both branches std::string.
std::string utf16le(const std::string& ascii, bool mark) {
    std::string out = mark ? "\xff\xfe"s : ""s;
    // The comma operator keeps both appends in the loop body without braces.
    for (char c : ascii) out += c, out += '\0';
    return out;
}

// The big-endian twin: the zero byte comes first, so "<a" becomes 00 3C 00 61, and the mark is FE
// FF.
std::string utf16be(const std::string& ascii, bool mark) {
    std::string out = mark ? "\xfe\xff"s : ""s;
    for (char c : ascii) out += '\0', out += c;
    return out;
}

TEST(XmlReader, ReportsTagsInOrderMatchedByNamespaceAndLocalName) {
    // The declaration, the comment, the text and the processing instruction give no tags of their
    // own, so ten entries account for the whole document. An element written as <item/> gives one
    // entry, while <c:item></c:item> gives two although it is just as empty.
    const std::string doc =
        "<?xml version=\"1.0\"?>\n"
        "<root xmlns=\"urn:a\" xmlns:b=\"urn:b\"><!-- c --><item/>text<b:item x=\"1\">t</b:item>"
        "<other/><plain xmlns=\"\"/><c:item xmlns:c=\"urn:a\"></c:item><item xmlns=\"urn:z\"/><?pi x?></root>";
    int16_t status = 0;
    const std::vector<Tag> expected = {
        {10, 1, 0},         // root, default namespace urn:a
        {10, 2, 0},         // an empty element is one opening tag
        {20, 3, 0},         // the prefix selects urn:b's map
        {20, 3, kClose},
        {10, kNone, 0},     // a registered namespace, an unmapped name
        {30, 4, 0},         // no namespace matches the map registered for ""
        {10, 2, 0},         // another prefix bound to urn:a
        {10, 2, kClose},
        {kNone, kNone, 0},  // a namespace nobody registered
        {10, 1, kClose},
    };
    // Has to run before the next check, because this call is what fills status.
    EXPECT_EQ(read_all(doc, &status), expected);
    EXPECT_EQ(status, UTXML_END);
}

// "a" and "b" have no namespace, which Pass registers as 30, but neither name is in kMapPlain.
// They therefore report 30 with no id instead of being skipped.
TEST(XmlReader, EndStaysEndAndUnmappedNamesReadAsNoTag) {
    CustomStream s("<a><b/></a>");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    int16_t status = 0;
    EXPECT_EQ(pass.all(&status), (std::vector<Tag>{{30, kNone, 0}, {30, kNone, 0}, {30, kNone, kClose}}));
    EXPECT_EQ(status, UTXML_END);
    // Asking again after the end is allowed and gives the same answer, not an error.
    EXPECT_EQ(pass.next(), UTXML_END);
}

// An older and a newer URI of one vocabulary can be given the same id, so a caller handles both
// alike. The tags then read as 7/1 and 7/2, and nothing in them tells which URI the document used.
TEST(XmlReader, TwoUrisMayShareAnIdAndAMap) {
    CustomStream s("<root xmlns='urn:old'><item xmlns='urn:new'/></root>");
    UTXMLSTATE state;
    ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
    EXPECT_EQ(UTXMLSetOption(&state, 1, 1), 0);
    ASSERT_EQ(UTXMLAddTagMap(&state, "urn:old", 7, 0, kMapA, 2), 0);
    ASSERT_EQ(UTXMLAddTagMap(&state, "urn:new", 7, 0, kMapA, 2), 0);
    UTXMLTAGINFO t{};
    // The third argument may be null; Pass::next hands over a variable instead, so both forms are
    // used in these tests.
    ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
    EXPECT_EQ(t.nsId, 7u);
    EXPECT_EQ(t.tagId, 1u);
    ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
    EXPECT_EQ(t.nsId, 7u);
    EXPECT_EQ(t.tagId, 2u);
    EXPECT_EQ(UTXMLDeInit(&state), 0);
    // The release also clears the pointer in the caller's state.
    EXPECT_EQ(state.impl, nullptr);
}

// Maps of one URI are asked in the order they were registered, a map added
// between two tags counts from the next one, and two declarations of one URI
// select the same maps, as do both ways of writing no namespace.
TEST(XmlReader, MapsOfOneUriAreAskedInTurn) {
    // "root" is in both first and second with different ids, so {10, 1} in the result proves that
    // the map registered earlier was asked first; the other order would give {20, 3}.
    const UTXMLTAGMAP first[] = {{1, "root"}};
    const UTXMLTAGMAP second[] = {{2, "item"}, {3, "root"}};
    // Registered below under urn:a and under no namespace as well. The tag id is 4 either way, so
    // only the namespace id, 30 or 40, tells which registration matched.
    const UTXMLTAGMAP late[] = {{4, "late"}};
    // The same document and expectations run through both implementations, which must not differ
    // in how they choose a map.
    for (bool scanner : {true, false}) {
        SCOPED_TRACE(scanner ? "scanner" : "parser");
        magpie::detail::set_xml_scanner_enabled(scanner);
        CustomStream s(
            "<root xmlns='urn:a'><item/><late/><x:item xmlns:x='urn:a'/><late xmlns=''/>"
            "<item xmlns='urn:b'/><late/></root>");
        UTXMLSTATE state;
        ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
        ASSERT_EQ(UTXMLAddTagMap(&state, "urn:a", 10, 0, first, 1), 0);
        ASSERT_EQ(UTXMLAddTagMap(&state, "urn:a", 20, 0, second, 2), 0);
        std::vector<Tag> tags;
        UTXMLTAGINFO t{};
        while (UTXMLReadNextTag(&state, &t, nullptr) == 0) {
            tags.push_back({t.nsId, t.tagId, t.flags});
            // At this point <root> and <item> have been delivered, so the next tag, the first
            // <late/>, is the earliest one the new maps can name.
            if (tags.size() == 2) {
                ASSERT_EQ(UTXMLAddTagMap(&state, "urn:a", 30, 0, late, 1), 0);
                ASSERT_EQ(UTXMLAddTagMap(&state, "", 40, 0, late, 1), 0);
            }
        }
        UTXMLDeInit(&state);
        const std::vector<Tag> expected = {
            {10, 1, 0},  // the first map names it
            {20, 2, 0},  // only the second does
            {30, 4, 0},  // a map registered after the tag before
            {20, 2, 0},  // another declaration of the same URI
            {40, 4, 0},  // no namespace
            {kNone, kNone, 0},
            {30, 4, 0},  // back in urn:a
            {10, 1, kClose},
        };
        EXPECT_EQ(tags, expected);
    }
    // The last round left the scanner off, and the setting outlasts this test, so it is turned on
    // again for the ones that follow.
    magpie::detail::set_xml_scanner_enabled(true);
}

TEST(XmlReader, OneStateServesTwoPasses) {
    CustomStream first("<plain/>"), second("<r><r/></r>");
    // Not initialised on purpose of the first round: UTXMLInit fills it, UTXMLDeInit releases it,
    // and the second round starts over on the same object.
    UTXMLSTATE state;
    UTXMLTAGINFO t{};
    // The ids are those of kMapPlain: the first stream starts with <plain>, 4, and the second with
    // <r>, 5. Getting 4 twice would mean that the second pass still read the first stream.
    for (auto [stream, id] : {std::pair{&first, 4u}, std::pair{&second, 5u}}) {
        stream->pos = 3;  // the pass reads from the start whatever the position
        ASSERT_EQ(UTXMLInit(&state, stream->handle()), 0);
        ASSERT_EQ(UTXMLAddTagMap(&state, "", 1, 0, kMapPlain, 2), 0);
        ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
        EXPECT_EQ(t.tagId, id);
        UTXMLDeInit(&state);
    }
}

// A thread's passes reuse what earlier ones held (maps, values handed out,
// text): nothing of an earlier pass may reach a later one, whichever way the
// earlier one ended, and passes open at the same time stay apart.
TEST(XmlReader, PassesOnOneThreadShareNothing) {
    // Three ways for the earlier pass to go: read to its end, stopped by a closing tag that does
    // not match, and stopped at a DOCTYPE inside the root element.
    const std::string first_docs[] = {
        "<root xmlns='urn:a'><item k='a long value of the first pass'>some text</item></root>",
        "<root xmlns='urn:a'><item k='a long value of the first pass'>text</item><oops></root>",  // broken
        "<root xmlns='urn:a'><!DOCTYPE x><item k='v'/></root>",  // left to the parser, then broken
    };
    for (const std::string& doc : first_docs) {
        SCOPED_TRACE(doc);
        {
            CustomStream s(doc);
            UTXMLSTATE state;
            ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
            // The earlier pass sets an option, registers three maps and asks for an attribute and
            // text at each tag, so that there is something of each kind that could leak into the
            // next pass.
            ASSERT_EQ(UTXMLSetOption(&state, 1, 1), 0);
            ASSERT_EQ(UTXMLAddTagMap(&state, "urn:a", 10, 0, kMapA, 2), 0);
            ASSERT_EQ(UTXMLAddTagMap(&state, "urn:b", 20, 0, kMapB, 1), 0);
            ASSERT_EQ(UTXMLAddTagMap(&state, "", 30, 0, kMapPlain, 2), 0);
            UTXMLTAGINFO t{};
            while (UTXMLReadNextTag(&state, &t, nullptr) == 0) {
                const uint16_t* v = nullptr;
                uint32_t n = 0;
                // The results of this call and of the read below are ignored, since tags without
                // "k" and closing tags have nothing to give. The calls are made to fill whatever
                // the thread keeps.
                UTXMLGetAttribute(&state, 0, "k", &v, &n);
                uint16_t text[8];
                UTXMLReadContent(&state, 0, text, 8, &n);
            }
            UTXMLDeInit(&state);
        }
        // The next pass has one map and a tag without attributes.
        CustomStream s("<item xmlns='urn:a'><r xmlns=''/></item>");
        UTXMLSTATE state;
        ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
        // urn:a is left unregistered here. If a map of the earlier pass survived, the root <item>
        // would read as 10/2 and not as kNone.
        ASSERT_EQ(UTXMLAddTagMap(&state, "", 30, 0, kMapPlain, 2), 0);
        UTXMLTAGINFO t{};
        ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
        EXPECT_EQ(t.nsId, kNone) << "a map of the earlier pass";
        EXPECT_EQ(t.tagId, kNone);
        const uint16_t* v = nullptr;
        uint32_t n = 0;
        EXPECT_NE(UTXMLGetAttribute(&state, 0, "k", &v, &n), 0) << "a value of the earlier pass";
        uint16_t text[8];
        // The text before the first child is empty, so the read succeeds with a count of 0;
        // anything else would come from "text" or "some text" in the earlier document.
        ASSERT_EQ(UTXMLReadContent(&state, 0, text, 8, &n), 0);
        EXPECT_EQ(n, 0u) << "a text of the earlier pass";
        {
            // A second pass open at the same time, over another document.
            CustomStream other("<plain k='inner'/>");
            Pass inner(other.handle());
            ASSERT_TRUE(inner.ok());
            Tag tag{};
            ASSERT_EQ(inner.next(&tag), 0);
            EXPECT_EQ(tag, (Tag{30, 4, 0}));
            std::u16string value;
            ASSERT_TRUE(inner.attribute("k", &value));
            EXPECT_EQ(value, u"inner");
        }
        // The outer pass goes on after the inner one was opened, read and released. Its next tags
        // must still be <r> with id 5, then the closing </item>, then the end.
        ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
        EXPECT_EQ(t.tagId, 5u);
        ASSERT_EQ(UTXMLReadNextTag(&state, &t, nullptr), 0);
        EXPECT_EQ(t.flags, kClose);
        EXPECT_EQ(UTXMLReadNextTag(&state, &t, nullptr), UTXML_END);
        UTXMLDeInit(&state);
    }
}

TEST(XmlReader, ElementSequencesReadWithOptionOne) {
    // Five tags with the option: session, message, plain, its closing tag, and the second session.
    // There is no single root, so as a plain document it breaks at the second element.
    const std::string log =
        "\n<session type=\"Start\" medium=\"AIM\"/>\n<message type=\"outgoing\" text=\"hi\"/>\n"
        "<plain>x</plain>\n<session type=\"Stop\"/>\n";
    struct Row {
        const char* what;
        std::string bytes;
        bool option;
        size_t tags;
        int16_t end;  // UTXML_END, or 0 for "some error"
    };
    // A document that has one root reads the same with the option set: r, plain and the closing r
    // make 3. An XML declaration takes the sequence reading away again, so <b/> counts as a second
    // root there and just one tag arrives.
    const Row rows[] = {
        {"log with the option", log, true, 5, UTXML_END},
        {"log without it: the first root, then an error", log, false, 1, 0},
        {"one document with the option", "<r><plain/></r>", true, 3, UTXML_END},
        {"declared document with two roots", "<?xml version='1.0'?><a/><b/>", true, 1, 0},
        {"truncated log", "<session type='Start'/><message type='x'", true, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CustomStream s(row.bytes);
        UTXMLSTATE state;
        ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
        if (row.option) {
            EXPECT_EQ(UTXMLSetOption(&state, 1, 1), 0);
        }
        // "session" and "message" are not in this map. They still count and still report 100,
        // because the namespace id depends on the URI and not on the name.
        ASSERT_EQ(UTXMLAddTagMap(&state, "", 100, 0, kMapPlain, 2), 0);
        UTXMLTAGINFO t{};
        size_t tags = 0;
        int16_t r;
        while ((r = UTXMLReadNextTag(&state, &t, nullptr)) == 0) {
            ++tags;
            EXPECT_EQ(t.nsId, 100u) << "the wrapping root is never reported";
        }
        EXPECT_EQ(tags, row.tags);
        if (row.end == UTXML_END) {
            EXPECT_EQ(r, UTXML_END);
        } else {
            // Being negative is not enough to show a failure; the end is ruled out by name as
            // well.
            EXPECT_LT(r, 0);
            EXPECT_NE(r, UTXML_END);
        }
        UTXMLDeInit(&state);
    }
}

// What an option-1 pass observably answers for a stream: every tag with its
// "type" attribute, the answer that ended the walk, the answer after it, and
// whether an option is still taken afterwards.
struct SequenceWalk {
    std::vector<Tag> tags;
    // Runs parallel to tags, one entry for each.
    std::vector<std::u16string> types;
    int16_t end = 0;
    int16_t after_end = 0;
    int16_t late_option = 0;
    // Written out and not defaulted so that reads stays out of it. Two walks that answer alike
    // must compare equal even when one of them read the stream more often.
    bool operator==(const SequenceWalk& o) const {
        return tags == o.tags && types == o.types && end == o.end && after_end == o.after_end &&
               late_option == o.late_option;
    }
    int reads = 0;  // of the stream; not part of the answer
};

std::ostream& operator<<(std::ostream& os, const SequenceWalk& w) {
    os << w.tags.size() << " tags, end " << w.end << ", then " << w.after_end << ", late option " << w.late_option;
    return os;
}

// Reads one stream with option 1 and records what a caller can observe. settle chooses between
// deciding from the stream's head and always using the parser, so calling it twice on the same
// bytes gives the two sides of a comparison.
SequenceWalk walk_sequence(const std::string& bytes, bool settle) {
    static constexpr UTXMLTAGMAP kLog[] = {{102, "message"}, {101, "session"}};
    magpie::detail::set_xml_settles_unparsable_heads(settle);
    SequenceWalk w;
    CustomStream s(bytes);
    UTXMLSTATE state;
    EXPECT_EQ(UTXMLInit(&state, s.handle()), 0);
    EXPECT_EQ(UTXMLSetOption(&state, 1, 1), 0);
    EXPECT_EQ(UTXMLAddTagMap(&state, "", 100, 0, kLog, 2), 0);
    UTXMLTAGINFO t{};
    // The answer is stored before the size is tested, so w.end is filled however the loop stops.
    // The bound keeps a faulty reader from looping without end.
    while ((w.end = UTXMLReadNextTag(&state, &t, nullptr)) == 0 && w.tags.size() < 1000) {
        w.tags.push_back({t.nsId, t.tagId, t.flags});
        const uint16_t* value = nullptr;
        uint32_t length = 0;
        // "-" marks a tag without the attribute and keeps types in step with tags. It also keeps a
        // missing attribute apart from an empty one.
        w.types.emplace_back(UTXMLGetAttribute(&state, 0, "type", &value, &length) == 0
                                 ? reinterpret_cast<const char16_t*>(value)
                                 : u"-");
    }
    // Asked once more after the end or the error, since both ways of reading must also agree on
    // what a finished pass answers.
    w.after_end = UTXMLReadNextTag(&state, &t, nullptr);
    w.late_option = UTXMLSetOption(&state, 1, 0);
    UTXMLDeInit(&state);
    // Restores the setting that other tests run with; the parameter is in force for this walk
    // alone.
    magpie::detail::set_xml_settles_unparsable_heads(true);
    w.reads = s.reads;
    return w;
}

// Streams settled without a parser answer exactly what the parser answers:
// encoding signatures, blanks, short streams and heads of every kind.
TEST(XmlReader, SettledHeadsAnswerAsTheParser) {
    // Long enough to push what follows out of the head that decides. In the rows below an "x"
    // after 63 blanks is byte 64 and still settles the stream, while after 64 blanks it is byte 65
    // and the parser is needed.
    const std::string blanks70(70, ' ');
    // Rows: the stream, and whether it is settled without a parser.
    const std::vector<std::pair<std::string, bool>> rows = {
        {""s, false},
        {"x"s, true},
        {" x"s, true},
        {"\t\r\n x<message type='a'/>"s, true},
        {"L"s, false},
        {"Lo"s, false},
        {"Lor"s, false},
        {"Lorem ipsum"s, true},
        {"\x4c\x6f\xa7\x94\x93\x40\xa5\x85"s, false},
        {"\x4c\x6f\xa7"s, false},
        // An EBCDIC document that declares its code page.
        {"\x4c\x6f\xa7\x94\x93\x40\xa5\x85\x99\xa2\x89\x96\x95\x7e\x7f\xf1\x4b\xf0\x7f\x40\x85\x95\x83\x96"
         "\x84\x89\x95\x87\x7e\x7f\xc9\xc2\xd4\xf0\xf3\xf7\x7f\x6f\x6e\x4c\x94\x85\xa2\xa2\x81\x87\x85\x40"
         "\xa3\xa8\x97\x85\x7e\x7f\x81\x7f\x61\x6e"s, false},
        {"\xef\xbb\xbf<message type='a'/>"s, false},
        {"\xef\xbb\xbfx"s, false},
        {"\xef\xbb"s, false},
        {"\xef"s, false},
        {"\xefx<message type='a'/>"s, true},
        {"\xef\xbbx"s, true},
        {utf16be("<message type='a'/>", true), false},
        {utf16le("<message type='a'/>", true), false},
        {utf16be("<message type='a'/>", false), false},
        {utf16le("<message type='a'/>", false), false},
        {"\xfe"s, false},
        {"\xff"s, false},
        {"\xfex<a/>"s, true},
        {"\xffx<a/>"s, true},
        {"\x00<\x00a"s, false},
        {"\x00\x00\x00<"s, false},
        {"\x00"s, false},
        {"<message type='a'/>"s, false},
        {"  <session type='b'></session><message type='c'/>"s, false},
        {"<?xml version='1.0'?><message type='a'/>"s, false},
        {"<!-- c --><message type='a'/>"s, false},
        {"<"s, false},
        {" <"s, false},
        {"<1"s, false},
        {"\x01<message type='a'/>"s, true},
        {"x<message type='a'/>"s, true},
        {"\xc3\xa9<message type='a'/>"s, true},
        {std::string(64, ' ') + "x", false},
        {std::string(63, ' ') + "x", true},
        {blanks70 + "<message type='a'/>", false},
        {blanks70 + "x", false},
        {"    "s, false},
        {"\x7f" "ELF\x02\x01\x01"s + std::string(40, '\0'), true},
        {"the quick brown fox jumps over a lazy dog"s, true},
        {"%PDF-1.4\n"s, true},
        {"{\"message\": 1}"s, true},
    };
    // Counts the rows in which the parser delivers tags. Without them the comparison could hold
    // merely because both walks found nothing.
    size_t with_tags = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const auto& [bytes, settles] = rows[i];
        // Same bytes, two walks: the first may answer from the head, the second has to parse.
        const SequenceWalk fast = walk_sequence(bytes, true);
        const SequenceWalk parsed = walk_sequence(bytes, false);
        EXPECT_EQ(fast, parsed);
        // A settled pass reads the stream's head once and nothing more. (How
        // many reads a parser makes depends on whether the thread's reader
        // was new or set up again, so only the settled count is exact.)
        EXPECT_EQ(fast.reads == 1 && parsed.reads > 1, settles);
        if (settles) {
            EXPECT_EQ(fast.reads, 1);
        }
        if (!parsed.tags.empty()) ++with_tags;
    }
    EXPECT_GE(with_tags, 8u) << "the table keeps documents the parser reads";
}

// The same on generated heads, drawn mostly from the bytes the decision
// turns on.
TEST(XmlReader, SettledHeadsAnswerAsTheParserOnGeneratedStreams) {
    static constexpr char kBytes[] = {'\0', '<', 'L', '\xef', '\xfe', '\xff', ' ', '\t', '\r', '\n',
                                      'o', '\xa7', '\x94', '\xbb', '\xbf', 'a', '?', '/', '>', 'x'};
    // A fixed seed gives the same streams in each run, so a failing round can be repeated.
    std::mt19937 rng(1342);
    int settled_kinds[2] = {0, 0};  // settled without a parser, parsed
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 79 bytes, so some streams end inside the 64 bytes that matter in
        // the table above and some go past them.
        std::string bytes(rng() % 80, '\0');
        // About one byte in four is arbitrary and the rest come from kBytes. With purely random
        // bytes, heads such as a mark followed by "<" would hardly ever come up.
        for (char& c : bytes) c = rng() % 4 == 0 ? static_cast<char>(rng()) : kBytes[rng() % sizeof kBytes];
        // Every third stream ends in a well-formed element, which gives the parser something to
        // deliver when the bytes before it allow that.
        if (round % 3 == 0) bytes += "<message type='t'/>";
        // The bytes may hold zeros and control characters; PrintToString escapes them so that the
        // failing stream can be read from the trace.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        const SequenceWalk settled = walk_sequence(bytes, true);
        ASSERT_EQ(settled, walk_sequence(bytes, false));
        // Walked again for its read count, which the equality above leaves out. Fewer reads than
        // the parser made is taken as the sign that the head was enough.
        const SequenceWalk parsed = walk_sequence(bytes, false);
        ++settled_kinds[settled.reads < parsed.reads ? 0 : 1];
    }
    // Both kinds have to occur, or 3000 equal rounds would say nothing about one of the two paths.
    EXPECT_GT(settled_kinds[0], 0);
    EXPECT_GT(settled_kinds[1], 0);
}

TEST(XmlReader, AttributesAreUtf16WithLengthCountingTheTerminator) {
    CustomStream s(
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<r xmlns:p='urn:p' full-path='/' p:type='prefixed' type='plain' empty='' "
        "esc='a&amp;b&#x42;&lt;' wide='\xc3\xa9\xf0\x9f\x98\x80'/>");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    ASSERT_EQ(pass.next(), 0);

    struct Row {
        const char* name;
        std::u16string value;
        uint32_t length;
    };
    // Each length is the number of UTF-16 units plus one. "a&amp;b&#x42;&lt;" decodes to the five
    // units a&bB<, hence 6; the last row has one unit for U+00E9, two for the emoji and the
    // terminator, hence 4.
    const Row rows[] = {
        {"full-path", u"/", 2},
        {"type", u"plain", 6},  // the unprefixed attribute before the prefixed one
        {"empty", u"", 1},
        {"esc", u"a&bB<", 6},
        {"wide", u"\u00e9\U0001F600", 4},  // a surrogate pair counts two units
    };
    // Keeps the raw pointers handed out for this tag, to see whether later lookups move or
    // overwrite the values behind them.
    std::vector<const uint16_t*> held;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::u16string value;
        uint32_t length = 0;
        ASSERT_TRUE(pass.attribute(row.name, &value, &length));
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(length, row.length);
        const uint16_t* v = nullptr;
        UTXMLGetAttribute(pass.state(), 0, row.name, &v, &length);
        held.push_back(v);
    }
    // Earlier values stay in place while more of the same tag are fetched.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(held[0])), u"/");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(held[3])), u"a&bB<");

    std::u16string value;
    EXPECT_FALSE(pass.attribute("missing", &value));
    EXPECT_FALSE(pass.attribute("p", &value)) << "a namespace declaration is not an attribute";
    // Start values that are neither null nor zero, so the checks below show that a failed lookup
    // clears both outputs and does not just leave them alone.
    const uint16_t* v = reinterpret_cast<const uint16_t*>(1);
    uint32_t n = 77;
    EXPECT_NE(UTXMLGetAttribute(pass.state(), 0, "missing", &v, &n), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(n, 0u);
}

// The appending form answers what UTXMLGetAttribute hands out, after what
// the string held, and leaves the string alone when there is nothing.
TEST(XmlReader, AttributesAppendAsTheyAreHandedOut) {
    // The value of "a" mixes an entity, a character outside the basic plane and a literal tab, so
    // the appending form has to decode and normalise just as the other one does.
    const std::string doc =
        "<r xmlns:p='urn:p' a='x&amp;y&#x1F600;\tz' p:b='prefixed' b='plain'><e a=''/></r>";
    for (bool scanner : {true, false}) {
        SCOPED_TRACE(scanner ? "scanner" : "parser");
        magpie::detail::set_xml_scanner_enabled(scanner);
        CustomStream s(doc);
        Pass pass(s.handle());
        ASSERT_TRUE(pass.ok());
        ASSERT_EQ(pass.next(), 0);
        for (const char* name : {"a", "b", "missing"}) {
            // The text already in the string shows whether the call appends or replaces, and for
            // "missing" that a failed call changes nothing.
            std::u16string handed, appended = u"kept|";
            const bool found = pass.attribute(name, &handed);
            EXPECT_EQ(magpie::detail::append_xml_attribute(pass.state(), name, appended), found) << name;
            EXPECT_EQ(appended, u"kept|" + (found ? handed : u"")) << name;
        }
        ASSERT_EQ(pass.next(), 0);
        // An empty attribute is found and adds nothing, so the return value alone tells it from a
        // missing one.
        std::u16string appended = u"kept";
        EXPECT_TRUE(magpie::detail::append_xml_attribute(pass.state(), "a", appended));
        EXPECT_EQ(appended, u"kept");
        ASSERT_EQ(pass.next(), 0);  // a closing tag
        EXPECT_FALSE(magpie::detail::append_xml_attribute(pass.state(), "a", appended));
        // A null state is answered with false, like an attribute that is not there.
        EXPECT_FALSE(magpie::detail::append_xml_attribute(nullptr, "a", appended));
        EXPECT_EQ(appended, u"kept");
    }
    magpie::detail::set_xml_scanner_enabled(true);
}

TEST(XmlReader, PrefixedAttributeFoundByLocalNameAndClosingTagsHaveNone) {
    CustomStream s("<r xmlns:m='urn:m' m:form='Memo'></r>");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    std::u16string value;
    // There is no unprefixed "form" on this tag, so the local name of m:form answers. In the test
    // above an unprefixed attribute wins over a prefixed one that stands before it.
    ASSERT_EQ(pass.next(), 0);
    ASSERT_TRUE(pass.attribute("form", &value));
    EXPECT_EQ(value, u"Memo");
    Tag t{};
    ASSERT_EQ(pass.next(&t), 0);
    EXPECT_EQ(t.flags, kClose);
    // The closing tag does not inherit the attributes of its start tag, which were readable one
    // step earlier.
    EXPECT_FALSE(pass.attribute("form", &value));
}

TEST(XmlReader, ContentIsCutAtCapacityAndTheWalkGoesOn) {
    CustomStream s(
        "<r><AppVersion>16.0300</AppVersion>"
        "<gen a='1'>Libre<!-- x --><![CDATA[Office/7]]>&amp;more text beyond sixteen</gen>"
        "<e/><p>head<b>bold</b>tail</p></r>");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    Tag t{};
    ASSERT_EQ(pass.next(), 0);  // r
    ASSERT_EQ(pass.next(), 0);  // AppVersion
    EXPECT_EQ(pass.content(16), u"16.0300");
    // Each read starts at the beginning of the element's text again and does not continue where
    // the last one stopped.
    EXPECT_EQ(pass.content(3), u"16.") << "a second read gives the same text";
    ASSERT_EQ(pass.next(&t), 0);
    EXPECT_EQ(t.flags, kClose) << "the closing tag follows the text";

    ASSERT_EQ(pass.next(), 0);  // gen
    // The text is joined across the comment and the CDATA section: "Libre" has 5 units and
    // "Office/7" 8, so "&", "m" and "o" fill units 14 to 16.
    EXPECT_EQ(pass.content(16), u"LibreOffice/7&mo");
    std::u16string value;
    EXPECT_TRUE(pass.attribute("a", &value)) << "attributes stay readable after the text";
    // The cut affected only what was copied out; a larger buffer still gets the whole text
    // afterwards.
    EXPECT_EQ(pass.content(256), u"LibreOffice/7&more text beyond sixteen");
    ASSERT_EQ(pass.next(&t), 0);
    EXPECT_EQ(t.flags, kClose);

    ASSERT_EQ(pass.next(), 0);  // e, empty
    // <e/> has no closing tag to report, so its empty text is followed directly by <p>.
    EXPECT_EQ(pass.content(16), u"");
    ASSERT_EQ(pass.next(), 0);  // p
    // Reading this text must not use up the child: <b> is still the next tag. The "tail" after
    // </b> is passed over by the walk.
    EXPECT_EQ(pass.content(16), u"head") << "text up to the first child tag";
    ASSERT_EQ(pass.next(&t), 0);  // b
    EXPECT_EQ(t.flags, 0);
    EXPECT_EQ(pass.content(16), u"bold");
    int16_t status = 0;
    EXPECT_EQ(pass.all(&status).size(), 3u);  // </b> </p> </r>
    EXPECT_EQ(status, UTXML_END);
}

TEST(XmlReader, ContentOfAnUnterminatedElementIsAnError) {
    CustomStream s("<r><v>12");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    ASSERT_EQ(pass.next(), 0);
    ASSERT_EQ(pass.next(), 0);
    uint16_t buffer[16];
    // Set to 5 so that the check below proves the failed read resets it, although "12" stood in
    // the stream.
    uint32_t count = 5;
    EXPECT_LT(UTXMLReadContent(pass.state(), 1, buffer, 16, &count), 0);
    EXPECT_EQ(count, 0u);
    // The failure stays with the pass: the next tag is an error too and not a normal end.
    const int16_t r = pass.next();
    EXPECT_LT(r, 0);
    EXPECT_NE(r, UTXML_END);
}

TEST(XmlReader, DetectsEncodings) {
    // The declaration says UTF-16 without a byte order, so the order has to come from the mark or,
    // where there is none, from the first bytes.
    const std::string ascii = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plain v=\"ok\"/>";
    const std::string bare = "<plain v=\"ok\"/>";
    struct Row {
        const char* what;
        std::string bytes;
        std::u16string value;
    };
    const Row rows[] = {
        {"UTF-8 with mark", "\xef\xbb\xbf" + bare, u"ok"},
        {"UTF-16LE with mark", utf16le(ascii, true), u"ok"},
        {"UTF-16LE without mark", utf16le(ascii, false), u"ok"},
        {"UTF-16BE with mark", utf16be(ascii, true), u"ok"},
        {"UTF-16BE without mark", utf16be(ascii, false), u"ok"},
        {"UTF-16LE mark, no declaration", utf16le(bare, true), u"ok"},
        {"declared Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><plain v='caf\xe9'/>", u"caf\u00e9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CustomStream s(row.bytes);
        Pass pass(s.handle());
        ASSERT_TRUE(pass.ok());
        Tag t{};
        ASSERT_EQ(pass.next(&t), 0);
        EXPECT_EQ(t, (Tag{30, 4, 0}));
        std::u16string value;
        ASSERT_TRUE(pass.attribute("v", &value));
        EXPECT_EQ(value, row.value);
        // The root is an empty element and has no closing tag, so the end follows at once.
        EXPECT_EQ(pass.next(), UTXML_END);
    }
}

TEST(XmlReader, MalformedDocumentsEndWithAnError) {
    struct Row {
        const char* what;
        std::string bytes;
    };
    // The binary row needs its s suffix: a plain literal would stop at the first zero byte. The
    // rows fail at different points, from the very first bytes to text after a complete root.
    const Row rows[] = {
        {"empty stream", ""},
        {"not XML", "just some words"},
        {"binary", "\x89PNG\r\n\x1a\n\0\0\0"s},
        {"mismatched end tag", "<a><b></a>"},
        {"truncated", "<a><b/>"},
        {"two roots", "<a/><b/>"},
        {"bad attribute", "<a x=1/>"},
        {"undefined entity", "<a>&nope;</a>"},
        {"text after the root", "<a/>tail"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int16_t status = 0;
        const auto tags = read_all(row.bytes, &status);
        EXPECT_LT(status, 0);
        EXPECT_NE(status, UTXML_END);
        // Tags before the error may be delivered. "<a><b></a>" and "<a><b/>" can give two, a and
        // b, and no row has more to give.
        EXPECT_LE(tags.size(), 2u);
    }
}

// Every tag before the first error is delivered wherever the error falls
// in the parser's chunks: the same document with more or fewer blanks before
// its error gives the same tags (with their attributes and text), then an
// error. A start tag cut short by the error is no tag.
TEST(XmlReader, TagsBeforeAnErrorDoNotDependOnWhereItFalls) {
    struct Row {
        const char* what;
        std::string before, after;  // the blanks go between them
        // Each tag is written as its name, with "/" in front when closing, then the value of
        // "type" and the text, so "plain x text" is <plain type="x">text.
        std::vector<std::string> tags;
    } const rows[] = {
        {"mismatched closing tag", "<session type=\"a\">", "</a>\n", {"other a"}},
        {"closing tag after children", "<r><plain type=\"x\">text</plain><plain/>", "</q>", {"r", "plain x text", "/plain", "plain"}},
        {"second root", "<r type=\"1\"/>", "<r type=\"2\"/>", {"r 1"}},
        {"start tag cut by the end", "<r><plain type=\"x\"/>", "<plain type=\"y\"", {"r", "plain x"}},
        {"attribute without value", "<r><plain type=\"x\"></plain>", "<plain type></r>", {"r", "plain x", "/plain"}},
    };
    for (const Row& row : rows) {
        // Five rows with seven counts each make 35 runs. Each row has the same expected tags for
        // all its counts.
        for (size_t blanks : {size_t{0}, size_t{1}, size_t{400}, size_t{500}, size_t{511}, size_t{600}, size_t{5000}}) {
            SCOPED_TRACE(std::string(row.what) + ", blanks " + std::to_string(blanks));
            CustomStream s(row.before + std::string(blanks, ' ') + row.after);
            UTXMLSTATE state;
            ASSERT_EQ(UTXMLInit(&state, s.handle()), 0);
            // r is 5 and plain is 4 in this map; "session" is in neither entry and is written as
            // "other" below.
            ASSERT_EQ(UTXMLAddTagMap(&state, "", 100, 0, kMapPlain, 2), 0);
            std::vector<std::string> seen;
            UTXMLTAGINFO t{};
            int16_t r;
            while ((r = UTXMLReadNextTag(&state, &t, nullptr)) == 0) {
                std::string tag = t.flags & UTXML_CLOSING_TAG ? "/" : "";
                uint32_t length = 0;
                const uint16_t* value = nullptr;
                tag += t.tagId == 5 ? "r" : t.tagId == 4 ? "plain" : "other";
                if (UTXMLGetAttribute(&state, 0, "type", &value, &length) == 0) {
                    tag += ' ';
                    // Stops one short of length, because the length counts the terminator: "a" has
                    // length 2 and gives one character.
                    for (uint32_t i = 0; i + 1 < length; ++i) tag += static_cast<char>(value[i]);
                }
                uint16_t text[16];
                uint32_t count = 0;
                // A failed read just adds no text here. The error may already lie within the text
                // being read, as with the mismatched closing tag, and the tag itself still has to
                // be recorded.
                if (!(t.flags & UTXML_CLOSING_TAG) && UTXMLReadContent(&state, 0, text, 16, &count) == 0 && count) {
                    std::string content;
                    for (uint32_t i = 0; i < count; ++i) content += static_cast<char>(text[i]);
                    // Drops text made of blanks alone. The padding between before and after is
                    // such text for <session>, and without this test the expected strings would
                    // change with the number of blanks.
                    if (content.find_first_not_of(' ') != std::string::npos) tag += " " + content;
                }
                seen.push_back(tag);
            }
            EXPECT_EQ(seen, row.tags);
            EXPECT_LT(r, 0);
            EXPECT_NE(r, UTXML_END);
            UTXMLDeInit(&state);
        }
    }
}

TEST(XmlReader, EncodingErrorsEndThePassSilently) {
    // The first row holds U+D800 in little-endian form followed by "<", so the pair is never
    // completed. In the second, FF cannot follow 81 in Shift_JIS. The third names an encoding that
    // does not exist.
    const std::string rows[] = {
        "\xff\xfe<\0a\0>\0\x00\xd8<\0/\0a\0>\0"s,  // a lone surrogate
        "<?xml version='1.0' encoding='Shift_JIS'?><a>\x81\xff</a>"s,
        "<?xml version='1.0' encoding='no-such-encoding'?><a/>"s,
    };
    for (const std::string& bytes : rows) {
        // A parsing or conversion library may print its own messages; the pass must report through
        // its answer alone. gtest allows one capture at a time, so each round ends its own before
        // the next begins.
        testing::internal::CaptureStderr();
        int16_t status = 0;
        read_all(bytes, &status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_LT(status, 0);
        EXPECT_NE(status, UTXML_END);
    }
}

TEST(XmlReader, ReadErrorsEndThePassWithAnError) {
    GeneratedStream s("<r>", "<item/>", 64 * 1024, "</r>");
    s.fail_from = 20000;
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    int16_t status = 0;
    const auto tags = pass.all(&status);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, UTXML_END);
    EXPECT_GT(tags.size(), 100u);
    // "<item/>" has 7 bytes, so 65536 bytes of filler make about 9362 items. Fewer tags than that
    // show that the walk stopped early, and more than 100 that the part before the failure was
    // delivered.
    EXPECT_LT(tags.size(), 64u * 1024 / 7) << "tags past the failed read";
}

TEST(XmlReader, ReadsOnWhenOthersMoveTheHandle) {
    std::string doc = "<r>";
    for (int i = 0; i < 3000; ++i) doc += "<plain/>";
    doc += "</r>";
    CustomStream s(doc);
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    int16_t r;
    size_t tags = 0;
    while ((r = pass.next()) == 0) {
        ++tags;
        // Done after each tag, so the pass cannot count on finding the handle where its last read
        // left it; it has to restore its own position before reading on.
        s.pos = 1;  // as a verifier reading the same handle would
    }
    EXPECT_EQ(r, UTXML_END);
    // 3000 empty elements plus the opening and closing <r>. A pass that read from the moved
    // position would repeat or lose tags.
    EXPECT_EQ(tags, 3002u);
}

TEST(XmlReader, InitFailsWithoutAUsableHandle) {
    UTXMLSTATE state;
    EXPECT_NE(UTXMLInit(&state, nullptr), 0);
    // The state was never initialised, so a null impl here must have been written by the failed
    // init.
    EXPECT_EQ(state.impl, nullptr);
    CustomStream s("<a/>");
    // A stream that cannot seek is refused at init and not at the first tag.
    s.seek = [](HIOFILE, uint16_t, int32_t) -> int32_t { return -1; };
    EXPECT_NE(UTXMLInit(&state, s.handle()), 0);
    EXPECT_NE(UTXMLAddTagMap(nullptr, "", 1, 0, kMapA, 2), 0);
    UTXMLTAGINFO t{};
    EXPECT_NE(UTXMLReadNextTag(nullptr, &t, nullptr), 0);
}

// --- hostile documents ------------------------------------------------------

std::string billion_laughs(const std::string& body) {
    // Each of the nine levels repeats the one below ten times, so &lol9; stands for 10^9 copies of
    // "lol", about three billion characters from a document of well under a thousand bytes of
    // entities for each level.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        // The first level refers to the base entity "lol", which has no number; the others refer
        // to the level just below.
        for (int j = 0; j < 10; ++j) doc += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    return doc + "]>\n" + body;
}

TEST(XmlReaderHostile, EntityExpansionIsNeverCarriedOut) {
    // The reference is tried in text and in an attribute value, as these are expanded at different
    // moments of parsing.
    const std::string bodies[] = {
        "<lolz>&lol9;</lolz>",
        "<lolz a=\"&lol9;\">&lol9;&lol9;</lolz>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        CustomStream s(billion_laughs(body));
        Pass pass(s.handle());
        ASSERT_TRUE(pass.ok());
        int16_t r = pass.next();
        // Either outcome is accepted for the first tag: it may be refused at once or delivered
        // with little or no text. What counts is that nothing large is handed out and that the
        // pass ends in an error.
        if (r == 0) {
            std::u16string value;
            if (pass.attribute("a", &value)) {
                EXPECT_LT(value.size(), 1000u);
            }
            uint16_t buffer[256];
            uint32_t count = 0;
            UTXMLReadContent(pass.state(), 1, buffer, 256, &count);
            EXPECT_LT(count, 256u);
            int16_t status = 0;
            pass.all(&status);
            r = status;
        }
        EXPECT_LT(r, 0);
        EXPECT_NE(r, UTXML_END);
    }
}

TEST(XmlReaderHostile, ExternalEntitiesAndDtdsAreNotLoaded) {
    magpie::test::TempFile secret("<leak>secret</leak>", "secret.xml");
    // If this DTD were loaded, <r> would gain an attribute "dflt" that the document never writes,
    // which makes the loading visible.
    magpie::test::TempFile dtd("<!ATTLIST r dflt CDATA \"leaked\">", "ext.dtd");
    const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file://" + dtd.path() +
                            "\" [\n<!ENTITY e SYSTEM \"file://" + secret.path() + "\">\n]>\n<r a=\"x\">&e;</r>";
    CustomStream s(doc);
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    Tag t{};
    ASSERT_EQ(pass.next(&t), 0);
    EXPECT_EQ(t, (Tag{30, 5, 0}));
    std::u16string value;
    EXPECT_FALSE(pass.attribute("dflt", &value)) << "default attribute from an external DTD";
    // The entity's file holds both an element and text, so loading it would show up here or as an
    // extra tag in rest.
    EXPECT_EQ(pass.content(64), u"");
    // The final status is not checked; the test is about which tags arrive after <r>.
    int16_t status = 0;
    const auto rest = pass.all(&status);
    EXPECT_EQ(rest, (std::vector<Tag>{{30, 5, kClose}})) << "no element from the entity's file";
}

TEST(XmlReaderHostile, HugeTextEndsWithAnErrorReadingBoundedBytes) {
    constexpr uint64_t k100MiB = 100ull << 20;
    struct Row {
        const char* what;
        std::string head, filler;
    };
    // Each row puts the filler inside one construct that never ends within reach, so that no
    // single kind of token can make the reader take in the whole stream.
    const Row rows[] = {
        {"text", "<r><t>", "abcdefgh"},
        {"attribute", "<r><t v='", "abcdefgh"},
        {"comment", "<r><!--", "abcdefgh"},
        {"whitespace before the root", "<?xml version='1.0'?>", "        "},
        {"a name", "<r><t", "abcdefgh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GeneratedStream s(row.head, row.filler, k100MiB, "'/></r>");
        Pass pass(s.handle());
        ASSERT_TRUE(pass.ok());
        int16_t status = 0;
        pass.all(&status);
        EXPECT_LT(status, 0);
        EXPECT_NE(status, UTXML_END);
        // 16 MiB out of more than 100 MiB, so the pass has to give up before it has read a sixth
        // of the stream.
        EXPECT_LT(s.delivered, 16ull << 20);
    }
}

TEST(XmlReaderHostile, ManyElementsStopAtTheReadingBound) {
    // Unlike the rows above, each element here is small and well formed, 13 bytes long. What has
    // to stop the pass is the total read and not the size of one token.
    GeneratedStream s("<r>", "<item a='1'/>", 100ull << 20, "</r>");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    int16_t status = 0;
    // 16 MiB has room for about 1.29 million of these elements. The default limit of 100000 could
    // stop the walk first and leave 0 in status, so it is lifted here.
    const auto tags = pass.all(&status, SIZE_MAX);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, UTXML_END);
    EXPECT_GT(tags.size(), 1000u);
    EXPECT_LT(s.delivered, 16ull << 20);
}

TEST(XmlReaderHostile, DeepNestingEndsWithAnError) {
    // Three million bytes of "<a>" are a million elements opened and never closed.
    GeneratedStream s("", "<a>", 3 * 1000000, "");
    Pass pass(s.handle());
    ASSERT_TRUE(pass.ok());
    int16_t status = 0;
    const auto tags = pass.all(&status);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, UTXML_END);
    // Well below the default limit of 100000 in all(), so it is the reader that stops the walk and
    // not the helper.
    EXPECT_LT(tags.size(), 10000u);
    EXPECT_LT(s.delivered, 1ull << 20);
}

// --- wide-string helpers -------------------------------------------------------

TEST(XmlReaderStrings, CompareCopyAndConvert) {
    const uint16_t mail[] = {'M', 'a', 'i', 'l', 0};
    const uint16_t high[] = {0x4D, 0x100, 0};
    EXPECT_EQ(UTwsstrncmp(mail, "Mail", 4), 0);
    // The count ends the comparison before the fifth character, where the strings first differ;
    // with 8 in the next line that difference is reached.
    EXPECT_EQ(UTwsstrncmp(mail, "Mailrule", 4), 0);
    EXPECT_NE(UTwsstrncmp(mail, "Mailrule", 8), 0);
    EXPECT_NE(UTwsstrncmp(mail, "mail", 4), 0);
    EXPECT_EQ(UTwsstrncmp(mail, "Mail", 10), 0) << "equal strings stop at their terminator";
    // The terminator takes part in the comparison: 0 against "x" makes the shorter string the
    // lesser one.
    EXPECT_LT(UTwsstrncmp(mail, "Mailx", 5), 0);
    // The second unit is 0x100 against 0xFF. Cutting the wide unit down to a byte would make it 0
    // and turn the order round.
    EXPECT_GT(UTwsstrncmp(high, "M\xff", 2), 0);
    // "a" is 0x61 and the byte is 0xE9. Read as a signed char, 0xE9 would be negative and the
    // result would be positive.
    EXPECT_LT(UTwsstrncmp(mail, "M\xe9", 2), 0) << "bytes compare unsigned";

    uint16_t wide[8];
    // The marker shows where the copy stops: three characters and the terminator take units 0 to
    // 3, and unit 4 must be untouched.
    std::fill(std::begin(wide), std::end(wide), 0xAAAA);
    UTwsstrcpy(wide, "ab\xe9");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide), 4), u"ab\u00e9"s + u'\0');
    EXPECT_EQ(wide[4], 0xAAAA);

    struct Row {
        std::u16string text;
        uint32_t value;
    };
    // Digits are read up to the first other character, so "12.0000" gives 12, and text without a
    // leading digit gives 0. 4294967295 is the largest value that fits and must come through
    // exactly.
    const Row rows[] = {
        {u"12.0000", 12}, {u"250", 250}, {u"", 0}, {u"x1", 0}, {u"007", 7}, {u"4294967295", 4294967295u},
        {u"99999999999", 0xFFFFFFFFu},  // saturates instead of wrapping
    };
    for (const Row& row : rows) {
        // A start value that no row expects, so a call that leaves the output unwritten for "" or
        // "x1" is caught.
        uint32_t value = 12345;
        UTXMLGetDecDWord(reinterpret_cast<const uint16_t*>(row.text.c_str()), &value, nullptr);
        EXPECT_EQ(value, row.value) << std::string(row.text.begin(), row.text.end());
    }
}

}  // namespace
