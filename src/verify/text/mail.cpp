// Internet mail and news messages.
//
// The header lines are scored against the vocabulary of mail (from, to,
// subject, date, received, ...), MIME (mime-version, content-type, ...) and
// news (newsgroups, message-id). The kind of message follows from the
// scores and a few flags: a mailbox "From " separator on the first line, a
// number on the first line (mailbox exports), an HTML body (web archives),
// S/MIME content, a news group, an .eml or .nws extension. A multipart
// message whose own headers say too little is decided by the headers of its
// first body part, read by a recursive call after the boundary line.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "verify/text/probe_text.h"
#include "verify/text/span_scan.h"
#include "verify/text/verifiers.h"

namespace {

using magpie::detail::ascii_lower;
using magpie::detail::is_blank;

constexpr uint16_t kMessageNoMime = 1132;
constexpr uint16_t kMessageMime = 1187;
constexpr uint16_t kMimeMessage = 1192;
constexpr uint16_t kNews = 1193;
constexpr uint16_t kNewsNws = 1194;
constexpr uint16_t kSavedEml = 1195;
constexpr uint16_t kWebArchive = 1198;
constexpr uint16_t kNumericFirstLine = 1356;
constexpr uint16_t kSmime = 1370;
constexpr uint16_t kSmimeSigned = 1371;
constexpr uint16_t kMailbox = 1817;

// Without any score or hit the headers are given up after this many lines;
// the search for a body part's boundary stops here too.
constexpr int kLineLimit = 100;
constexpr int kBadLineLimit = 12;
// Once something scored, the headers run to the first empty line; real
// headers are far shorter than this, and a file of header-like lines
// without an empty one is not read to its end.
constexpr int kHeaderLineLimit = 4096;

// Continuation modes: what the lines after a content type may still add.
constexpr uint16_t kNoContinuation = 0;
constexpr uint16_t kAfterRelated = 1;  // multipart/related: type and boundary may follow
constexpr uint16_t kAfterMixed = 2;    // multipart/mixed or signed without its boundary

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

// The first byte settles most comparisons without a call.
bool begins(const char* line, const char* keyword) {
    return line[0] == keyword[0] && std::strncmp(line, keyword, std::strlen(keyword)) == 0;
}
bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }
bool extension_begins(const char* extension, const char* prefix) {
    return extension && std::strncmp(extension, prefix, std::strlen(prefix)) == 0;
}

// "From " separator of a mailbox: one address, or none but a time of day
// after a dash (From MAILER-DAEMON Fri Jul  8 12:08:34 2011).
bool is_mailbox_separator(const char* line) {
    int at_signs = 0;
    for (const char* p = line; *p; ++p) at_signs += *p == '@';
    if (at_signs == 1) return true;
    if (at_signs != 0) return false;
    const char* dash = std::strchr(line, '-');
    return dash && std::strchr(dash, ':');
}

// A separator that ends as mailbox writers date it: a time of day and a
// four-digit year (From alice@example.org Mon Jan  1 10:00:00 2024).
bool ends_in_time_and_year(const char* line) {
    const char* end = line + std::strlen(line);
    while (end > line && end[-1] == ' ') --end;
    auto digits_before = [&](const char*& p, int n) {
        for (int i = 0; i < n; ++i)
            if (p == line || *--p < '0' || *p > '9') return false;
        return true;
    };
    const char* p = end;
    if (!digits_before(p, 4) || p == line || *--p != ' ') return false;
    while (p > line && p[-1] == ' ') --p;
    // hh:mm, or hh:mm:ss
    if (!digits_before(p, 2) || p == line || *--p != ':' || !digits_before(p, 1)) return false;
    if (p > line && p[-1] >= '0' && p[-1] <= '9') --p;
    if (p > line && p[-1] == ':') {
        --p;
        if (!digits_before(p, 1)) return false;
        if (p > line && p[-1] >= '0' && p[-1] <= '9') --p;
    }
    return p > line && p[-1] == ' ';
}

bool is_number_line(const char* line) {
    const char* p = line;
    while (*p == ' ') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
    while (*p == ' ') ++p;
    return *p == 0;
}

class MailScan {
public:
    MailScan(FIPROBE* probe, const char* extension, uint16_t start_line, char* line, uint16_t mode)
        : probe_(probe), extension_(extension), line_(line), mode_(mode), start_line_(start_line),
          line_count_(start_line), lines_read_(start_line) {}

