// The XML reader's tree-less scanner: which documents it reads itself, and
// that a pass answers the same with it as with the full parser alone, on
// the corpus's documents and package parts, on every construct the scanner
// takes or leaves, and on damaged and cut documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hardening/walkers.h"
#include "host/file_stream.h"
#include "host/stream.h"
#include "host/xml_scanner.h"
#include "host/zip_view.h"
#include "magpie/host.h"
#include "support/binary_builders.h"

using namespace std::string_literals;
using magpie::detail::XmlScanner;
using magpie::hardening::xml_trace;

namespace {

namespace fs = std::filesystem;

struct Source {
    std::string bytes;
    size_t at = 0;
    static int read(void* context, char* out, uint32_t wanted) {
        auto* s = static_cast<Source*>(context);
        const size_t n = std::min<size_t>(wanted, s->bytes.size() - s->at);
        s->bytes.copy(out, n, s->at);
        s->at += n;
        return static_cast<int>(n);
    }
};

// Whether the scanner reads the whole document itself (to its clean end),
// reading the text of every opening tag when asked.
bool scanner_takes(const std::string& document, bool sequence = false, bool texts = true) {
    Source source{document};
    XmlScanner scanner;
    scanner.begin(Source::read, &source, sequence, 4u << 20);
    for (int n = 0; n < 100000; ++n) {
        const XmlScanner::Step step = scanner.next();
        if (step == XmlScanner::Step::kEnd) return true;
        if (step == XmlScanner::Step::kGiveUp) return false;
        std::u16string text;
        if (texts && step == XmlScanner::Step::kOpen && !scanner.text(text, 256)) return false;
    }
    return false;
}

// Every mode of the comparison: element sequence or not, the three kinds of
// stream (whole reads, 7 bytes a read, one byte a read, failing after half),
// text of every tag or of some, attributes before or after the text.
void expect_same_answers(const std::string& document, const std::string& label) {
    for (unsigned mode : {0u, 1u, 8u, 9u, 24u, 2u | 8u, 4u | 16u, 6u, 7u | 8u}) {
        const std::string scanned = xml_trace(document, mode, true);
        const std::string parsed = xml_trace(document, mode, false);
        if (scanned != parsed) {
            ADD_FAILURE() << label << " (mode " << mode << "):\nscanner:\n" << scanned << "\nparser:\n" << parsed;
            return;
        }
    }
}

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// The parts of a package, as an Office application writes them.
const std::string kContentTypes =
    kDeclaration +
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"s;
const std::string kApp =
    kDeclaration +
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
    "<Template>Normal.dotm</Template><TotalTime>1</TotalTime><Application>Microsoft Office Word</Application>"
    "<DocSecurity>0</DocSecurity><Company>Caf\xC3\xA9 &amp; Co</Company><AppVersion>16.0000</AppVersion>"
    "</Properties>"s;

TEST(XmlScanner, TakesTheCommonShapesAndLeavesTheRest) {
    // Rows: a document, whether the scanner reads it itself.
    const std::vector<std::pair<std::string, bool>> rows = {
        {kContentTypes, true},
        {kApp, true},
        {"\xEF\xBB\xBF<a/>"s, true},
        {"<?xml version='1.0'?><!-- c --><?pi data?><a x='1' y=\"&lt;&#65;&#x42;\">t<![CDATA[<x>]]></a>\n"s, true},
        {"<p:a xmlns:p='urn:a' p:x='1' x='2'><b xml:lang='en'/></p:a>"s, true},
        {"<a xmlns='http://example.org/a b'/>"s, false},  // a URI the parser will not read
        {"<!DOCTYPE a><a/>"s, false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"s, false},
        {"<a>&nbsp;</a>"s, false},
        {"<a>\xC3</a>"s, false},
        {"<a x='1' x='2'/>"s, false},
        {"<p:a xmlns:p='urn:a' xmlns:q='urn:a' p:x='1' q:x='2'/>"s, false},
        {"<q:a/>"s, false},
        {"<a></b>"s, false},
        {"<a/><b/>"s, false},
        {"<a/>text"s, false},
        {"<a>]]></a>"s, false},
        {"<a><!-- a -- b --></a>"s, false},
        {"<\xC3\xA9/>"s, false},
        {"<a>"s, false},
        {std::string(300, '<') , false},
    };
    for (const auto& [document, taken] : rows) EXPECT_EQ(scanner_takes(document), taken) << document;
    // An element sequence: its end closes the unreported root.
    EXPECT_TRUE(scanner_takes("<m t='a'/>text<m t='b'>x</m>\n", true));
    EXPECT_FALSE(scanner_takes("<m t='a'>", true));
    // A tag is not reported before the stream is read well past it.
    std::string big = "<r>" + std::string(200000, ' ') + "</r>";
    EXPECT_TRUE(scanner_takes(big));
}

// One scanner serves a thread's documents one after another and remembers
// the namespace URIs it found bindable: a URI refused stays refused however
// many good ones came before, one that differs from a remembered one in a
// byte is judged on its own, and a refused prefix is refused whatever its URI.
TEST(XmlScanner, RemembersOnlyTheNamespaceUrisItTook) {
    XmlScanner scanner;
    const auto takes = [&scanner](const std::string& document) {
        Source source{document};
        scanner.begin(Source::read, &source, false, 4u << 20);
        for (int n = 0; n < 1000; ++n) {
            const XmlScanner::Step step = scanner.next();
            if (step == XmlScanner::Step::kEnd) return true;
            if (step == XmlScanner::Step::kGiveUp) return false;
        }
        return false;
    };
    const std::string good = "http://example.org/a/b";
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 12; ++i) {
            // More URIs than are remembered, so that earlier ones give way.
            const std::string uri = good + std::to_string(i % 10);
            EXPECT_TRUE(takes("<a xmlns='" + uri + "'><p:b xmlns:p='" + uri + "'/></a>")) << uri;
        }
        const std::vector<std::pair<std::string, bool>> rows = {
            {"<a xmlns='" + good + "0'/>", true},
            {"<a xmlns='http://example.org/a b0'/>", false},  // one byte off a remembered URI
            {"<a xmlns='http://example.org/a/b&#48;'/>", false},
            {"<a xmlns='http://example.org/a/b\x01'/>", false},
            {"<a xmlns='http://www.w3.org/XML/1998/namespace'/>", false},
            {"<a xmlns:xml='" + good + "0'/>", false},
            {"<a xmlns:xmlns='" + good + "0'/>", false},
            {"<a xmlns:p=''/>", false},
            {"<a xmlns=''/>", true},
        };
        for (const auto& [document, taken] : rows) EXPECT_EQ(takes(document), taken) << document;
    }
}

