// The XML root capture: the default namespace near the start of a declared
// document, or "aid" for an aid instruction.
#include <gtest/gtest.h>

#include <string>

#include "engine/interpreter.h"
#include "support/xml_text.h"

using magpie::test::utf16;

namespace {

// What the buffer holds: the captured name, or kNothing for 0xFFFE in unit 0.
const std::string kNothing = "<nothing>";

struct Case {
    const char* what;
    std::string data;
    std::string captured;
};

const std::string kDecl = "<?xml version=\"1.0\"?>\n";

const Case kCases[] = {
    {"double quotes after a mark", "\xef\xbb\xbf" + kDecl + "<root xmlns=\"urn:a:b\">", "urn:a:b"},
    {"apostrophes", kDecl + "<root xmlns='urn:a:b'>", "urn:a:b"},
    {"prefixed declarations passed over", kDecl + "<w:doc xmlns:w=\"urn:w\" xmlns=\"urn:default\">", "urn:default"},
    {"no declaration", "<root xmlns=\"urn:a\">", kNothing},
    {"aid instruction first", kDecl + "<?aid style=\"50\"?>\n<root xmlns=\"urn:a\">", "aid"},
    {"aid glued to the declaration", "<?xml version=\"1.0\"?><?aid x?><root xmlns=\"urn:a\">", "urn:a"},
    {"value of 255 bytes", kDecl + "<r xmlns=\"" + std::string(255, 'u') + "\">", std::string(255, 'u')},
    {"value of 256 bytes", kDecl + "<r xmlns=\"" + std::string(256, 'u') + "\">", kNothing},
    {"empty value", kDecl + "<r xmlns=\"\">", ""},
    {"UTF-16", utf16(kDecl + "<r xmlns=\"urn:a\">", false, true), kNothing},
    {"space before '='", kDecl + "<r xmlns =\"urn:a\" xmlns=\"urn:b\">", "urn:b"},
    {"space after '='", kDecl + "<r xmlns= \"urn:a\">", kNothing},
    {"beyond 1024 bytes", kDecl + "<r a=\"" + std::string(1100, 'x') + "\" xmlns=\"urn:a\">", kNothing},
    {"unterminated value", kDecl + "<r xmlns=\"urn:a", kNothing},
};

std::string captured(const std::string& data) {
    magpie::test::CustomStream stream(data);
    magpie::detail::ProbeGuard probe(stream.handle());
    uint16_t root[256];
    root[0] = 0xFFFF;
    FICaptureRootName(probe.get(), root);
    if (root[0] == 0xFFFE) return kNothing;
    std::string s;
    for (int i = 0; i < 256 && root[i]; ++i) s += root[i] < 0x100 ? static_cast<char>(root[i]) : '?';
    return s;
}

TEST(XmlRootCapture, Table) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(captured(c.data), c.captured);
    }
}

}  // namespace
