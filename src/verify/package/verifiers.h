// Verifiers of the package family: ZIP archives with a known inner layout,
// and executables that carry an archive.
#pragma once

#include <cstdint>

#include "engine/probe.h"
#include "magpie/fi.h"

// Candidate 1802: opens the input as a ZIP archive view and asks the
// package verifiers in turn; answers 1802 when none decides. Never 0.
uint16_t FIVerifyZipPackage(FIPROBE* probe);

// Candidate 1803: an executable carrying a ZIP, RAR or 7z archive (1803,
// 1822, 1827), an executable without one (1800), or 0 when the input is no
// executable or its headers are cut short.
uint16_t FIVerifySelfExtracting(FIPROBE* probe);

// Package verifiers. Each takes the archive view and the dispatcher's
// result; it answers 0 when it has decided (the result holds the answer,
// possibly still 1802) and non-zero when the archive is not of its kind
// (the result untouched).
uint16_t FIVerifyOfficeOpenXml(HIOFILE archive, uint16_t* result);
uint16_t FIVerifyOpenDocument(HIOFILE archive, uint16_t* result);
uint16_t FIVerifyMailArchive(HIOFILE archive, uint16_t* result);
uint16_t FIVerifyIndexXmlPackage(HIOFILE archive, uint16_t* result);
uint16_t FIVerifyIwaPackage(HIOFILE archive, uint16_t* result);

// The type ID of an Office Open XML content type (UTF-16, NUL-terminated),
// 1802 when no row of the map matches.
uint16_t FIContentTypeId(const uint16_t* content_type);
