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

// A tar holding a PDF and a message with an attachment: one container for
// each of the two libraries.
struct Containers {
    Scratch scratch{"deferred"};
    std::string tar = scratch.path("a.tar"), mail = scratch.path("parts.eml");
    bool made() {
        scratch.write("a.pdf", kPdf);
        scratch.write("parts.eml", kMail);
        return std::system(("tar -cf " + quote(tar) + " -C " + quote(scratch.path("")) + " a.pdf").c_str()) == 0;
    }
    std::string inputs() const { return quote(tar) + " " + quote(mail); }
};

TEST(DeferredLibraries, LoadedByTheFirstWalkThatNeedsThem) {
    if (!have_tool("tar")) GTEST_SKIP() << "no tar to build the fixture";
    Containers c;
    ASSERT_TRUE(c.made());
    const std::string inputs = c.inputs();

    const CliRun plain = magpie("-j1 " + inputs, {}, "LD_DEBUG=libs ");
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.lines().size(), 2u) << plain.out;
    EXPECT_FALSE(started_library(plain, "libarchive.so.13"));
    EXPECT_FALSE(started_library(plain, "libgmime-3.0.so.0"));

    const CliRun walked = magpie("-z -j1 " + inputs, {}, "LD_DEBUG=libs ");
    ASSERT_EQ(walked.status, 0) << walked.out;
    EXPECT_NE(walked.out.find(c.tar + "//a.pdf: "), std::string::npos) << walked.out;
    EXPECT_NE(walked.out.find(c.mail + "//page.html: "), std::string::npos) << walked.out;
    EXPECT_TRUE(started_library(walked, "libarchive.so.13"));
    EXPECT_TRUE(started_library(walked, "libgmime-3.0.so.0"));
}

// A library missing from the system costs only the members it would have
// opened: every input is still identified, the container it would have
// opened is reported as not walked, the other one is walked, and nothing
// crashes.
TEST(DeferredLibraries, AMissingLibraryLeavesItsMembersUnread) {
    if (!have_tool("tar")) GTEST_SKIP() << "no tar to build the fixture";
    Containers c;
    ASSERT_TRUE(c.made());
    const std::string &tar = c.tar, &mail = c.mail;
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
    for (const Case& each : cases) {
        const CliRun r = magpie("-z -j1 " + c.inputs(), {},
                                preload(MAGPIE_REFUSE_LIBRARY) + "MAGPIE_REFUSED_LIBRARY=" + each.refused + " ");
        EXPECT_EQ(r.status, 0) << each.refused << ": " << r.err;
        EXPECT_EQ(r.lines(), each.lines) << each.refused;
    }
}

}  // namespace
}  // namespace magpie::test
