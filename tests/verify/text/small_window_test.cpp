// Text verifiers read lines, give bytes back and look ahead; with a probe
// window of one kilobyte those steps fall across a window refill (the line
// end at byte 1023, the next byte at 1024), and the answers must not change.
#include <gtest/gtest.h>

#include <string>

#include "verify/text/inline_text.h"
#include "magpie/host.h"
#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using magpie::test::identify;
using magpie::test::lines;
using magpie::test::on_probe;

using magpie::test::WindowKilobytes;

namespace {

constexpr size_t kWindowEnd = 1023;  // last byte of a one-kilobyte window

// Appends a line of prefix and fill whose line end starts at byte pos.
void line_ending_at(std::string& s, size_t pos, const std::string& prefix, const std::string& eol) {
    s += prefix;
    s.append(pos - s.size(), 'x');
    s += eol;
}

TEST(SmallWindow, TextFallbackPairsCrLfAcrossARefill) {
    WindowKilobytes window(1);
    // Behind a byte-order mark consistent line ends give 8-bit text; a CR
    // and an LF counted apart would make them inconsistent (the mark's UTF-8).
    std::string text = "\xef\xbb\xbf";
    while (text.size() < kWindowEnd - 60) text += "A line of the sample text, ended by CR LF.\r\n";
    line_ending_at(text, kWindowEnd, "The line whose CR ends the window ", "\r\n");
    text += "and a last line\r\n";
    ASSERT_EQ(text[kWindowEnd], '\r');
    EXPECT_EQ(on_probe(text, [](FIPROBE* p) { return FIClassifyText(p, nullptr); }), 4005);
}

TEST(SmallWindow, LinesGiveBackTheByteAfterALoneCr) {
    WindowKilobytes window(1);

    // Five uuencoded lines after leading blanks; the fifth line's CR ends
    // the window and the sixth line's length character opens the next.
    std::string uu(kWindowEnd - 5 * 62 + 1, ' ');
    for (int i = 0; i < 8; ++i) uu += magpie::test::uu_line(magpie::test::payload(45, i)) + "\r";
    ASSERT_EQ(uu[kWindowEnd], '\r');
    EXPECT_EQ(on_probe(uu, FIDetectEncodedText), 4051);

    std::string mail;
    for (int i = 0; i < 20; ++i) mail += "Received: from relay" + std::to_string(i) + ".example.com\r";
    line_ending_at(mail, kWindowEnd, "Received: from ", "\r");
    mail += lines({"MIME-Version: 1.0", "From: a@example.com", "To: b@example.com", "", "body"}, "\r");
    EXPECT_EQ(on_probe(mail, [](FIPROBE* p) { return FIVerifyMailMessage(p, ""); }), 1192);
    EXPECT_EQ(identify(mail), 1192);

    // Fifteen lines of DIF whose last CR ends the window; "VECTORS" opens
    // the next one.
    std::string dif = "TABLE\r0,1\r";
    for (int i = 0; i < 12; ++i) dif += "\"" + std::string(76, 'c') + "\"\r";
    line_ending_at(dif, kWindowEnd, "\"", "\r");
    dif += lines({"VECTORS", "0,1", "TUPLES", "0,1", "DATA"}, "\r");
    EXPECT_EQ(on_probe(dif, FIVerifyDIF), 1472);
}

}  // namespace
