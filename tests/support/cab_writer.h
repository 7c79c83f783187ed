// Test helper: writes uncompressed cabinets (one folder, stored data blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace magpie::test {

struct CabEntry {
    std::string name;  // as stored: "\\" separates folders
    std::string data;
    uint16_t attribs = 0x20;  // archive bit; 0x80 marks a UTF-8 name
};

// Field offsets of what write_cabinet produces, for tests that damage one.
inline constexpr size_t kCabHeaderSize = 36;
inline constexpr size_t kCabFolderDataOffset = 36;   // CFFOLDER coffCabStart
inline constexpr size_t kCabFolderBlockCount = 40;   // CFFOLDER cCFData
inline constexpr size_t kCabFolderCompression = 42;  // CFFOLDER typeCompress
inline constexpr size_t kCabFirstFileEntry = 44;     // first CFFILE
inline constexpr size_t kCabDataBlockMax = 32768;

// The cabinet holding entries in this order, their data laid out one after
// the other in a single stored folder. Data blocks carry no checksum.
std::string write_cabinet(const std::vector<CabEntry>& entries);

// Offset of the first data block's payload in write_cabinet's output.
size_t cab_first_data_offset(const std::vector<CabEntry>& entries);

// The same entries packed into an MS-ZIP compressed cabinet by gcab, or
// nothing when gcab is not installed or fails. Names must be plain file
// names (no folders).
std::optional<std::string> gcab_cabinet(const std::vector<CabEntry>& entries);

}  // namespace magpie::test
