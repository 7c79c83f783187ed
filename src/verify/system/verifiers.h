// Verifiers of the system family: what a system, developer or data tree
// holds beyond documents (executables and libraries, bytecode and compiled
// data, keys and certificates, disk and file-system images, scripts). Each
// answers a type ID of the 3000 range (or another the catalogue holds), or
// 0 when its record does not match, so that the walk goes on to the text
// analysis.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// --- executables and libraries (executables.cpp) -----------------------------

// ELF: object, executable, position-independent executable, shared object
// or core dump, by class and byte order (3000 to 3019).
uint16_t FIVerifyELF(FIPROBE* probe);
// A headerless DOS program: a jump into the file, within the 64 KiB such a
// program may hold, and code rather than text behind it (3162).
uint16_t FIVerifyDOSCom(FIPROBE* probe);

// --- bytecode and compiled data (bytecode.cpp) --------------------------------

// Python bytecode by its magic number, naming the Python version (3040 to 3060).
uint16_t FIVerifyPythonBytecode(FIPROBE* probe);
// Compiled terminfo entry, legacy (3064) or extended number format (3065).
uint16_t FIVerifyTerminfo(FIPROBE* probe);
// gettext message catalogue, little-endian (3066) or big-endian (3067).
uint16_t FIVerifyGettext(FIPROBE* probe);

// --- keys and certificates (keys.cpp) -----------------------------------------

// OpenPGP binary packets: a public key (3070), secret key (3071) or
// signature (3072) packet at the start; a public (3079) or secret (3093)
// keyring when another key follows the first.
uint16_t FIVerifyOpenPGPPacket(FIPROBE* probe);
// DER: an X.509 certificate (3081), PKCS #8 key (3083) or PKCS #12 store
// (3084) whose outer sequence spans the file.
uint16_t FIVerifyDER(FIPROBE* probe);

// --- disk and file-system images (disk_images.cpp) ----------------------------

// A boot sector: FAT (3111, 3112), NTFS (3113), exFAT (3114), or an MBR
// partition table (3115; 3116 when it protects a GPT).
uint16_t FIVerifyBootSector(FIPROBE* probe);
// An ext2 (3108), ext3 (3109) or ext4 (3110) superblock at offset 1024.
uint16_t FIVerifyExtSuperblock(FIPROBE* probe);

// --- scripts (scripts.cpp) ------------------------------------------------------

// A well-formed #! line, named by its interpreter (3130 to 3141).
uint16_t FIVerifyScript(FIPROBE* probe);