    uint16_t run() {
        if (!note_byte_order_mark()) return 0;
        if (!scan_headers()) return decide_otherwise(/*from_limit=*/true);
        const uint16_t effective_mode = searched_ ? continuation_ : kNoContinuation;
        if (mime_ >= 2 && effective_mode != kAfterRelated) return decide_mime();
        return decide_otherwise(false);
    }

private:
    bool note_byte_order_mark() {
        const int64_t here = FIProbeTell(probe_);
        if (FIProbeSeek(probe_, 0, 0) != 0) return false;
        const uint16_t b0 = FIProbeGetByte(probe_);
        const uint16_t b1 = FIProbeGetByte(probe_);
        const uint16_t b2 = FIProbeGetByte(probe_);
        bom_ = b0 == 0xEF && b1 == 0xBB && b2 == 0xBF;
        return FIProbeSeek(probe_, here, 0) == 0;
    }

    uint16_t read_line() {
        ++lines_read_;
        return FIReadLine(probe_, line_);
    }

    // Reads and prepares one line; answers its length as read.
    uint16_t read_prepared(bool* bad) {
        const uint16_t length = read_line();
        FIFoldHeaderLine(line_, length, bad);
        return length;
    }

    // The header loop; answers false when it gave up at the line limit
    // without any score.
    bool scan_headers() {
        for (;;) {
            if (line_count_ >= limit_ && mime_ == 0 && hits_ == 0) return false;

            uint16_t length = read_line();
            if (contains(line_, "X-Notes-Item:")) {
                // Notes item lines come in pairs: the item, then its name=.
                length = read_line();
                if (contains(line_, "name=")) {
                    limit_ += 2;
                    line_count_ += 1;
                    continue;
                }
            }
            bool bad = false;
            FIFoldHeaderLine(line_, length, &bad);
            if (bad) ++bad_lines_;
            if (length == 0) {
                if (boundary_ && line_count_ < kLineLimit) find_first_part();
                return true;
            }
            if (bad_lines_ > kBadLineLimit || lines_read_ - start_line_ >= kHeaderLineLimit) return true;

            if (line_count_ == 0) note_first_line();
            if (continuation_ != kNoContinuation) continuation_line();
            if (header_line()) ++line_count_;
        }
    }

    // Skips the body up to the first part's boundary line.
    void find_first_part() {
        searched_ = true;
        lines_before_search_ = lines_read_;
        const size_t size = std::strlen(boundary_.get());
        while (line_count_ < kLineLimit) {
            bool bad = false;
            read_prepared(&bad);
            ++line_count_;
            if (line_[0] == '-' && line_[1] == '-' && std::strncmp(line_ + 2, boundary_.get(), size) == 0 &&
                line_[2 + size] == 0) {
                boundary_.reset();
                part_found_ = true;
                if (multipart_signed_) mime_ += 2;
                return;
            }
        }
    }

    void note_first_line() {
        if (begins(line_, "from ")) {
            if (is_mailbox_separator(line_)) mailbox_ = true;
            dated_separator_ = ends_in_time_and_year(line_);
        } else {
            numeric_ = is_number_line(line_);
        }
    }

    void continuation_line() {
        if (!is_blank(static_cast<uint8_t>(line_[0]))) {
            continuation_ = kNoContinuation;
            return;
        }
        if (boundary_expected_) {
            if (const char* value = std::strstr(line_, "boundary=")) take_boundary(value + 9);
        }
        if (continuation_ == kAfterRelated && (contains(line_, "text/html") || contains(line_, "multipart/alternative"))) {
            html_ = true;
            boundary_.reset();
            boundary_expected_ = false;
        }
    }

    void take_boundary(const char* value) {
        size_t size;
        if (*value == '"') {
            ++value;
            const char* close = std::strchr(value, '"');
            size = close ? static_cast<size_t>(close - value) : std::strlen(value);
        } else {
            size = std::strlen(value);
        }
        if (size == 0) return;
        boundary_.reset(static_cast<char*>(std::malloc(size + 1)));
        if (!boundary_) return;  // not tracked
        std::memcpy(boundary_.get(), value, size);
        boundary_.get()[size] = 0;
    }