TEST(XmlScanner, DecodesAttributesAndTextAsTheParserDoes) {
    Source source{"<a v=' x&#9;y\r\nz\tw&amp;&#x10000;\xC3\xA9 '>one\r\ntwo\rthree<!--c--><?p?>&gt;<![CDATA[\r\n]]></a>"};
    XmlScanner scanner;
    scanner.begin(Source::read, &source, false, 1u << 20);
    ASSERT_EQ(scanner.next(), XmlScanner::Step::kOpen);
    std::u16string value;
    ASSERT_TRUE(scanner.attribute("v", value));
    EXPECT_EQ(value, u" x\ty z w&\U00010000\u00E9 ");
    std::u16string text;
    ASSERT_TRUE(scanner.text(text, 256));
    EXPECT_EQ(text, u"one\ntwo\nthree>\r\n");  // line ends are kept as they are in a CDATA section
    EXPECT_EQ(scanner.next(), XmlScanner::Step::kClose);
    EXPECT_EQ(scanner.next(), XmlScanner::Step::kEnd);
}

// Constructs of every kind, each placed alone, between tags and after text.
TEST(XmlScanner, AnswersAsTheParserOnEveryConstruct) {
    const std::vector<std::string> pieces = {
        "", " ", "\r\n", "\r", "a\rb", "<![CDATA[\r]]>", "<![CDATA[x\r\ny]]>", "<b x='a\rb'/>", "text", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xEF\xBF\xBE", "\x01",
        "&amp;", "&lt;&gt;&apos;&quot;", "&#65;", "&#x1F600;", "&#0;", "&#xD800;", "&bogus;", "&#;", "&amp", "&",
        "]]>", "]]", "]", "<![CDATA[x]]>", "<![CDATA[", "<!-- c -->", "<!---->", "<!-- a--b -->", "<!--->",
        "<?pi?>", "<?pi x?>", "<?xml x?>", "<?XmL?>", "<?p:i?>", "<!DOCTYPE a>", "<!ELEMENT a ANY>",
        "<b/>", "<b></b>", "<b>", "</b>", "<b x='1'/>", "<b x='1' x='2'/>", "<b x='1'y='2'/>", "<b x=1/>",
        "<b x='<'/>", "<b x='&#10;\n\t\r'/>", "<b xmlns='urn:b'/>", "<b xmlns=''/>", "<p:b xmlns:p='urn:b'/>",
        "<p:b/>", "<b xmlns:p=''/>", "<b xmlns:xml='urn:b'/>", "<b xmlns:p='urn:a' p:x='1' x='2'/>",
        "<b xmlns:p='urn:a' xmlns:q='urn:a' p:x='1' q:x='2'/>", "<b xmlns:p='urn:a' xmlns:p='urn:b'/>",
        "<b xml:lang='en'/>", "<xml:b/>", "<b:c:d/>", "<b:/>", "<:b/>", "<1b/>", "<b-c.d_e/>", "<b\xC3\xA9/>",
        "<b xmlns='http://www.w3.org/2000/xmlns/'/>", "<b xmlns='%zz'/>", "<b xmlns='a b'/>",
        "<b xmlns='http://h:x/'/>", "<b xmlns='1abc:def'/>", "<b  />", "<b\n/>", "< b/>", "<b/ >", "</b >",
    };
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"<r>", "</r>"},
        {"<?xml version=\"1.0\"?>\n<r xmlns='urn:a'><a>x</a>", "<c/></r>"},
        {"", ""},
        {"<m type='a'/>", "<m type='b'/>"},
    };
    for (const std::string& piece : pieces)
        for (const auto& [before, after] : frames) expect_same_answers(before + piece + after, before + piece + after);
    // The XML declaration and the start of the stream.
    for (const std::string& start :
         {"<?xml version=\"1.0\"?><r/>"s, "<?xml version=\"1.1\"?><r/>"s, "<?xml version='1.0' encoding='utf-8'?><r/>"s,
          "<?xml version=\"1.0\" encoding=\"UTF8\"?><r/>"s, "<?xml version=\"1.0\" standalone=\"maybe\"?><r/>"s,
          "<?xml version=\"1.0\"standalone=\"yes\"?><r/>"s, "<?xml  version = \"1.0\" ?><r/>"s, "<?xml?><r/>"s,
          " <?xml version=\"1.0\"?><r/>"s, "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>"s, "\xEF\xBB<r/>"s,
          "\xFF\xFE<\0r\0/\0>\0"s, "<r/><!-- end -->\n<?pi?> "s, "<r/>\x01"s, "text<r/>"s, ""s, " "s})
        expect_same_answers(start, start);
    // Closing tags that begin as the open element's name does.
    for (const std::string& doc :
         {"<ab></a>"s, "<a></ab>"s, "<a></a-b>"s, "<a></a.>"s, "<a></a:>"s, "<a></a:b>"s, "<a></a\xC3\xA9>"s,
          "<a></a \t\r\n>"s, "<a></a/>"s, "<a></a"s, "<a></"s, "<p:a xmlns:p='urn:a'></p:a>"s,
          "<p:a xmlns:p='urn:a'></p:b>"s, "<p:a xmlns:p='urn:a'></p:a:b>"s, "<p:a xmlns:p='urn:a'></p>"s,
          "<p:a xmlns:p='urn:a'></a>"s, "<r><p:a xmlns:p='urn:a'><a>t</a></p:a></r>"s})
        expect_same_answers(doc, doc);
    // The declarations passed over whole, and ones a byte away from them.
    for (const std::string& declaration :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"s,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"s, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"s,
          "<?xml version=\"1.0\"?>"s}) {
        for (const std::string& after : {"<r/>"s, "\r\n<r/>"s, ""s, "<r>"s}) {
            expect_same_answers(declaration + after, declaration + after);
            for (size_t at = 5; at < declaration.size(); ++at) {
                for (char replaced : {' ', '"', '?', 'x'}) {
                    std::string near = declaration;
                    near[at] = replaced;
                    expect_same_answers(near + after, near + after);
                }
                const std::string cut = declaration.substr(0, at);
                expect_same_answers(cut + after, cut + after);
            }
        }
    }
}

