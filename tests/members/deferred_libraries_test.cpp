// The archive and mail libraries are loaded by the first member walk that
// needs them, never at start: a scan without -z runs without them, and -z
// over a tar and a mail message loads each and lists their members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "members/member_fixtures.h"
#include "support/cli_run.h"

namespace magpie::test {
namespace {

const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
const std::string kMail =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\n\r\nThe body text.\r\n"
    "--XX\r\nContent-Type: text/html\r\nContent-Disposition: attachment; filename=\"page.html\"\r\n\r\n"
    "<!DOCTYPE html>\r\n<html><head><title>x</title></head><body>x</body></html>\r\n--XX--\r\n";

TEST(DeferredLibraries, LoadedByTheFirstWalkThatNeedsThem) {
    if (!have_tool("tar")) GTEST_SKIP() << "no tar to build the fixture";
    Scratch s("deferred");
    s.write("a.pdf", kPdf);
    s.write("parts.eml", kMail);
    ASSERT_EQ(std::system(("tar -cf " + quote(s.path("a.tar")) + " -C " + quote(s.path("")) + " a.pdf").c_str()), 0);
    const std::string inputs = quote(s.path("a.tar")) + " " + quote(s.path("parts.eml"));

    const CliRun plain = magpie("-j1 " + inputs, {}, "LD_DEBUG=libs ");
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.lines().size(), 2u) << plain.out;
    EXPECT_FALSE(started_library(plain, "libarchive.so.13"));
    EXPECT_FALSE(started_library(plain, "libgmime-3.0.so.0"));

    const CliRun walked = magpie("-z -j1 " + inputs, {}, "LD_DEBUG=libs ");
    ASSERT_EQ(walked.status, 0) << walked.out;
    EXPECT_NE(walked.out.find(s.path("a.tar") + "//a.pdf: "), std::string::npos) << walked.out;
    EXPECT_NE(walked.out.find(s.path("parts.eml") + "//page.html: "), std::string::npos) << walked.out;
    EXPECT_TRUE(started_library(walked, "libarchive.so.13"));
    EXPECT_TRUE(started_library(walked, "libgmime-3.0.so.0"));
}

// A library missing from the system costs only the members it would have
// opened: every input is still identified, the container it would have
// opened is reported as not walked, the other one is walked, and nothing
// crashes.
TEST(DeferredLibraries, AMissingLibraryLeavesItsMembersUnread) {
    if (!have_tool("tar")) GTEST_SKIP() << "no tar to build the fixture";
    Scratch s("missing");
    s.write("a.pdf", kPdf);
    s.write("parts.eml", kMail);
    ASSERT_EQ(std::system(("tar -cf " + quote(s.path("a.tar")) + " -C " + quote(s.path("")) + " a.pdf").c_str()), 0);
    const std::string tar = s.path("a.tar"), mail = s.path("parts.eml");
    struct Case {
        const char* refused;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"libgmime", {tar + ": tar archive", tar + "//a.pdf: Adobe PDF document",
                      mail + ": Mail message saved with an .eml extension", mail + "//: not walked further [unreadable]"}},
        {"libarchive", {tar + ": tar archive", tar + "//: not walked further [unreadable]",
                        mail + ": Mail message saved with an .eml extension", mail + "//page.html: HTML document"}},
    };
    for (const Case& c : cases) {
        const CliRun r = magpie("-z -j1 " + quote(tar) + " " + quote(mail), {},
                                "LD_PRELOAD=" + quote(MAGPIE_REFUSE_LIBRARY) + " MAGPIE_REFUSED_LIBRARY=" + c.refused + " ");
        EXPECT_EQ(r.status, 0) << c.refused << ": " << r.err;
        EXPECT_EQ(r.lines(), c.lines) << c.refused;
    }
}

}  // namespace
}  // namespace magpie::test
