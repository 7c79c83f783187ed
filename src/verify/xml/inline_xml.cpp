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

constexpr uint16_t kMessageLog = 1342;
constexpr uint32_t kSession = 101;
constexpr uint32_t kMessage = 102;
constexpr int kMaxOpeningTags = 10;

}  // namespace

uint16_t FIVerifyXMLOrMarkup(FIPROBE* probe, const char* extension) {
    // Both always run, the XML sniffer first.
    uint16_t xml = FISniffXMLProlog(probe);
    const uint16_t markup = FISniffHTML(probe);

    const bool html = std::find(std::begin(kHtmlAnswers), std::end(kHtmlAnswers), markup) != std::end(kHtmlAnswers);
    if (html && extension && std::strncmp(extension, "PDF", 3) == 0)
        return FIVerifyPDF(probe);
    // A messenger history page is XHTML: its XML answer would hide it.
    if (markup == kMessengerHistory) xml = 0;
    // A DOCTYPE html says HTML; which HTML the markup sniffer tells.
    if (xml == kHtmlDoctype) return markup;
    return xml ? xml : markup;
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