    void content_type_rules() {
        if (contains(line_, "multipart/signed")) {
            smime_ = multipart_signed_ = true;
        } else if (contains(line_, "application/x-pkcs7-mime") || contains(line_, "application/pkcs7-mime")) {
            smime_ = true;
        }
        const bool html_type = contains(line_, "text/html");
        const bool html_or_alternative = html_type || contains(line_, "multipart/alternative");
        if (contains(line_, "multipart/related")) {
            continuation_ = kAfterRelated;
            if (html_or_alternative) {
                html_ = true;
            } else if (const char* value = std::strstr(line_, "boundary=")) {
                take_boundary(value + 9);
            } else {
                boundary_expected_ = true;
            }
        } else if (mime_ == 1 && (contains(line_, "multipart/mixed") || multipart_signed_)) {
            // Only a content type that comes before every other scored
            // header sends the decision to the first body part.
            boundary_expected_ = true;
            if (const char* value = std::strstr(line_, "boundary="))
                take_boundary(value + 9);
            else
                continuation_ = kAfterMixed;
        } else if (mode_ == kAfterRelated) {
            if (html_or_alternative) {
                mime_ = 2;
                html_ = true;
            }
        } else if (mode_ == kNoContinuation) {
            if (html_type) html_ = true;
        }
    }

    // Scores one header line; answers whether it counts as a line.
    bool header_line() {
        const char* l = line_;
        if (begins(l, "mime-version:") && !seen_mime_version_) {
            if (contains(l, "1.0")) {
                seen_mime_version_ = true;
                mime_ += 2;
            }
        } else if (begins(l, "content-type:") && !seen_content_type_) {
            seen_content_type_ = true;
            mime_ += 1;
            content_type_rules();
        } else if (begins(l, "content-description:") && !seen_description_) {
            seen_description_ = true;
            mime_ += 1;
        } else if (begins(l, "content-transfer-encoding:") && !seen_encoding_) {
            seen_encoding_ = true;
            mime_ += 1;
        } else if (begins(l, "newsgroups:") && !seen_newsgroups_) {
            mime_ += 1;
            // In a mailbox the row stays open: each newsgroups line scores.
            if (!mailbox_) seen_newsgroups_ = news_ = true;
        } else if (begins(l, "message-id:") && !seen_message_id_) {
            seen_message_id_ = true;
            hits_ += 1;
            mime_ += 1;
        } else if (begins(l, "article-i.d.:") && !seen_message_id_) {
            seen_message_id_ = true;
            mime_ += 1;
        } else if (begins(l, "content-disposition:") && !seen_disposition_) {
            seen_disposition_ = true;
            if (contains(l, "attachment")) hits_ += 1;
        } else if (begins(l, "from:") && !seen_from_) {
            if (std::strlen(l + 5) >= 2) {
                seen_from_ = true;
                hits_ += 1;
                if (contains(l, "saved by")) saved_by_ = true;
            }
        } else if (begins(l, "to:") && !seen_to_) {
            if (std::strlen(l + 3) >= 2) {
                seen_to_ = true;
                hits_ += 1;
            }
        } else if (begins(l, "subject:") && !seen_subject_) {
            seen_subject_ = true;
            hits_ += 1;
        } else if (begins(l, "x-")) {
            if (std::strchr(l, ':')) ++x_headers_;
            // Lines some gateways add by the dozen do not count against the
            // line limit.
            if ((contains(l, "-timeoutprotection") || contains(l, "-erado")) && line_count_ != 0) return false;
        } else if (begins(l, "date:") && !seen_date_) {
            seen_date_ = true;
            hits_ += 1;
        } else if (begins(l, "sent:") || begins(l, "envelope-to:") || begins(l, "delivery-date:") ||
                   begins(l, "received:") || begins(l, "return-path:")) {
            hits_ += 1;
        } else if (first_unrecognised_hits_ < 0) {
            first_unrecognised_hits_ = hits_;
        }
        return true;
    }

