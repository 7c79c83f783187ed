// Keys and certificates: OpenPGP binary packets and DER structures
// (X.509 certificates, PKCS #8 keys, PKCS #12 stores).
#include "verify/system/reading.h"
#include "verify/system/verifiers.h"

namespace magpie::detail::system {
namespace {

constexpr uint16_t kPgpPublicKey = 3070;
constexpr uint16_t kPgpSecretKey = 3071;
constexpr uint16_t kPgpSignature = 3072;
constexpr uint16_t kPgpPublicKeyring = 3079;
constexpr uint16_t kPgpSecretKeyring = 3093;

// How far a keyring is followed packet by packet to find its second key.
constexpr unsigned kMaxPackets = 512;

enum PacketTag : uint8_t { kSignature = 2, kSecretKey = 5, kPublicKey = 6, kUserId = 13, kPublicSubkey = 14 };

struct Packet {
    uint8_t tag = 0;
    size_t header = 0;  // bytes before the body
    uint64_t length = 0;
};

// A packet header, old or new format; indeterminate and partial lengths
// (which key and signature packets never use) fail.
bool read_packet(const uint8_t* b, size_t n, Packet* out) {
    if (n < 2 || !(b[0] & 0x80)) return false;
    if (b[0] & 0x40) {
        out->tag = b[0] & 0x3F;
        const uint8_t l = b[1];
        if (l < 192) {
            *out = {out->tag, 2, l};
        } else if (l < 224) {
            if (n < 3) return false;
            *out = {out->tag, 3, ((uint64_t{l} - 192) << 8) + b[2] + 192};
        } else if (l == 255) {
            if (n < 6) return false;
            *out = {out->tag, 6, be32(b + 2)};
        } else {
            return false;
        }
        return true;
    }
    out->tag = (b[0] >> 2) & 0x0F;
    switch (b[0] & 3) {
        case 0: *out = {out->tag, 2, b[1]}; return true;
        case 1: if (n < 3) return false; *out = {out->tag, 3, be16(b + 1)}; return true;
        case 2: if (n < 5) return false; *out = {out->tag, 5, be32(b + 1)}; return true;
        default: return false;
    }
}

// Public-key algorithms of RFC 4880 and its successor, and the hash
// algorithms a signature may name.
bool known_key_algorithm(uint8_t a) { return (a >= 1 && a <= 3) || (a >= 16 && a <= 22) || (a >= 25 && a <= 28); }
bool known_hash_algorithm(uint8_t h) { return (h >= 1 && h <= 3) || (h >= 8 && h <= 14); }

bool plausible_key_body(const uint8_t* body, size_t n) {
    if (n < 6) return false;
    switch (body[0]) {
        case 3: return n >= 8 && known_key_algorithm(body[7]);  // time, validity days, algorithm
        case 4: case 5: case 6: return known_key_algorithm(body[5]);  // time, algorithm
        default: return false;
    }
}

bool plausible_signature_body(const uint8_t* body, size_t n) {
    if (n < 4) return false;
    // Version 3: a hashed part of exactly five bytes; 4 and later: type,
    // key algorithm, hash algorithm.
    if (body[0] == 3) return n >= 17 && body[1] == 5 && known_key_algorithm(body[15]) && known_hash_algorithm(body[16]);
    if (body[0] >= 4 && body[0] <= 6) return known_key_algorithm(body[2]) && known_hash_algorithm(body[3]);
    return false;
}

// The packet after the first, when the file holds one, is one a key or a
// signature is followed by in a keyring or a signature file.
bool plausible_next(FIPROBE* p, uint64_t at, int64_t size) {
    if (static_cast<int64_t>(at) >= size) return true;
    uint8_t b[6];
    Packet next;
    if (!read_packet(b, read_at(p, static_cast<int64_t>(at), b, sizeof b), &next)) return false;
    switch (next.tag) {
        case kSignature: case kSecretKey: case kPublicKey: case kUserId: case kPublicSubkey:
        case 7: case 12: case 17:  // secret subkey, trust, user attribute
            return true;
        default:
            return false;
    }
}

// A keyring holds more than one key: after the first key's user IDs,
// subkeys and signatures comes another primary key packet of its kind.
bool holds_another_key(FIPROBE* p, uint64_t at, int64_t size, uint8_t tag) {
    for (unsigned i = 0; i < kMaxPackets && static_cast<int64_t>(at) < size; ++i) {
        uint8_t b[6];
        Packet next;
        if (!read_packet(b, read_at(p, static_cast<int64_t>(at), b, sizeof b), &next)) return false;
        if (next.tag == tag) return true;
        at += next.header + next.length;
    }
    return false;
}

}  // namespace
}  // namespace magpie::detail::system

