// In-line xml verifiers: XML and markup text told apart, and XML message
// logs.
#include "verify/xml/inline_xml.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/xml_pass.h"
#include "verify/text/markup.h"
#include "verify/text/verifiers.h"
#include "verify/xml/verifiers.h"

namespace {

using magpie::detail::XmlPass;

constexpr uint16_t kMessengerHistory = 1344;
constexpr uint16_t kHtmlDoctype = 1182;

// Markup answers that a file named .pdf may carry in front of a PDF header
// (HTML of every kind).
constexpr uint16_t kHtmlAnswers[] = {1101, 1109, 1110, 1111, 1112, 1113, 1114, 1115,
                                     1116, 1117, 1147, 1148, 1149, 1153, 1181};

// Blanks before the first '<' that the XML reader is given for a document
// without a declaration; a longer run is not taken for markup.
constexpr int kMaxLeadingBlanks = 4096;

constexpr uint16_t kMessageLog = 1342;
constexpr uint32_t kSession = 101;
constexpr uint32_t kMessage = 102;
constexpr int kMaxOpeningTags = 10;

bool is_html(uint16_t markup) {
    return std::find(std::begin(kHtmlAnswers), std::end(kHtmlAnswers), markup) != std::end(kHtmlAnswers);
}

bool named_pdf(const char* extension) { return extension && std::strncmp(extension, "PDF", 3) == 0; }

// The first byte after a UTF-8 mark and blanks is '<'.
bool opens_with_markup(FIPROBE* probe) {
    if (FIProbeSeek(probe, 0, 0) != 0) return false;
    uint16_t b = FIProbeGetByte(probe);
    if (b == 0xEF) {
        if (FIProbeGetByte(probe) != 0xBB || FIProbeGetByte(probe) != 0xBF) return false;
        b = FIProbeGetByte(probe);
    }
    for (int i = 0; i < kMaxLeadingBlanks && (b == 9 || b == 10 || b == 13 || b == 32); ++i) b = FIProbeGetByte(probe);
    return b == '<';
}

// Markup that both sniffers leave undecided: an HTML page behind a long
// comment or an HTML fragment, then a document without an XML declaration
// (a TEI text, a file list) that the XML reader reads as well-formed.
uint16_t undeclared_markup(FIPROBE* probe, const char* extension) {
    const uint16_t markup = magpie::detail::sniff_html_loosely(probe);
    if (markup) return is_html(markup) && named_pdf(extension) ? FIVerifyPDF(probe) : markup;
    if (!opens_with_markup(probe)) return 0;
    return FIScanXMLElements(probe);
}

}  // namespace

uint16_t FIVerifyXMLOrMarkup(FIPROBE* probe, const char* extension) {
    // Both always run, the XML sniffer first.
    uint16_t xml = FISniffXMLProlog(probe);
    const uint16_t markup = FISniffHTML(probe);

    if (is_html(markup) && named_pdf(extension)) return FIVerifyPDF(probe);
    // A messenger history page is XHTML: its XML answer would hide it.
    if (markup == kMessengerHistory) xml = 0;
    // A DOCTYPE html says HTML; which HTML the markup sniffer tells.
    if (xml == kHtmlDoctype) return markup;
    if (xml || markup) return xml ? xml : markup;
    return undeclared_markup(probe, extension);
}

uint16_t FIVerifyXMLMessageLog(FIPROBE* probe) {
    static constexpr UTXMLTAGMAP kLogTags[] = {{kMessage, "message"}, {kSession, "session"}};
    XmlPass pass(probe->handle);
    if (!pass) return 0;
    // Logs are a bare sequence of session and message elements.
    pass.set_option(1, 1);
    if (!pass.add_map("", 100, kLogTags)) return 0;

    UTXMLTAGINFO tag{};
    for (int opening = 0; opening < kMaxOpeningTags && pass.next(&tag) == 0;) {
        if ((tag.tagId == kSession || tag.tagId == kMessage) && pass.has_attribute("type")) return kMessageLog;
        if (!(tag.flags & UTXML_CLOSING_TAG)) ++opening;
    }
    return 0;
}
