// The in-line verifiers of office-suite main streams, through the driver:
// the class identifier's record hands over, and when the verifier declines
// a later record of the same class answers.
#include <gtest/gtest.h>

#include <string>

#include "verify/storage/inline_storage.h"
#include "verify/storage/storage_fixtures.h"

using namespace std::string_literals;
using magpie::test::CfbWriter;

namespace {

// Checks how the main stream of a storage changes the answer its class identifier would give. The
// storage helper builds a file from a class and at most one named stream, and identify runs it
// through the driver, so both the verifier and the record that answers after it are exercised. The
// two headers here are the byte sequences the verifiers look for, and rows alter or shorten them.
// A last test runs the verifiers directly on bytes that are no storage.
const std::string kSuiteHeader = "\x00\x00\x02\x00\x07\x10\xc9\x00"s;
const std::string kNativeHeader = "\x01\x00\x0e\x00QPW9"s;

// Without a stream name the file gets an unrelated "Other" child, so the storage has content but
// lacks the stream the verifier looks for.
std::string storage(const char* id, const char* stream = nullptr, const std::string& data = "") {
    CfbWriter w;
    w.root_class(magpie::test::class_id(id));
    if (stream) w.stream(stream, data);
    else w.stream("Other", "x");
    return w.bytes();
}

TEST(InlineStorage, MainStreamsRefineTheirClass) {
    const char* const native = "{0002B400-0000-0000-C000-000000000046}";
    const struct {
        const char* what;
        std::string file;
        uint16_t expected;
    } cases[] = {
        {"native header", storage(native, "NativeContent_MAIN", kNativeHeader + "rest"), 1445},
        {"other native bytes", storage(native, "NativeContent_MAIN", "\x01\x00\x0e\x00QPW8"s), 1433},
        {"native header cut", storage(native, "NativeContent_MAIN", kNativeHeader.substr(0, 7)), 1433},
        {"no native stream", storage(native), 1433},
        {"1447 without its stream", storage("{AC515490-FD1A-11D4-B6F6-0090271BEFB3}"), 1447},
        {"1447 with the suite header",
         storage("{AC515490-FD1A-11D4-B6F6-0090271BEFB3}", "PerfectOffice_MAIN", kSuiteHeader), 1433},
        {"1450 without its stream", storage("{69E7CEAB-FECF-11C0-B34B-1362002C0C03}"), 1450},
        {"1450 with the suite header",
         storage("{69E7CEAB-FECF-11C0-B34B-1362002C0C03}", "PerfectOffice_MAIN", kSuiteHeader), 1433},
        {"1450 with another header",
         storage("{69E7CEAB-FECF-11C0-B34B-1362002C0C03}", "PerfectOffice_MAIN", "\xff" "WPC\x10\x00\x00\x00"s), 1450},
        {"1450 by its second class", storage("{EB626F5C-12A9-4F24-A0FC-01B5C2534C35}"), 1450},
        {"1453 with the suite header",
         storage("{9D582C41-8AE8-4999-A696-5F36EDC94029}", "PerfectOffice_MAIN", kSuiteHeader), 1433},
        {"1453 with a short stream",
         storage("{9D582C41-8AE8-4999-A696-5F36EDC94029}", "PerfectOffice_MAIN", kSuiteHeader.substr(0, 6)), 1453},
    };
    // The two verifiers pull in opposite directions: the native header lifts the answer from 1433
    // to 1445, while the suite header turns 1447, 1450 or 1453 into 1433. Six bytes of the suite
    // header are too few here, so 1453 stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(magpie::test::identify(c.file), c.expected);
    }
}

TEST(InlineStorage, PlainStreamsAreNoMatch) {
    const std::string plain = kSuiteHeader + kNativeHeader;
    EXPECT_EQ(magpie::test::run_verifier_on(plain, FIVerifyNativeContentMain), 0);
    // The lambda supplies the ID, since run_verifier_on passes the probe alone. On a plain stream
    // the answer is 0, not the 1450 that was handed in.
    EXPECT_EQ(magpie::test::run_verifier_on(plain, [](FIPROBE* p) { return FIVerifyPerfectOfficeMain(p, 1450); }), 0);
}

}  // namespace