using namespace magpie::detail::system;

uint16_t FIVerifyOpenPGPPacket(FIPROBE* p) {
    uint8_t b[32];
    const size_t got = read_at(p, 0, b, sizeof b);
    Packet first;
    if (!read_packet(b, got, &first)) return 0;
    const int64_t size = stream_size(p);
    const uint64_t end = first.header + first.length;
    if (first.length < 4 || static_cast<int64_t>(end) > size) return 0;
    const uint8_t* body = b + first.header;
    const size_t shown = got - first.header;
    const bool key = first.tag == kPublicKey || first.tag == kSecretKey;
    if (key ? !plausible_key_body(body, shown) : first.tag != kSignature || !plausible_signature_body(body, shown))
        return 0;
    if (!plausible_next(p, end, size)) return 0;
    if (!key) return kPgpSignature;
    const bool ring = holds_another_key(p, end, size, first.tag);
    if (first.tag == kPublicKey) return ring ? kPgpPublicKeyring : kPgpPublicKey;
    return ring ? kPgpSecretKeyring : kPgpSecretKey;
}

namespace {

constexpr uint16_t kX509Der = 3081;
constexpr uint16_t kPkcs8Der = 3083;
constexpr uint16_t kPkcs12Der = 3084;

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kOid = 0x06, kVersionTag = 0xA0;

// A DER tag and length at b; false unless the length is definite and its
// bytes are there (the indefinite form only where allowed).
struct Element {
    uint8_t tag;
    size_t header;
    uint64_t length;
    bool indefinite;
};

bool read_element(const uint8_t* b, size_t n, Element* e) {
    if (n < 2) return false;
    e->tag = b[0];
    e->indefinite = false;
    if (b[1] < 0x80) {
        *e = {b[0], 2, b[1], false};
        return true;
    }
    if (b[1] == 0x80) {
        *e = {b[0], 2, 0, true};
        return true;
    }
    const size_t bytes = b[1] & 0x7F;
    if (bytes > 4 || n < 2 + bytes) return false;
    uint64_t length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | b[2 + i];
    *e = {b[0], 2 + bytes, length, false};
    return true;
}

}  // namespace

uint16_t FIVerifyDER(FIPROBE* p) {
    uint8_t b[32];
    const size_t got = read_at(p, 0, b, sizeof b);
    Element outer, first, inner;
    if (!read_element(b, got, &outer)) return 0;
    // A DER file is its one outer structure: the sequence spans the file.
    if (!outer.indefinite && static_cast<int64_t>(outer.header + outer.length) != stream_size(p)) return 0;
    const uint8_t* c = b + outer.header;
    const size_t left = got - outer.header;
    if (!read_element(c, left, &first) || first.header >= left) return 0;
    const uint8_t* d = c + first.header;
    const size_t rest = left - first.header;
    if (first.tag == kSequence) {
        if (!read_element(d, rest, &inner)) return 0;
        // tbsCertificate opens with its version ([0]) or, for version 1,
        // the serial number; EncryptedPrivateKeyInfo with an algorithm OID.
        if (inner.tag == kVersionTag || inner.tag == kInteger) return kX509Der;
        if (inner.tag == kOid) return kPkcs8Der;
        return 0;
    }
    // PrivateKeyInfo and PFX open with a one-byte version: 0 or 1 for a
    // PKCS #8 key, 3 for a PKCS #12 store, then a sequence.
    if (first.tag != kInteger || first.length != 1 || rest < 2 || d[1] != kSequence) return 0;
    if (d[0] == 0 || d[0] == 1) return kPkcs8Der;
    return d[0] == 3 ? kPkcs12Der : 0;
}
