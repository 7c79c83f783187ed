// The system family through the whole driver: small hand-made heads of
// every format of the second table, each answered with its type, and text
// that starts like them, which stays text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "catalogue/catalogue.h"
#include "support/streams.h"

using namespace std::string_literals;
using magpie::test::identify;

namespace {

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// data with bytes written over it at an offset, grown with NULs as needed.
std::string put(std::string data, size_t at, const std::string& bytes) {
    if (data.size() < at + bytes.size()) data.resize(at + bytes.size(), '\0');
    data.replace(at, bytes.size(), bytes);
    return data;
}

// A 64-bit little-endian ELF header of the given type; with pie_flag set to
// 0 or 1, one PT_DYNAMIC program header and a dynamic section holding
// DT_FLAGS_1 with or without DF_1_PIE.
std::string elf64(unsigned type, int pie_flag = -1) {
    std::string h = "\x7f" "ELF\x02\x01\x01"s + std::string(9, '\0');
    h = put(h, 16, le16(type) + le16(62) + le32(1));
    h = put(h, 52, le16(64) + le16(56) + le16(pie_flag < 0 ? 0 : 1));
    if (pie_flag < 0) return put(h, 64, std::string(64, '\0'));
    h = put(h, 32, le32(64) + le32(0));
    std::string ph = le32(2) + le32(6) + le32(120) + le32(0) + std::string(16, '\0') + le32(48) + le32(0);
    h = put(h, 64, ph + std::string(56 - ph.size(), '\0'));
    const std::string dynamic = le32(1) + le32(0) + le32(5) + le32(0) +  // DT_NEEDED
                                le32(0x6ffffffb) + le32(0) + le32(pie_flag ? 0x08000001 : 1) + le32(0) +
                                std::string(16, '\0');  // DT_NULL
    return put(h, 120, dynamic);
}

std::string elf32_be(unsigned type) {
    std::string h = "\x7f" "ELF\x01\x02\x01"s + std::string(9, '\0');
    return put(put(h, 16, be16(type) + be16(8) + be32(1)), 52, std::string(32, '\0'));
}

// Python bytecode: a magic number, CR LF, the rest of the header for its
// release and a marshalled code object's type byte.
std::string pyc(unsigned magic, size_t header, char code = '\xe3') {
    return le16(magic) + "\r\n"s + std::string(header - 4, '\0') + code + std::string(16, '\0');
}

std::string terminfo(unsigned magic) {
    return le16(magic) + le16(10) + le16(2) + le16(3) + le16(4) + le16(20) + "xterm|X11\0"s + std::string(40, '\1');
}

std::string gettext_le() {
    return "\xde\x12\x04\x95"s + le32(0) + le32(1) + le32(28) + le32(36) + le32(0) + le32(44) + std::string(40, '\0');
}
std::string gettext_be() {
    return "\x95\x04\x12\xde"s + be32(0) + be32(1) + be32(28) + be32(36) + be32(0) + be32(44) + std::string(40, '\0');
}

// OpenPGP: a version 4 key packet (EdDSA) and a user ID behind it.
std::string pgp_key(const std::string& tag_and_length) {
    return tag_and_length + "\x04\x60\x00\x00\x00\x16"s + std::string(45, '\x01') + "\xcd\x05" "alice"s;
}

// DER: one outer sequence around the given content, spanning the file.
std::string der(const std::string& content) { return "\x30\x82"s + be16(content.size()) + content; }

// A boot sector: its first bytes, then whatever sits at 446 and the 55 AA
// mark.
std::string sector(const std::string& head, const std::string& at446 = {}) {
    std::string s = put(std::string(512, '\0'), 0, head);
    if (!at446.empty()) s = put(s, 446, at446);
    return put(s, 510, "\x55\xaa");
}

std::string fat_bpb(unsigned root_entries, unsigned sectors_per_fat) {
    return "\xeb\x3c\x90MSDOS5.0"s + le16(512) + "\x01"s + le16(1) + "\x02"s + le16(root_entries) + le16(2880) +
           "\xf0"s + le16(sectors_per_fat);
}

std::string partition(uint8_t type) { return "\x80\x00\x00\x00"s + static_cast<char>(type) + "\0\0\0"s + le32(2048) + le32(10000); }

std::string ext_superblock(uint32_t compat, uint32_t incompat) {
    std::string s(2048, '\0');
    s = put(s, 1024, le32(128) + le32(1024));
    s = put(s, 1080, "\x53\xef"s + le16(1));
    s = put(s, 1100, le32(1));
    return put(s, 1116, le32(compat) + le32(incompat) + le32(0));
}

std::string icon_with_png(unsigned images) {
    std::string s = "\0\0\1\0"s + le16(images);
    for (unsigned i = 0; i < images; ++i) s += "\x10\x10\0\0\1\0\x20\0"s + le32(100) + le32(6 + 16 * images + 100 * i);
    return s + "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(84, '\0');
}

struct Head {
    const char* what;
    std::string data;
    uint16_t expected;
    const char* name = nullptr;
};

const Head kHeads[] = {
    // sound files the first table leaves unclaimed
    {"ZIP without members", "PK\x05\x06"s + std::string(18, '\0'), 1802},
    {"split ZIP, last segment", "\x13\x37\xbe\xef compressed data"s + "PK\x05\x06\x02\x00\x00\x00"s + std::string(14, '\0'), 1802},
    {"icon with one PNG image", icon_with_png(1), 3161},
    {"icon with three images, PNG first", icon_with_png(3), 3161},
    {"big-endian WAVE", "RIFX\0\0\0\x24WAVEfmt "s + std::string(20, '\0'), 1700},
    {"RAR 1.x", "RE~^\x07\x00\x00\x00\x00"s, 3160},
    {"DOS COM, short jump", "\xeb\x10\x90\x00\x01\x02"s + std::string(40, '\x00') + "\xcd\x21"s, 3162, "prog.com"},
    {"DOS COM, near jump", "\xe9\x20\x00"s + std::string(29, '\x00') + "\xb4\x09\xcd\x21"s, 3162, "PROG.COM"},
    // executables and libraries
    {"ELF relocatable", elf64(1), 3002},
    {"ELF executable", elf64(2), 3006},
    {"ELF position-independent executable", elf64(3, 1), 3010},
    {"ELF shared object", elf64(3, 0), 3014},
    {"ELF shared object, no program headers", elf64(3), 3014},
    {"ELF core dump", elf64(4), 3018},
    {"ELF 32-bit MSB executable", elf32_be(2), 3005},
    {"Mach-O 64-bit", "\xcf\xfa\xed\xfe\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00"s, 3025},
    {"Mach-O 32-bit big-endian", "\xfe\xed\xfa\xce\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x06"s, 3024},
    {"ar archive", "!<arch>\n"s + "hello.o/        0           0     0     644     4         `\n" + "abcd", 3028},
    {"ar archive without members", "!<arch>\n"s, 3028},
    {"ar thin archive", "!<thin>\n"s + "/               0           0     0     0       4         `\n", 3029},
    {"WebAssembly", "\0asm\x01\0\0\0\x01\x04"s, 3030},
    {"Dalvik", "dex\n035\0"s + std::string(24, '\x11'), 3031},
    // bytecode and compiled data
    {"Python 2.7", pyc(62211, 8, 'c'), 3045},
    {"Python 3.6", pyc(3379, 12), 3052},
    {"Python 3.11", pyc(3495, 16), 3057},
    {"Python 3.12", pyc(3531, 16), 3058},
    {"LLVM bitcode", "BC\xc0\xde\x35\x14\0\0"s, 3062},
    {"LLVM bitcode wrapper", "\xde\xc0\x17\x0b\0\0\0\0\x14\0\0\0"s, 3063},
    {"terminfo", terminfo(0432), 3064},
    {"terminfo, extended numbers", terminfo(01036), 3065},
    {"gettext little-endian", gettext_le(), 3066},
    {"gettext big-endian", gettext_be(), 3067},
    {"GLib schemas", "GVariant\0\0\0\0\0\0\0\0\x18\0\0\0"s, 3068},
    {"ld.so.cache", "glibc-ld.so.cache1.1\x10\0\0\0"s, 3069},
    {"gconv cache", "\x24\x03\x01\x20\x0c\0\0\0"s, 3181},
    {"time-zone information", "TZif2"s + std::string(15, '\0') + "\0\0\0\x01"s, 3175},
    {"Free Pascal unit", "PPU207\x02\xc1\x08\0"s, 3176},
    {"X11 cursor", "Xcur\x10\0\0\0\0\0\x01\0"s, 3177},
    {"introspection typelib", "GOBJ\nMETADATA\r\n\x1a\x04\x00"s, 3178},
    {"compiled magic file", "\x1c\x04\x1e\xf1\x12\0\0\0"s, 3179},
    {"compiled AppleScript", "FasdUAS 1.101.10\x0e"s, 3180},
    {"Lua bytecode", "\x1bLuaT\x00\x19\x93\r\n"s, 3187},
    {"Java serialization", "\xac\xed\x00\x05sr\x00\x13java.util.ArrayList"s, 3185},
    {"Python pickle", "\x80\x04\x95\x0b\0\0\0\0\0\0\0]\x94."s, 3186},
    // keys and certificates
    {"OpenPGP public key, new format", pgp_key("\xc6\x33"s), 3070},
    {"OpenPGP public key, old format", pgp_key("\x99\x00\x33"s), 3070},
    {"OpenPGP secret key", pgp_key("\x95\x00\x33"s), 3071},
    {"OpenPGP public keyring", pgp_key("\xc6\x33"s) + "\xc2\x04\x04\x13\x16\x0a"s + pgp_key("\x99\x00\x33"s), 3079},
    {"OpenPGP secret keyring", pgp_key("\x95\x00\x33"s) + pgp_key("\x95\x00\x33"s), 3093},
    {"OpenPGP signature", "\x89\x00\x10\x04\x00\x16\x0a"s + std::string(12, '\x02'), 3072},
    {"GnuPG keybox", "\0\0\0\x20\x01\x01\0\x02KBXf"s + std::string(20, '\0'), 3073},
    {"armoured public key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n"s, 3076},
    {"armoured signature", "-----BEGIN PGP SIGNATURE-----\r\n\r\niHUE\r\n"s, 3078},
    {"armoured message", "-----BEGIN PGP MESSAGE-----\n\nhF4D\n"s, 3074},
    {"clear-signed message", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nhi\n"s, 3075},
    {"PEM certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"s, 3080},
    {"PEM PKCS #8 key", "-----BEGIN PRIVATE KEY-----\nMIGH\n"s, 3082},
    {"PEM encrypted PKCS #8 key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGH\n"s, 3082},
    {"PEM RSA key", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"s, 3086},
    {"PEM public key", "-----BEGIN PUBLIC KEY-----\nMFkw\n"s, 3087},
    {"PEM request", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"s, 3088},
    {"PEM CRL", "-----BEGIN X509 CRL-----\nMIIB\n"s, 3089},
    {"OpenSSH private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n"s, 3090},
    {"OpenSSH public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host\n"s, 3091},
    {"OpenSSH ECDSA public key", "ecdsa-sha2-nistp256 AAAAE2VjZHNh user@host\n"s, 3091},
    {"RFC 4716 public key", "---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\n"s, 3092},
    {"DER certificate", der("\x30\x82\x00\x08\xa0\x03\x02\x01\x02\x02\x01\x01"s), 3081},
    {"DER PKCS #8 key", der("\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x02\x04\x00"s), 3083},
    {"DER encrypted PKCS #8 key", der("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d\x04\x02\x00\x00"s), 3083},
    {"DER PKCS #12", der("\x02\x01\x03\x30\x05\x06\x03\x2a\x86\x48"s), 3084},
    // disk and file-system images
    {"qcow", "QFI\xfb\0\0\0\x01"s + std::string(40, '\0'), 3100},
    {"qcow2", "QFI\xfb\0\0\0\x03"s + std::string(100, '\0'), 3101},
    {"VMware sparse extent", "KDMV\x01\0\0\0\x03\0\0\0"s + std::string(40, '\0'), 3102},
    {"VMware descriptor", "# Disk DescriptorFile\nversion=1\n"s, 3103},
    {"VHD, dynamic", "conectix\0\0\0\x02\0\x01\0\0"s + std::string(500, '\0'), 3104},
    {"VHD, fixed", std::string(1024, '\x5a') + put(std::string(512, '\0'), 0, "conectix\0\0\0\x02\0\x01\0\0"s), 3104},
    {"VHDX", put("vhdxfile"s + std::string(100, '\0'), 65536, "head"), 3105},
    {"VirtualBox disk", put("<<< Oracle VM VirtualBox Disk Image >>>\n"s, 64, "\x7f\x10\xda\xbe\x01\x00\x01\x00"s), 3106},
    {"squashfs", put("hsqs"s, 28, "\x04\x00\x00\x00"s), 3107},
    {"squashfs big-endian", put("sqsh"s, 28, "\x00\x03\x00\x00"s), 3107},
    {"FAT12", sector(fat_bpb(224, 9)), 3111},
    {"FAT32", sector(fat_bpb(0, 0)), 3112},
    {"NTFS", sector("\xeb\x52\x90NTFS    "s), 3113},
    {"exFAT", sector("\xeb\x76\x90" "EXFAT   "s), 3114},
    {"MBR", sector("\xfa\x33\xc0\x8e\xd0"s, partition(0x83)), 3115},
    {"GPT", put(sector("\xfa\x33\xc0"s, partition(0xEE)), 512, "EFI PART\0\0\1\0"s), 3116},
    {"x86 Linux kernel", put(sector("\xea\x05\x00\xc0\x07"s), 512, "\xeb\x62HdrS\x0a\x02"s), 3188},
    {"ext2", ext_superblock(0, 0x2), 3108},
    {"ext3", ext_superblock(0x4, 0x2), 3109},
    {"ext4", ext_superblock(0x4, 0x2 | 0x40 | 0x200), 3110},
    // data-lake formats
    {"Parquet", "PAR1\x15\x04\x15\x10"s + std::string(20, '\0') + "PAR1"s, 3120},
    {"ORC", "ORC\x11\x00\x00"s + std::string(20, '\0') + "\x82\xf4\x03\x03ORC\x17"s, 3121},
    {"Avro", "Obj\x01\x04\x16" "avro.schema"s, 3122},
    {"Arrow", "ARROW1\0\0\xff\xff\xff\xff"s + std::string(20, '\0') + "ARROW1"s, 3123},
    {"Feather 1", "FEA1\0\0\0\0"s + std::string(20, '\0') + "FEA1"s, 3124},
    {"HDF5", "\x89HDF\r\n\x1a\n\0\0\0\0"s, 3125},
    {"HDF5 after a user block", put(std::string(512, '\0'), 512, "\x89HDF\r\n\x1a\n\0\0"s), 3125},
    {"HDF4", "\x0e\x03\x13\x01\0\x1e\0\x01"s, 3126},
    {"NumPy", "\x93NUMPY\x01\x00v\x00{'descr': '<f8'}"s, 3127},
    {"SQLite journal", "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7\0\0\0\0"s + std::string(20, '\0'), 3128},
    {"NetCDF", "CDF\x01\0\0\0\0\0\0\0\x0a"s, 3182},
    {"FITS", "SIMPLE  =                    T / file conforms to FITS standard"s + std::string(2800, ' '), 3183},
    {"GGUF", "GGUF\x03\0\0\0\x01\0\0\0"s, 3184},
    {"SQLite WAL", "\x37\x7f\x06\x82\x00\x2d\xe2\x18\0\0\x10\0"s + std::string(20, '\0'), 3129},
    // databases and version-control files
    {"GNU dbm", "\xcf\x9a\x57\x13\0\x10\0\0"s, 3150},
    {"GNU dbm big-endian", "\x13\x57\x9a\xce\0\0\x10\0"s, 3150},
    {"Berkeley DB hash", put(std::string(12, '\0'), 12, "\x61\x15\x06\x00\x09\x00\x00\x00"s), 3151},
    {"Berkeley DB B-tree", put(std::string(12, '\0'), 12, "\x00\x05\x31\x62\x00\x00\x00\x09"s), 3152},
    {"Git index", "DIRC\0\0\0\x02\0\0\0\x05"s, 3154},
    {"Git pack", "PACK\0\0\0\x02\0\0\0\x09"s, 3155},
    {"Git pack index", "\xfftOc\0\0\0\x02"s + std::string(20, '\0'), 3156},
    // scripts by their #! line
    {"sh", "#!/bin/sh\necho hi\n"s, 3130},
    {"bash, blank before the path", "#! /bin/bash -e\n"s, 3131},
    {"env python3", "#!/usr/bin/env python3\nprint(1)\n"s, 3132},
    {"env -S with an assignment", "#!/usr/bin/env -S PYTHONDONTWRITEBYTECODE=1 python3 -u\n"s, 3132},
    {"python with its version", "#!/usr/bin/python3.11\n"s, 3132},
    {"perl, CR LF", "#!/usr/bin/perl -w\r\nprint 1;\r\n"s, 3133},
    {"ruby", "#!/usr/bin/env ruby\n"s, 3134},
    {"node", "#!/usr/bin/env node\n"s, 3135},
    {"php", "#!/usr/bin/php\n<?php\n"s, 3136},
    {"awk", "#!/usr/bin/awk -f\n"s, 3137},
    {"tclsh", "#!/usr/bin/tclsh8.6\n"s, 3138},
    {"lua", "#!/usr/bin/env lua5.4\n"s, 3139},
    {"zsh", "#!/bin/zsh\n"s, 3140},
    {"make", "#!/usr/bin/make -f\n"s, 3141},
    {"a #! line that ends the file", "#!/bin/sh"s, 3130},
};

class SystemHead : public ::testing::TestWithParam<Head> {};

TEST_P(SystemHead, AnsweredWithItsType) {
    const Head& h = GetParam();
    EXPECT_EQ(identify(h.data, h.name), h.expected) << h.what;
}

INSTANTIATE_TEST_SUITE_P(Formats, SystemHead, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

bool is_text(uint16_t id) {
    const auto* t = magpie::detail::find_type(id);
    return t && std::strcmp(t->family, "text") == 0;
}

// Text that begins with a record's first bytes, or breaks the rule a
// record's verifier holds, is left to the text analysis.
const Head kCousins[] = {
    {"RE:", "RE: the meeting moved to Friday\n"s, 0},
    {"RIFX in prose", "RIFXY is not a word\n"s, 0},
    {"Latin-1 text named .com", "\xe9t\xe9 \xe0 Paris, nous \xe9tions dix\n"s, 0, "notes.com"},
    {"ar magic before prose", "!<arch>\nnotes about archives\n"s, 0},
    {"dex", "dex\nfile list\n"s, 0},
    {"two letters and CR LF", "ab\r\ncd\r\nef\r\n"s, 0},
    {"BC", "BC comics are on the shelf\n"s, 0},
    {"GVariant", "GVariant is a GLib type\n"s, 0},
    {"ld.so", "ld.so is the dynamic linker\n"s, 0},
    {"Latin-1 capital A with ring", "\xc5ngstr\xf6m is a unit of length, used in optics\n"s, 0},
    {"Latin-1 capital AE", "\xc6r\xf8 is an island in the Baltic sea, south of Funen\n"s, 0},
    {"BEGIN of something else", "-----BEGIN NOTES-----\nnothing secret\n"s, 0},
    {"BEGIN CERTIFICATE without a line end", "-----BEGIN CERTIFICATE----- is how PEM starts\n"s, 0},
    {"ssh-rsa in prose", "ssh-rsa keys are long\n"s, 0},
    {"ecdsa in prose", "ecdsa-sha2-nistp256 is a key type\n"s, 0},
    {"zero in text", "0 items left\n"s, 0},
    {"QFI", "QFI notes\n"s, 0},
    {"KDMV", "KDMV radio\n"s, 0},
    {"COWD", "COWDUNG\n"s, 0},
    {"Disk", "# Disk usage report\n"s, 0},
    {"conectix", "conectix was a company\n"s, 0},
    {"vhdxfile", "vhdxfile notes\n"s, 0},
    {"hsqs", "hsqs notes, nothing more to say about them\n"s, 0},
    {"PAR1", "PAR1 of the report\n"s, 0},
    {"ORC", "ORCHARD lane, ORC\n"s, 0},
    {"Obj", "Obj: notes\n"s, 0},
    {"ARROW", "ARROWS and bows\n"s, 0},
    {"FEA1", "FEA1 notes\n"s, 0},
    {"7", "7 days a week\n"s, 0},
    {"DIRC", "DIRC notes\n"s, 0},
    {"TZif", "TZif is a format\n"s, 0},
    {"PPU", "PPU207 is a part number\n"s, 0},
    {"Xcur", "Xcursor themes\n"s, 0},
    {"GOBJ", "GOBJECT notes\n"s, 0},
    {"FasdUAS", "Fasd is a tool\n"s, 0},
    {"CDF", "CDF notes\n"s, 0},
    {"SIMPLE", "SIMPLE  = not a FITS card\n"s, 0},
    {"GGUF", "GGUF notes\n"s, 0},
    {"PACK", "PACK my box with five dozen liquor jugs\n"s, 0},
    {"#! without a path", "#!important: read this first\n"s, 0},
    {"#! alone", "#!\nnothing\n"s, 0},
    {"#! env without a program", "#!/usr/bin/env\n"s, 0},
    {"#! longer than the kernel reads", "#!/" + std::string(300, 'a') + "\n"s, 0},
};

class SystemCousin : public ::testing::TestWithParam<Head> {};

TEST_P(SystemCousin, StaysText) {
    const Head& h = GetParam();
    const uint16_t id = identify(h.data, h.name);
    EXPECT_TRUE(is_text(id)) << h.what << " answered " << id;
}

INSTANTIATE_TEST_SUITE_P(Text, SystemCousin, ::testing::ValuesIn(kCousins),
                         [](const auto& info) { return magpie::test::case_name(info.param.what); });

// Heads that start right but break the format's own rule answer something
// other than the format.
TEST(SystemHeads, BrokenHeadsAreNotTheirFormat) {
    // A DER sequence whose length does not reach the end of the file.
    EXPECT_NE(identify(der("\x30\x82\x00\x08\xa0\x03\x02\x01\x02\x02\x01\x01"s) + "trailing"), 3081);
    // A Python magic number followed by something other than a code object.
    EXPECT_NE(identify(pyc(3495, 16, 'x')), 3057);
    // Python 3.7 and later: flags other than 0, 1 and 3.
    EXPECT_NE(identify(put(pyc(3495, 16), 4, le32(2))), 3057);
    // A gettext header whose tables lie beyond the file.
    EXPECT_NE(identify(put(gettext_le(), 12, le32(100000))), 3066);
    // A terminfo names section without its NUL.
    EXPECT_NE(identify(le16(0432) + le16(4) + le16(0) + le16(0) + le16(0) + le16(0) + "abcdefgh"), 3064);
    // A boot-sector mark over a partition table whose active flag is wrong.
    EXPECT_NE(identify(sector("\xfa\x33\xc0"s, "\x42"s + partition(0x83).substr(1))), 3115);
    // An ELF type the format does not define.
    const uint16_t other_type = identify(elf64(7));
    EXPECT_TRUE(other_type < 3000 || other_type > 3019) << other_type;
    // A COM program is never larger than its segment.
    EXPECT_NE(identify("\xeb\x10"s + std::string(70000, '\0'), "big.com"), 3162);
    // A #! line with a control byte in it is no script line.
    const uint16_t control = identify("#!/bin/sh \x01\necho\n"s);
    EXPECT_TRUE(control < 3130 || control > 3141) << control;
    // A jump out of the file.
    EXPECT_NE(identify("\xe9\x00\x40\x00\x01"s, "tiny.com"), 3162);
}

// Cut short at every length and with single bytes changed, every head still
// gets an answer from the catalogue (and, under the sanitizers, reads
// nothing outside its data).
TEST(SystemHeads, CutAndChangedHeadsGetCatalogueAnswers) {
    for (const Head& h : kHeads) {
        const size_t limit = std::min<size_t>(h.data.size(), 96);
        for (size_t n = 0; n <= limit; ++n) {
            const uint16_t id = identify(h.data.substr(0, n), h.name);
            ASSERT_NE(magpie::detail::find_type(id), nullptr) << h.what << " cut to " << n << " answered " << id;
        }
        for (size_t i = 0; i < limit; ++i) {
            std::string changed = h.data;
            changed[i] = static_cast<char>(changed[i] ^ 0xA5);
            const uint16_t id = identify(changed, h.name);
            ASSERT_NE(magpie::detail::find_type(id), nullptr) << h.what << " changed at " << i << " answered " << id;
        }
    }
}

}  // namespace