// Every byte value at the places where long runs of names, values, texts,
// comments and instructions are passed over many bytes at a time: first in
// a run, last and first of a block of sixteen, and in the plain tail.
TEST(XmlScanner, AnswersAsTheParserOnEveryByteInLongRuns) {
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"<r a='", "'/>"}, {"<r>", "</r>"}, {"<r><!--", "--></r>"}, {"<r><?pi ", "?></r>"}, {"<r", "/>"},
    };
    for (const auto& [before, after] : frames) {
        for (size_t at : {0u, 1u, 15u, 16u, 17u, 37u}) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string run(40, 'x');
                run[at] = static_cast<char>(byte);
                const std::string document = before + run + after;
                if (xml_trace(document, 0, true) != xml_trace(document, 0, false))
                    ADD_FAILURE() << "byte " << byte << " at " << at << " in " << before;
            }
            // What a value or a text decodes, at the same places.
            for (const std::string& piece : {"&amp;"s, "&#x10000;"s, "\r\n"s, "\t"s, "caf\xC3\xA9"s, "]]"s}) {
                std::string run(40, 'x');
                run.insert(at, piece);
                const std::string document = before + run + after;
                if (xml_trace(document, 0, true) != xml_trace(document, 0, false))
                    ADD_FAILURE() << "piece at " << at << " in " << document;
            }
        }
    }
}

