// Mail and news messages: the kinds the header scores tell apart, the
// first body part deciding a multipart message, and the scan's limits.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "verify/text/inline_text.h"
#include "support/streams.h"
#include "support/text_builders.h"
#include "verify/text/verifiers.h"

using namespace std::string_literals;
using magpie::test::identify;
using magpie::test::lines;
using magpie::test::on_probe;

namespace {

// Builds the long runs that bring a message right up to a limit of the scan, or just past it.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Four ordinary headers without any MIME field, then the blank line that ends them and a body. On
// its own this is 1132; behind a valid mailbox separator it becomes 1817.
const std::string kPlainHeaders = lines({"From: Alice <alice@example.com>", "To: bob@example.com", "Subject: lunch",
                                         "Date: Mon, 1 Jan 2024 12:00:00 +0000", ""}) +
                                  "See you at noon.\n";

// Gives 1192 on its own. Other rows reuse it unchanged so that only the file name or an added
// first line can explain a different code.
const std::string kMimeHeaders = lines({"MIME-Version: 1.0", "From: alice@example.com", "To: bob@example.com",
                                        "Subject: report", "Content-Type: text/plain; charset=us-ascii", ""}) +
                                 "Attached.\n";

struct Case {
    const char* what;
    std::string data;
    // Only the extension matters to the verifier. nullptr and a name without a dot, such as
    // "inbox", both lead to an empty extension.
    const char* name;
    // The expected type code, where 0 means the data is not taken as mail.
    uint16_t expected;
};

// Several rows pin limits from both sides. 99 unscored lines are allowed and 100 give up, yet 60
// Notes pairs, 120 lines, are exempt. After 12 bad lines the MIME header still counts (1192),
// while a thirteenth ends the headers before it is reached (1132). Content-Type with six x-headers
// is enough for 1187, with five it is not. "Received: from relay" takes 21 bytes with its newline,
// so the scan gets past 4,000 of them, 84,000 bytes, but stops before the end of 5,000, 105,000
// bytes.
const Case kCases[] = {
    {"mailbox separator with one address", "From alice@example.com Mon Jan  1 12:00:00 2024\n" + kPlainHeaders,
     "inbox", 1817},
    {"mailbox separator of a daemon", "From MAILER-DAEMON Fri Jul  8 12:08:34 2011\n" + kPlainHeaders, nullptr, 1817},
    {"separator with two addresses is no mailbox", "From a@example.com b@example.com\n" + kPlainHeaders, nullptr, 0},
    {"minimal mailbox: dated separator and one header",
     lines({"From alice@example.com Mon Jan  1 12:00:00 2024", "Subject: hi", "", "body"}), nullptr, 1817},
    {"minimal mailbox with a time without seconds", lines({"From bob Tue Jan  2 9:05 2024", "To: carol", "", "x"}),
     nullptr, 1817},
    {"dated separator without any header", lines({"From alice@example.com Mon Jan  1 12:00:00 2024", "", "body"}),
     nullptr, 0},
    {"undated separator and one header", lines({"From alice@example.com", "Subject: hi", "", "body"}), nullptr, 0},
    {"separator ending in a year without a time", lines({"From here to 2024", "Subject: hi", "", "body"}), nullptr, 0},
    {"headers without MIME", kPlainHeaders, nullptr, 1132},
    {"header names in any case, comments removed",
     lines({"(relayed)DATE: today", "SUBJECT(as typed): lunch", "", "body"}), nullptr, 1132},
    {"MIME message", kMimeHeaders, nullptr, 1192},
    {"MIME message saved as .eml", kMimeHeaders, "message.eml", 1195},
    {"numeric first line", "1234\n" + kMimeHeaders, nullptr, 1356},
    {"news article", lines({"Newsgroups: comp.lang.c", "From: carol@example.org", "Subject: pointers",
                            "Message-ID: <1@example.org>", "Date: Tue, 2 Jan 2024 08:00:00 +0000", "", "text"}),
     nullptr, 1193},
    {"news article saved as .nws", lines({"Newsgroups: comp.lang.c", "From: carol@example.org", "Subject: pointers",
                                          "Message-ID: <1@example.org>", "Date: Tue, 2 Jan 2024", "", "text"}),
     "article.nws", 1194},
    {"web archive without sender", lines({"MIME-Version: 1.0",
                                          "Content-Type: multipart/related; type=\"text/html\"; boundary=\"b1\"", "",
                                          "--b1", "Content-Type: text/html", "", "<html></html>"}),
     nullptr, 1198},
    {"web archive saved by a browser",
     lines({"From: <Saved by Windows Internet Explorer 8>", "Subject: A page", "Date: Mon, 1 Jan 2024 12:00:00",
            "MIME-Version: 1.0", "Content-Type: multipart/related;", "\ttype=\"text/html\";",
            "\tboundary=\"----=_NextPart_000\"", "", "------=_NextPart_000", "Content-Type: text/html", ""}),
     nullptr, 1198},
    {"S/MIME enveloped", lines({"MIME-Version: 1.0", "Content-Type: application/pkcs7-mime; smime-type=enveloped-data",
                                "From: alice@example.com", "To: bob@example.com", "Subject: secret", "", "MIAGCSqG"}),
     nullptr, 1370},
    {"S/MIME signed", lines({"MIME-Version: 1.0",
                             "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"s\"",
                             "From: alice@example.com", "To: bob@example.com", "Subject: signed", "", "--s"}),
     nullptr, 1371},
    {"multipart/mixed decided by its first part",
     lines({"Content-Type: multipart/mixed; boundary=\"XYZ\"", "", "This is a multi-part message.", "--XYZ",
            "From: alice@example.com", "To: bob@example.com", "Subject: forwarded", "Date: today", "", "body",
            "--XYZ--"}),
     nullptr, 1132},
    {"multipart/mixed whose boundary never comes",
     lines({"Content-Type: multipart/mixed; boundary=\"XYZ\"", "", "no parts here", "--XY"}), nullptr, 0},
    {"multipart/related with the boundary on a continuation line, HTML first part",
     lines({"Content-Type: multipart/related;", " boundary=\"abc\"", "", "--abc",
            "Content-Type: text/html; charset=utf-8", "", "<html></html>"}),
     nullptr, 1198},
    {"MIME score alone with many x-headers",
     lines({"Content-Type: text/plain", "X-A: 1", "X-B: 2", "X-C: 3", "X-D: 4", "X-E: 5", "X-F: 6", "", "text"}),
     nullptr, 1187},
    {"the same saved as .eml",
     lines({"Content-Type: text/plain", "X-A: 1", "X-B: 2", "X-C: 3", "X-D: 4", "X-E: 5", "X-F: 6", "", "text"}),
     "saved.eml", 1195},
    {"five x-headers are not enough",
     lines({"Content-Type: text/plain", "X-A: 1", "X-B: 2", "X-C: 3", "X-D: 4", "X-E: 5", "", "text"}), nullptr, 0},
    {"MIME with one hit", lines({"MIME-Version: 1.0", "Subject: hello", "", "text"}), nullptr, 1187},
    {"Notes item pairs do not count against the limit",
     repeat("X-Notes-Item: $Body\nname=value\n", 60) + lines({"MIME-Version: 1.0", "Subject: hello", "", "text"}),
     nullptr, 1187},
    {"one hundred unscored lines give up",
     repeat("just some text\n", 100) + lines({"MIME-Version: 1.0", "Subject: hello", "", "text"}), nullptr, 0},
    {"ninety-nine unscored lines do not",
     repeat("just some text\n", 99) + lines({"MIME-Version: 1.0", "Subject: hello", "", "text"}), nullptr, 1187},
    {"twelve bad lines are tolerated",
     repeat("Received: from h\xe9llo\n", 12) + lines({"MIME-Version: 1.0", "", "text"}), nullptr, 1192},
    {"the thirteenth ends the headers",
     repeat("Received: from h\xe9llo\n", 13) + lines({"MIME-Version: 1.0", "", "text"}), nullptr, 1132},
    {"plain prose", "Dear Bob,\nthe meeting is at noon.\n\nAlice\n", nullptr, 0},
    {"headers that never end are not read to the end of the file",
     lines({"From: a@example.com", "To: b@example.com"}) + repeat("Received: from relay\n", 5000) +
         lines({"MIME-Version: 1.0", "", "text"}),
     nullptr, 1132},
    {"long headers within the limit", lines({"From: a@example.com", "To: b@example.com"}) +
                                          repeat("Received: from relay\n", 4000) + lines({"MIME-Version: 1.0", "", "text"}),
     nullptr, 1192},
};

// The plain tests below use the same suite name. They do not clash, because the instantiation
// prefix makes the parameterised suite "Messages/MailHeaders".
class MailHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(MailHeaders, Verifier) {
    const Case& c = GetParam();
    // The driver hands the verifier the upper-cased extension.
    std::string extension;
    // The null test must come first, since strrchr may not be given a null pointer. The loop keeps
    // at most four characters after the last dot, so "message.eml" gives "EML".
    if (c.name && std::strrchr(c.name, '.'))
        for (const char* p = std::strrchr(c.name, '.') + 1; *p && extension.size() < 4; ++p)
            extension += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // The verifier takes an extension besides the probe, so a lambda binds it. The string is a
    // local of the test and outlives the call that uses its c_str().
    EXPECT_EQ(on_probe(c.data, [&](FIPROBE* p) { return FIVerifyMailMessage(p, extension.c_str()); }), c.expected);
}

// Descriptions become test names, so two rows must not end up with the same name after case_name.
INSTANTIATE_TEST_SUITE_P(Messages, MailHeaders, ::testing::ValuesIn(kCases), [](const auto& info) {
    return magpie::test::case_name(info.param.what);
});

TEST(MailHeaders, ByteOrderMarkKeepsAMimeMessageOut) {
    // The same headers give 1192 without the three mark bytes, so the mark alone causes the
    // refusal. The s suffix turns the literal into a std::string that can be joined to the
    // headers.
    EXPECT_EQ(on_probe("\xef\xbb\xbf"s + kMimeHeaders, [](FIPROBE* p) { return FIVerifyMailMessage(p, ""); }), 0);
}

TEST(MailHeaders, FoldHeaderLine) {
    // Covers a closed comment before the colon and one that is still open when the line ends. The
    // array must be writable, because the line is folded in place.
    char line[64] = "Content-Type (main):  Text/HTML (x";
    // Starts as true so that the check for false below proves the function sets the flag itself.
    bool bad = true;
    const uint16_t n = FIFoldHeaderLine(line, static_cast<uint16_t>(std::strlen(line)), &bad);
    // Both comments are gone, the open one up to the end of the line, and letters are in lower
    // case. Blanks around the comments stay, which leaves one before the colon and one at the end.
    EXPECT_STREQ(line, "content-type :  text/html ");
    // The returned length is that of the shortened text: 34 characters went in and 26 come out.
    EXPECT_EQ(n, std::strlen(line));
    EXPECT_FALSE(bad);

    // The byte E9 is above 127, which marks the line as bad. The flag is false from the first
    // call, so it has to be set again here.
    char high[] = "Subject: Caf\xe9 (Au Lait)";
    FIFoldHeaderLine(high, static_cast<uint16_t>(std::strlen(high)), &bad);
    EXPECT_TRUE(bad);
    // Folding stops at the high byte: the text before it is in lower case, while the comment and
    // capitals behind it are untouched.
    EXPECT_STREQ(high, "subject: caf\xe9 (Au Lait)");
}

// Through the whole table walk: records before the mail record must leave
// these alone, and the mail record must come before the text fallback.
TEST(MailThroughDriver, Identifies) {
    EXPECT_EQ(identify("From alice@example.com Mon Jan  1 12:00:00 2024\n" + kPlainHeaders), 1817);
    EXPECT_EQ(identify(kPlainHeaders), 1132);
    EXPECT_EQ(identify(kMimeHeaders), 1192);
    // Here the file name goes to the driver, which has to work out the extension itself. The same
    // bytes without a name gave 1192 above.
    EXPECT_EQ(identify(kMimeHeaders, "note.eml"), 1195);
    // One article is identified twice below, with and without its .nws name, so the name alone
    // makes the difference between 1194 and 1193.
    const std::string news = lines({"Newsgroups: comp.lang.c", "From: carol@example.org", "Subject: pointers",
                                    "Message-ID: <1@example.org>", "Date: Tue, 2 Jan 2024", "", "text"});
    EXPECT_EQ(identify(news, "a.nws"), 1194);
    EXPECT_EQ(identify(news), 1193);
    // Not mail: the text fallback decides.
    EXPECT_EQ(identify("Dear Bob,\nthe meeting is at noon.\n"), 4022);
}

}  // namespace
