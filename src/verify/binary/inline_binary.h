// In-line verifiers of the interpreter: binary formats whose few magic bytes
// are not decisive, and the candidates that hand a sample or a position to a
// verifier of the binary family (fax data, QuickTime, tar, sfnt fonts).
#pragma once

#include <cstdint>

#include "engine/probe.h"

uint16_t FIVerifyWordChecksum(FIPROBE* probe);       // 1010
uint16_t FIVerifyEntryDirectory(FIPROBE* probe);     // 1041
uint16_t FIVerifyDBaseHeader(FIPROBE* probe);        // 1201, 1202
uint16_t FIVerifyParadoxHeader(FIPROBE* probe);      // 1206, 1207, 1217
uint16_t FIVerifyOffsetChain(FIPROBE* probe);        // 1210
uint16_t FIVerifyWorksheetRecords(FIPROBE* probe);   // 1416
uint16_t FIVerifyEPSBinaryHeader(FIPROBE* probe);    // 1504
uint16_t FIVerifyIconDirectory(FIPROBE* probe);      // 1515, 1516
uint16_t FIVerifyBinaryCGM(FIPROBE* probe);          // 1528
uint16_t FIVerifyJPEG(FIPROBE* probe);               // 1535, 1599
uint16_t FIVerifyXWD(FIPROBE* probe);                // 1575
uint16_t FIVerifySelfExtractingLHA(FIPROBE* probe);  // 1814
uint16_t FIVerifyBitmapAnyHeader(FIPROBE* probe);    // 5016

uint16_t FIVerifyRawFax(FIPROBE* probe);                         // 1505
uint16_t FIVerifyQuickTime(FIPROBE* probe);                      // 1705
uint16_t FIVerifyTar(FIPROBE* probe);                            // 1807
uint16_t FIVerifySfntFont(FIPROBE* probe, uint16_t candidate);  // 2404, 2406
uint16_t FIVerifySfntCollection(FIPROBE* probe);                 // 2405
