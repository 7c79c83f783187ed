// Storages of single applications: messages, project plans, publications,
// drawings and designer documents. Each is named by its class identifier
// (messages and drawings also by the generic classifier) and decided by a
// few bytes of one or two children.
#include <cstdint>

#include "verify/storage/children.h"
#include "verify/storage/verifiers.h"

namespace {

using magpie::detail::Child;

// --- messages ----------------------------------------------------------------
//
// A message keeps its class ("IPM.Note", "IPM.Appointment",
// "REPORT.IPM.Note.NDR", ...) in the property stream of tag 0x001A, as 8-bit
// text (type 0x001E) or UTF-16 (type 0x001F). A few characters at fixed
// places tell the kinds apart.

constexpr uint32_t kClassBytes = 62;

class MessageClass {
public:
    MessageClass(const uint8_t* bytes, uint32_t count, bool wide) : bytes_(bytes), count_(count), wide_(wide) {}
    // Character i, or 0 when it was not read (0 matches no test below).
    char at(uint32_t i) const {
        const uint32_t byte = wide_ ? 2 * i : i;
        return byte < count_ ? static_cast<char>(bytes_[byte]) : 0;
    }

private:
    const uint8_t* bytes_;
    uint32_t count_;
    bool wide_;
};

// The message-class table: x is 0 for candidate 1143, 1 for 1311; 0 means
// "the candidate itself".
uint16_t classify_message(const MessageClass& m, uint16_t x) {
    const char c5 = m.at(5);
    switch (m.at(4)) {
        case 'A': return c5 == 'p' ? 1345 + x : 1347 + x;  // appointments; other IPM.A… items
        case 'C': return 1349 + x;                           // contacts
        case 'D': return 1361 + x;                           // distribution lists
        case 'N':
            if (m.at(9) == 'S') return m.at(15) == 'M' ? 1363 + x : 1365 + x;  // signed, secure notes
            if (m.at(9) == 'N') return 1357 + x;
            return 0;
        case 'O': return c5 == 'L' ? 1345 + x : 0;
        case 'P': return 1359 + x;                           // posts
        case 'R': return m.at(16) == 'N' ? 1357 + x : 0;     // REPORT.IPM.Note.NDR and kin
        case 'S':
            if (c5 == 'k') return 1143;
            return c5 == 'c' ? 1345 + x : 1351 + x;          // schedules; sticky notes
        case 'T': return 1353 + x;                           // tasks
        default: return 0;
    }
}

// --- project plans -------------------------------------------------------------

constexpr uint32_t kCompObjVersionAt = 51;

// --- publications --------------------------------------------------------------

constexpr uint8_t kContentsMark0 = 0xE8;
constexpr uint8_t kContentsMark1 = 0xAC;

// --- drawings ------------------------------------------------------------------

// "VisioDocument" starts with a 24-byte text banner, then the file version.
constexpr uint16_t kVisioBanner = 24;

struct DrawingVersion {
    uint32_t version;
    uint16_t type_id;
};

constexpr DrawingVersion kDrawingVersions[] = {
    {0x00030003, 1607}, {0x00040000, 1586}, {0x00050000, 1595}, {0x00060000, 1597}, {0x000B0000, 1631},
};

// --- designer documents ------------------------------------------------------------

constexpr uint32_t kDesignerVersionAt = 13;
constexpr uint16_t kDesigner = 1579;
constexpr uint16_t kDesignerLater = 1608;

}  // namespace

uint16_t FIVerifyMessageStorage(FIPROBE* probe, uint16_t candidate) {
    // A probe whose window begins with a real byte read the input as a plain
    // byte stream: not a storage.
    if (probe->window && probe->window[0] != 0) return 0;
    HIOFILE h = probe->handle;
    if (!h->open || !h->write) return 0;

    Child stream;
    bool wide = false;
    if (!stream.open(h, IOOPEN_CHILD_STREAM, "__substg1.0_001A001E")) {
        if (!stream.open(h, IOOPEN_CHILD_STREAM, "__substg1.0_001A001F")) return 0;
        wide = true;
    }
    uint8_t bytes[kClassBytes] = {};
    uint32_t count = 0;
    HIOFILE s = stream.handle();
    if (s->seek(s, 0, 0) != 0 || s->read(s, bytes, kClassBytes, &count) != 0 || count > kClassBytes) count = 0;
    stream.close();

    const uint16_t answer = classify_message(MessageClass(bytes, count, wide), candidate == 1311 ? 1 : 0);
    return answer ? answer : candidate;
}

uint16_t FIVerifyProjectStorage(FIPROBE* probe) {
    // Each generation keeps its data under a storage named by a number
    // padded with three spaces.
    if (Child(probe, IOOPEN_CHILD_STORAGE, "   19")) return 1224;
    if (Child(probe, IOOPEN_CHILD_STORAGE, "   112")) return 1226;
    if (!Child(probe, IOOPEN_CHILD_STORAGE, "   114")) return 0;
    Child comp(probe, IOOPEN_CHILD_STREAM, "\x01" "CompObj");
    if (!comp) return 0;
    // The version digit of the application's program identifier.
    FIPROBE* p = comp.probe();
    const uint16_t digit = p && magpie::detail::seek_to(p, kCompObjVersionAt) ? FIProbeGetByte(p) : kProbeEnd;
    switch (digit) {
        case '4': return 1228;
        case '5': return 1233;
        case '6': return 1245;
        default: return 1999;  // unidentified, and final
    }
}

uint16_t FIVerifyPublication(FIPROBE* probe) {
    Child contents(probe, IOOPEN_CHILD_STREAM, "Contents");
    FIPROBE* p = contents.probe();
    if (!p) return 0;
    uint16_t b[8];
    for (uint16_t& byte : b) {
        byte = FIProbeGetByte(p);
        if (byte == kProbeEnd) byte = 0xFF;
    }
    if (b[0] != kContentsMark0 || b[1] != kContentsMark1 || b[3] != 0x00) return 0;
    if (b[2] == 0x22) return 2201;
    if (b[2] == 0x2C) return b[6] == 0x0A ? 2278 : 2202;
    return 0;
}

uint16_t FIVerifyDrawingStorage(FIPROBE* probe) {
    if (!magpie::detail::is_storage(probe)) return 0;
    Child doc(probe, IOOPEN_CHILD_STREAM, "VisioDocument");
    FIPROBE* p = doc.probe();
    if (!p) return 0;
    uint32_t version = 0;
    if (FIProbeSkip(kVisioBanner, p) != 0 || FIProbeGetDWordLE(p, &version) != 0) version = 0;
    for (const DrawingVersion& v : kDrawingVersions)
        if (v.version == version) return v.type_id;
    return 0;
}

uint16_t FIVerifyDesigner(FIPROBE* probe) {
    if (!magpie::detail::is_storage(probe)) return kDesigner;
    Child doc(probe, IOOPEN_CHILD_STREAM, "DesignerDoc");
    FIPROBE* p = doc.probe();
    if (!p) return kDesigner;
    const int32_t version = magpie::detail::word_le_at(p, kDesignerVersionAt);
    return version < 0 || version == 5 ? kDesigner : kDesignerLater;
}
