// The signature interpreter: runs one byte-coded record against the probe.
#pragma once

#include <cstdint>

#include "engine/probe.h"

namespace magpie::detail {

// What the driver gathered once per identification.
struct RecordInputs {
    const char* extension;       // 5 bytes: up to 4 upper-case characters, 0-terminated
    uint32_t storage;            // 1 for a storage whose class identifier was read
    const uint8_t* class_id;     // 16 bytes as the handle delivered them
    uint16_t* root_name;         // 256 units; unit 0 is 0xFFFF until captured
    uint16_t* result;            // the driver's result slot
};

// Answers 0 (no match) or the record's type ID.
uint16_t run_record(const uint8_t* record, FIPROBE* probe, const RecordInputs& in);

// Records are numbered 0 upward in the first table (signatures.def) and
// kExtendedFirstRecord upward in the second (extended_signatures.def), which
// the walk takes just before the first table's hand-off to the text
// analysis; a number names one record of one table.
inline constexpr unsigned kExtendedFirstRecord = 1000;

// Runs the record of that number (which must exist). A record that starts
// by positioning and testing one byte is settled without the interpreter
// when the probe's window already holds that byte and it differs; the probe
// is then left where the interpreter would have left it.
uint16_t run_signature_record(unsigned number, FIPROBE* probe, const RecordInputs& in);

// The walk: runs the records in walk order from *number on and answers the
// first non-zero result, with *number set to its record; 0 (and *number the
// first table's record count) when none answers. Walk order is the first
// table up to its text hand-off, the second table, then the rest of the
// first.
uint16_t run_signature_walk(unsigned* number, FIPROBE* probe, const RecordInputs& in);

// The compiled tables and where their records start.
const uint8_t* signature_table();
unsigned signature_record_count();
const uint8_t* extended_signature_table();
unsigned extended_record_count();
// The first table's record that hands every input left to the text
// analysis; the second table is walked just before it.
unsigned text_hand_off_record();
// The record of that number in either table, or null.
const uint8_t* signature_record(unsigned number);
// The record's tests as written in the table's source.
const char* signature_record_source(unsigned number);
// Index of the record starting at p, or -1.
int signature_record_number(const uint8_t* p);

// The next record after the one starting at p (a plain scan for FF E0), or
// null when FF E1 ends the table first.
const uint8_t* next_record(const uint8_t* p);

// The class-identifier test: a pattern matches an identifier delivered with
// its first three fields in either byte order.
bool class_id_matches(const uint8_t* pattern, const uint8_t* class_id);

}  // namespace magpie::detail

// Fills the root-name buffer from the start of an XML document.
void FICaptureRootName(FIPROBE* probe, uint16_t* root_name);
