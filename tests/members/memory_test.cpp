// The member walk within its memory cap: a mail of tens of megabytes, with
// an attached message that holds a large archive, is walked in memory far
// smaller than itself, and answers as it does when everything fits.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "members/member_fixtures.h"
#include "support/zip_writer.h"

namespace magpie::test {
namespace {

using namespace std::string_literals;

// Incompressible bytes, the same on every run.
std::string noise(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed | 1;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A message with a 6 MiB picture and an attached message that carries a
// 20 MiB ZIP archive (a stored member of noise and a text file): about 36
// MB of mail.
void write_large_mail(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
           "--OUT\r\nContent-Type: text/plain\r\n\r\nSee the attachments.\r\n"
           "--OUT\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"shot.gif\"\r\n\r\n";
    out << base64("GIF89a\x01\x00\x01\x00\x80\x00\x00"s + noise(6 << 20, 1), 76);
    out << "--OUT\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: b@example.org\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n"
           "--IN\r\nContent-Type: text/plain\r\n\r\nThe bundle.\r\n"
           "--IN\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"bundle.zip\"\r\n\r\n";
    out << base64(ZipWriter()
                      .add("note.txt", "plain words on a line\n", ZipWriter::kStored)
                      .add("big.bin", noise(20 << 20, 2), ZipWriter::kStored)
                      .bytes(),
                  76);
    out << "--IN--\r\n--OUT--\r\n";
}

// One line per member: where it sits and what it was found to be.
std::string answers(const Walked& w) {
    std::string out;
    for (const Member& m : w.members)
        out += chain(m.record) + " | " + m.record.name + " | " + std::to_string(m.id.id) + " | " +
               std::to_string(m.record.size) + " | " + std::string(member_status_name(m.record.status)) + "\n";
    return out;
}

uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(line.find(':') + 1));
    return 0;
}

struct Measured {
    bool ok = false;
    uint64_t peak_kib = 0;  // resident memory the walk added at its highest
    std::string answers;
};

// Walks path in a child process and measures what the walk adds to its
// resident memory at the highest. The child first hands the test program's
// freed heap back (or the walk would reuse pages already counted and hide
// its peak), then resets the high-water mark.
Measured walk_in_child(const std::string& path, const MemberOptions& options) {
    Measured m;
    int fds[2];
    if (::pipe(fds) != 0) return m;
    const pid_t child = ::fork();
    if (child < 0) return m;
    if (child == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t before = status_kib("VmRSS:");
        const std::string lines = answers(walk_path(path, options));
        const uint64_t peak = status_kib("VmHWM:");
        const std::string report = std::to_string(peak > before ? peak - before : 0) + "\n" + lines;
        for (size_t at = 0; at < report.size();) {
            const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const size_t line_end = report.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line_end == std::string::npos) return m;
    m.ok = true;
    m.peak_kib = std::stoull(report.substr(0, line_end));
    m.answers = report.substr(line_end + 1);
    return m;
}

TEST(MemberMemory, LargeMailIsWalkedWithinTheMemoryCap) {
    Scratch s("memory");
    const std::string mail = s.path("large.eml");
    write_large_mail(mail);
    const uint64_t input_kib = std::filesystem::file_size(mail) / 1024;

    // Everything in memory: the answers to match.
    const Walked whole = walk_path(mail);
    const Member* zip = whole.find("bundle.zip");
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->record.parents, (std::vector<std::string>{mail, "forwarded.eml"}));
    ASSERT_NE(whole.find("big.bin"), nullptr);
    ASSERT_NE(whole.find("note.txt"), nullptr);
    EXPECT_EQ(whole.find("shot.gif")->id.id, 1503);  // GIF

    // Spilled past a small cap: the same answers, and a few caps' worth of
    // memory (the member being read, GMime's and the identification's
    // buffers), never the mail or its attached message (28 MB when written
    // out again).
    MemberOptions capped;
    capped.memory_cap = 2 << 20;
    const Measured m = walk_in_child(mail, capped);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.answers, answers(whole));
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory back in quarantine
    EXPECT_LT(m.peak_kib * 1024, 8 * capped.memory_cap) << "peak " << m.peak_kib << " KiB, mail " << input_kib << " KiB";
    EXPECT_LT(m.peak_kib, input_kib / 2);
#endif
}

// An attached message is written out again as it is walked: past the cap
// it needs a temporary file like any member, and its bytes count against
// the byte budget.
TEST(MemberMemory, AttachedMessagesMeetTheBudgetsAsOtherMembersDo) {
    std::ostringstream mail;
    mail << "From: a@example.org\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
            "--OUT\r\nContent-Type: message/rfc822\r\n\r\n"
            "From: b@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
            "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"dot.gif\"\r\n\r\n";
    mail << base64("GIF89a\x01\x00\x01\x00\x80\x00\x00"s + noise(96 << 10, 3), 76);
    mail << "--OUT--\r\n";
    const std::string bytes = mail.str();
    const Walked whole = walk_bytes(bytes, "outer.eml");
    const Member* inner = whole.find("inner.eml");
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(whole.find("dot.gif"), nullptr);
    const uint64_t inner_size = inner->record.size;
    ASSERT_GT(inner_size, 96u << 10);

    struct Case {
        const char* name;
        MemberOptions options;
        MemberStatus status;
        uint64_t size;         // the attached message's reported size
        bool walked;           // its attachment listed
        bool rest;             // a rest record ends the walk
    };
    const Case cases[] = {
        {"spilled", {.memory_cap = 16 << 10}, MemberStatus::kOk, inner_size, true, false},
        {"no temporary file", {.memory_cap = 16 << 10, .max_temp_files = 0}, MemberStatus::kTempFileLimit, inner_size,
         false, false},
        {"byte budget", {.max_bytes = 50 << 10, .memory_cap = 16 << 10}, MemberStatus::kByteLimit, 50 << 10, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemberOptions& o = c.options;
        const Walked w = walk_bytes(bytes, "outer.eml", o);
        const Member* m = w.find("inner.eml");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->record.status, c.status);
        EXPECT_EQ(m->record.size, c.size);
        EXPECT_EQ(m->id.id, inner->id.id) << m->id.name();
        EXPECT_EQ(w.find("dot.gif") != nullptr, c.walked);
        EXPECT_EQ(!w.members.empty() && w.members.back().record.rest, c.rest);
    }
}

}  // namespace
}  // namespace magpie::test