    // Enough MIME evidence: which kind of MIME message.
    uint16_t decide_mime() const {
        if (numeric_) return kNumericFirstLine;
        if (mailbox_) return kMailbox;
        if (html_ && ((!seen_from_ && !seen_subject_) || saved_by_)) return kWebArchive;
        if (smime_) return multipart_signed_ ? kSmimeSigned : kSmime;
        if (news_) return extension_begins(extension_, "NWS") ? kNewsNws : kNews;
        if (hits_ < 2) return (extension_begins(extension_, "EML") || hits_ == 1) ? kMessageMime : kWebArchive;
        if (extension_begins(extension_, "EML")) return kSavedEml;
        return bom_ ? 0 : kMimeMessage;
    }

    uint16_t decide_otherwise(bool from_limit) {
        const int hits_before_unrecognised = first_unrecognised_hits_ >= 0 ? first_unrecognised_hits_ : hits_;
        if (!from_limit && hits_before_unrecognised >= 2) return mailbox_ ? kMailbox : kMessageNoMime;
        const uint16_t effective_mode = searched_ ? continuation_ : kNoContinuation;
        if (hits_ < 2) {
            if (mime_ != 0 && x_headers_ >= 6 && effective_mode != kAfterRelated)
                return extension_begins(extension_, "EML") ? kSavedEml : kMessageMime;
            // A dated mailbox separator is evidence enough beside a single
            // header: the smallest mailboxes hold one short message.
            if (!part_found_) return dated_separator_ && hits_ == 1 ? kMailbox : 0;
            const int start = x_headers_ != 0 ? lines_before_search_ : line_count_;
            return FIVerifyMail(probe_, extension_, static_cast<uint16_t>(start), line_, effective_mode);
        }
        if (news_) return extension_begins(extension_, "NWS") ? kNewsNws : kNews;
        if (mailbox_) return kMailbox;
        if (numeric_) return kNumericFirstLine;
        if (mime_ != 0 && !bom_) return kMessageMime;
        return 0;
    }

    FIPROBE* probe_;
    const char* extension_;
    char* line_;
    uint16_t mode_;
    int start_line_;

    int line_count_;
    int lines_read_;
    int lines_before_search_ = 0;
    int limit_ = kLineLimit;
    int bad_lines_ = 0;
    int mime_ = 0;
    int hits_ = 0;
    int first_unrecognised_hits_ = -1;
    int x_headers_ = 0;

    bool seen_mime_version_ = false;
    bool seen_content_type_ = false;
    bool seen_description_ = false;
    bool seen_encoding_ = false;
    bool seen_newsgroups_ = false;
    bool seen_message_id_ = false;
    bool seen_disposition_ = false;
    bool seen_from_ = false;
    bool seen_to_ = false;
    bool seen_subject_ = false;
    bool seen_date_ = false;

    bool mailbox_ = false;
    bool dated_separator_ = false;  // the separator ends in a time and a year
    bool numeric_ = false;
    bool bom_ = false;
    bool html_ = false;
    bool smime_ = false;
    bool multipart_signed_ = false;
    bool saved_by_ = false;
    bool news_ = false;

    uint16_t continuation_ = kNoContinuation;
    bool boundary_expected_ = false;
    HeapString boundary_;
    bool searched_ = false;
    bool part_found_ = false;
};

}  // namespace

uint16_t FIFoldHeaderLine(char* line, uint16_t length, bool* bad) {
    if (bad) *bad = false;
    // Up to the first comment or byte that is not 7-bit text, folding only
    // lowers the case, in place.
    const auto plain =
        static_cast<uint16_t>(magpie::detail::span::lower_to_fold_stop(reinterpret_cast<uint8_t*>(line), length));
    uint16_t out = plain;
    bool in_comment = false;
    for (uint16_t i = plain; i < length; ++i) {
        const auto c = static_cast<uint8_t>(line[i]);
        if (c == 0 || c > 127) {
            if (bad) *bad = true;
            // The rest of the line stays as it was.
            std::memmove(line + out, line + i, length - i);
            out = static_cast<uint16_t>(out + (length - i));
            break;
        }
        if (in_comment) {
            in_comment = c != ')';
            continue;
        }
        if (c == '(') {
            in_comment = true;
            continue;
        }
        line[out++] = static_cast<char>(ascii_lower(c));
    }
    line[out] = 0;
    return out;
}

uint16_t FIVerifyMail(FIPROBE* probe, const char* extension, uint16_t start_line, char* line, uint16_t mode) {
    if (!probe || !line) return 0;
    MailScan scan(probe, extension, start_line, line, mode);
    return scan.run();
}
