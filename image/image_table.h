// The one process-wide table of image bytes, in the order the Intel HEX text gave them.
// Fixed storage, zeroed at start-up; appending is a store into the next free entry.
#pragma once

#include <cstdint>

inline constexpr int32_t ImageCapacity = 64000;

struct ImageRecord {
  uint32_t Address;    // target address of the byte
  int16_t Value;       // the byte, 0..255; readers use the low 8 bits
  int32_t SourceLine;  // 1-based line of the HEX text that carried the byte
};

// Why a load emptied the table on purpose: the file would have put something on the device
// other than it says, or it changed while it was read (see hex_loader.h). The upgrade names
// this when it refuses the empty table. reason is nullptr when the table was not emptied that
// way; appending a record clears it.
struct ImageEmptying {
  const char *reason;   // a sentence without a final full stop
  uint32_t address;     // the first byte concerned; 0 when no one byte is
  int32_t sourceLine;   // its line; 0 when no one line is
};

struct ImageTableData {
  ImageRecord Records[ImageCapacity];
  int32_t RecordCount;  // leading entries of Records that make up the image; always even
  ImageEmptying EmptiedFor;
};

// Static storage: allocated once, zeroed before main, never grows or moves.
extern ImageTableData ImageTable;