// Documents cut anywhere and with bytes changed anywhere.
TEST(XmlScanner, AnswersAsTheParserOnDamagedDocuments) {
    const std::vector<std::string> documents = {
        kContentTypes, kApp,
        "<?xml version=\"1.0\"?><r xmlns:p='urn:b'><a x='1'>t&amp;<p:b y='&#65;'/><![CDATA[c]]></a><!--c--></r>",
        "<m type='a'>one</m><m type='b'/>\ntext<m>two</m>"};
    const std::string specials = "<>&;'\"=/!?-[]:x #\r\n\t\x80\xC3\xA9\xFF"s + '\0';
    std::mt19937 random(20261225);
    for (const std::string& document : documents) {
        for (size_t cut = 0; cut <= document.size(); ++cut) {
            const std::string part = document.substr(0, cut);
            const unsigned mode = static_cast<unsigned>(random() % 32);
            if (xml_trace(part, mode, true) != xml_trace(part, mode, false)) {
                ADD_FAILURE() << "cut at " << cut << " mode " << mode << ": " << part;
                break;
            }
        }
        for (int n = 0; n < 1000; ++n) {
            std::string changed = document;
            for (int k = 0, edits = 1 + static_cast<int>(random() % 3); k < edits; ++k) {
                const size_t at = random() % changed.size();
                const char c = specials[random() % specials.size()];
                switch (random() % 3) {
                    case 0: changed[at] = c; break;
                    case 1: changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default: changed.erase(at, 1 + random() % 4); break;
                }
                if (changed.empty()) changed = "<";
            }
            const unsigned mode = static_cast<unsigned>(random() % 32);
            if (xml_trace(changed, mode, true) != xml_trace(changed, mode, false)) {
                ADD_FAILURE() << "mode " << mode << ": " << changed;
                break;
            }
        }
    }
}

// Large documents broken anywhere (an error, a failed read, a cut) and read
// in every mode: the scanner reports no tag the parser would not, however
// far the break lies from it and whatever long text comes between.
TEST(XmlScanner, AnswersAsTheParserOnLargeDocumentsBrokenAnywhere) {
    const char* const breaks[] = {"</a'", "&bogus;", "<\xC3\xA9/>", "\x01", "<!DOCTYPE x>", "</zz>", "<q:x/>", "]]>"};
    std::mt19937 random(4242);
    for (int d = 0; d < 60; ++d) {
        std::string doc = "<?xml version=\"1.0\"?><r xmlns:p='urn:a'>";
        const size_t size = 200 + random() % (d % 2 ? 200000 : 20000);
        while (doc.size() < size) {
            switch (random() % 6) {
                case 0: doc += "<a x='" + std::to_string(random()) + "'>t</a>"; break;
                case 1: doc += std::string(random() % (d % 3 ? 300 : 70000), 'x'); break;
                case 2: doc += "<!-- " + std::string(random() % 500, 'c') + " -->"; break;
                case 3: doc += "<p:b y='1'/>"; break;
                case 4: doc += "<e>&amp;&#65;</e>"; break;
                default: doc += "<![CDATA[" + std::string(random() % 300, 'd') + "]]>"; break;
            }
        }
        doc += "</r>";
        if (d % 4 != 3) doc.insert(random() % doc.size(), breaks[random() % std::size(breaks)]);
        for (unsigned mode : {0u, 8u, 6u, 14u, 30u}) {
            if (xml_trace(doc, mode, true) != xml_trace(doc, mode, false)) {
                ADD_FAILURE() << "document " << d << " of " << doc.size() << " bytes, mode " << mode;
                break;
            }
        }
    }
}

