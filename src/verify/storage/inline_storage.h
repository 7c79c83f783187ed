// In-line verifiers of the interpreter: storage formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Storages of the office-suite class identifiers whose "PerfectOffice_MAIN"
// stream may reveal a different suite document (candidates 1447, 1450, 1453).
uint16_t FIVerifyPerfectOfficeMain(FIPROBE* probe, uint16_t candidate);
// Spreadsheet storages with a "NativeContent_MAIN" stream (candidate 1445).
uint16_t FIVerifyNativeContentMain(FIPROBE* probe);
