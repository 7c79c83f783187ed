// Verifiers of the storage family: structured storages (compound documents)
// told apart by their child streams and a few of their bytes.
#pragma once

#include <cstdint>

#include "engine/probe.h"

// Storages with the all-zero class identifier, classified by which of a
// fixed list of children they hold (extension: the upper-cased file-name
// extension, for encrypted packages). Storages of a class that no record
// names: a few classes known to belong to an application, else the same
// children (and a Publisher "Contents" stream) with the answer marked
// damaged, as the class was mangled. 0 for anything else.
uint16_t FIVerifyGenericStorage(FIPROBE* probe, const char* extension);

// Word binary documents: the generation from the summary information's
// application name or the document stream's version fields. Never 0.
uint16_t FIVerifyWordBinary(FIPROBE* probe);

// Storages of the early class identifier: a workbook or an early Word document.
uint16_t FIVerifyEarlyDocument(FIPROBE* probe);
// Workbooks: the generation from the build number and year. Never 0.
uint16_t FIVerifyWorkbook(FIPROBE* probe);

// The minor version of an "EncryptionInfo" stream (2 or 4), or -1.
int32_t FICheckEncryptionVersion(FIPROBE* probe);
// 1 when the storage carries the rights-management transform, else 0.
int32_t FIIsRightsManagedStorage(FIPROBE* probe);

// Message storages by their message class (candidate 1143 or 1311).
uint16_t FIVerifyMessageStorage(FIPROBE* probe, uint16_t candidate);
// Project plans by their version storages.
uint16_t FIVerifyProjectStorage(FIPROBE* probe);
// Publications by the head of their "Contents" stream.
uint16_t FIVerifyPublication(FIPROBE* probe);
// Drawings by the version field of their "VisioDocument" stream.
uint16_t FIVerifyDrawingStorage(FIPROBE* probe);
// Designer documents by their "DesignerDoc" stream.
uint16_t FIVerifyDesigner(FIPROBE* probe);