// A namespace error lets the parser read on, so the tags before a later
// error are kept all the same, whichever reader the thread had kept.
TEST(XmlScanner, TagsBeforeAnErrorAreKeptPastANamespaceError) {
    const std::string doc = "<w xmlns='http://a b'><x/></w>\x01";
    for (int round = 0; round < 2; ++round) {
        const std::string trace = xml_trace(doc, 0, false);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 5) << trace;  // init, 3 tags, the error
    }
}

// A stream that fails ends the document where it fails: the tags read
// before are reported, however long the text the failure falls in.
TEST(XmlScanner, TagsBeforeAFailedReadAreReported) {
    const std::string doc = "<r><a x='1'>t</a><b/>" + std::string(100000, 'x') + "</r>";
    for (bool scanner : {true, false}) {
        const std::string trace = xml_trace(doc, 6, scanner);  // the read at half the document fails
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 6) << trace;  // init, 4 tags, the error
        EXPECT_NE(trace.find("tag -2"), std::string::npos) << trace;
    }
}

// Every XML document of the corpus and every XML part of its ZIP packages.
TEST(XmlScanner, AnswersAsTheParserOnTheCorpus) {
    const fs::path root = MAGPIE_CORPUS_DIR;
    if (!fs::exists(root)) GTEST_SKIP() << "no corpus at " << root;
    size_t documents = 0, taken = 0;
    auto compare = [&](const std::string& bytes, const std::string& label) {
        ++documents;
        if (scanner_takes(bytes, false, true)) ++taken;
        for (unsigned mode : {0u, 8u, 1u}) {
            if (xml_trace(bytes, mode, true) != xml_trace(bytes, mode, false)) {
                ADD_FAILURE() << label << " (mode " << mode << ")";
                return;
            }
        }
    };
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
        const auto bytes = magpie::test::read_file(entry.path().string());
        if (!bytes) continue;
        const size_t first = bytes->find_first_not_of(" \t\r\n\xEF\xBB\xBF");
        if (first != std::string::npos && (*bytes)[first] == '<') compare(bytes->substr(0, 1u << 20), entry.path());
        HIOFILE stream = nullptr;
        if (magpie::detail::open_memory_stream(bytes->data(), bytes->size(), nullptr, &stream) != 0) continue;
        magpie::detail::OwnedHandle owned(stream);
        HIOFILE view = nullptr;
        if (magpie::detail::open_zip_view(stream, &view) != 0) continue;
        magpie::detail::OwnedHandle owned_view(view);
        for (uint64_t i = 0, n = magpie::detail::zip_view_member_count(view); i < n && i < 64; ++i) {
            const std::string name = magpie::detail::zip_view_member_name(view, i);
            if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
            HIOFILE member = nullptr;
            if (magpie::detail::open_zip_view_member(view, i, &member) != 0) continue;
            magpie::detail::OwnedHandle owned_member(member);
            std::string part;
            char chunk[16384];
            uint32_t got = 0;
            while (part.size() < (1u << 20) && member->read(member, chunk, sizeof chunk, &got) == 0 && got > 0)
                part.append(chunk, got);
            compare(part, entry.path().string() + "//" + name);
        }
    }
    EXPECT_GT(documents, 200u);
    // Most real documents are the scanner's own.
    EXPECT_GT(taken * 10, documents * 8) << taken << " of " << documents;
}

}  // namespace
