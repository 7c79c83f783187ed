// How far before a break in a document (an error, a bad byte, a DTD where
// none may be) the XML parser's text reader stops reporting tags. The
// scanner reports a tag only once it has read the document without fault a
// horizon past it (src/host/xml_scanner.cpp), which must stay well above the
// largest loss printed here; run it again when libxml2 changes.
//
//   xml_break_loss [DOCUMENTS [SEED]]
//
// Documents of random shape (small and large tags, long texts, comments,
// CDATA sections, instructions, references), each broken once after its
// tags and read by the parser alone in the reader's stream modes (whole
// reads, 7 bytes and 1 byte a read, element sequences, every text read).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hardening/walkers.h"

int main(int argc, char** argv) {
    const int documents = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 20261225u);
    // Breaks, some of which the parser can only tell once it has read far
    // past them (a tag or a value left open over long text).
    const std::string open_run(3000, 'y'), blank_run(3000, ' ');
    const std::string breaks[] = {"</a'", "&bogus;", "<\xC3\xA9/>", "\x01", "<!DOCTYPE x>", "</zz>", "<q:x/>",
                                  "]]>", "<a b='1' b='2'/>", "<", "&#0;", "<a x='<'/>", "\xFF", "<!-- -- -->",
                                  "</a'" + open_run, "<a x='" + open_run, "<a" + blank_run, "<!--" + open_run};
    const unsigned modes[] = {0, 1, 2, 4, 8, 10, 12};
    size_t worst = 0;
    std::vector<size_t> worst_by_break(std::size(breaks));
    for (int d = 0; d < documents; ++d) {
        std::string doc = random() % 2 ? "<?xml version=\"1.0\"?><r xmlns:p='urn:a'>" : "<r>";
        std::vector<size_t> ends;  // where each tag after the root's ends
        const size_t size = 100 + random() % (d % 4 == 0 ? 40000 : 6000);
        const unsigned shape = random() % 4;
        while (doc.size() < size) {
            const unsigned kind = shape == 0 ? random() % 6 : shape == 1 ? random() % 2 : shape == 2 ? 2 + random() % 4 : random() % 8;
            switch (kind) {
                case 0:
                    doc += "<a x='" + std::string(random() % 60, 'v') + "'>";
                    ends.push_back(doc.size());
                    doc += std::string(random() % 40, 't') + "</a>";
                    ends.push_back(doc.size());
                    break;
                case 1: doc += "<b/>", ends.push_back(doc.size()); break;
                case 2: doc += std::string(random() % 700, 'w'); break;
                case 3: doc += "<!-- " + std::string(random() % 100, 'c') + " -->"; break;
                case 4:
                    doc += "<p:c y='1'>";
                    ends.push_back(doc.size());
                    doc += "<![CDATA[" + std::string(random() % 200, 'd') + "]]></p:c>";
                    ends.push_back(doc.size());
                    break;
                case 5: doc += "\n  "; break;
                case 6:
                    doc += "<e>";
                    ends.push_back(doc.size());
                    doc += "&amp;&#65;</e>";
                    ends.push_back(doc.size());
                    break;
                default: doc += "<?pi " + std::string(random() % 50, 'q') + "?>"; break;
            }
        }
        const size_t break_at = doc.size();
        const size_t which = random() % std::size(breaks);
        doc += breaks[which];
        doc += "<z/>" + std::string(random() % 3000, 'y') + "</r>";
        for (unsigned mode : modes) {
            const std::string trace = magpie::hardening::xml_trace(doc, mode, false);
            size_t tags = 0;
            for (size_t at = 0; (at = trace.find("tag 0 ", at)) != std::string::npos; ++at) ++tags;
            const size_t reported = tags > 0 ? tags - 1 : 0;  // the root's opening tag is the first
            if (reported >= ends.size()) continue;
            const size_t lost = break_at - ends[reported];
            worst = std::max(worst, lost);
            worst_by_break[which] = std::max(worst_by_break[which], lost);
        }
    }
    std::printf("%d documents, %zu modes: tags lost at most %zu bytes before the break\n", documents, std::size(modes),
                worst);
    for (size_t i = 0; i < std::size(breaks); ++i) {
        std::string shown;
        for (const char c : breaks[i].substr(0, 16)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            shown += c >= 0x20 && c < 0x7F ? std::string(1, c) : std::string(hex);
        }
        std::printf("  %-20s %5zu\n", shown.c_str(), worst_by_break[i]);
    }
    return 0;
}
