// Strict reading of an Intel HEX text, for files a user hands to the console.
//
// The tool's loader (hex_loader.h) keeps the window's long-standing rules: it takes fields
// at fixed positions, stores data bytes in pairs, takes the line after an extended-address
// record as data whatever it is, skips data at 0x30000, ignores record types other than
// 00, 01 and 04, and accepts a file cut short. A file that relies on any of that would be
// installed differently from what it says. CheckHexText reads the text as standard Intel
// HEX and accepts it only when the loader will put exactly the same bytes, at the same
// addresses, into the table; everything else is refused with the line and the reason.
//
// Accepted: records of types 00 (data), 01 (end of file), 02 with segment 0, 03 (start
// segment address, which means nothing to the device and is ignored) and 04 (extended
// linear address), each a whole record on a line of its own, ending in LF or CR LF, hex
// digits of either case. A type-02 record (segment 0) after a non-zero extended linear
// address sets the base to 0 by the standard, where the loader keeps the linear address:
// data records that follow it, before the next type-04 record, are refused. Two things are
// only warned about, because the device's own image has both: records whose checksum does
// not match their bytes, and a text without an end-of-file record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One data byte as the text gives it.
struct HexByte {
  uint32_t address;
  uint8_t value;
  int32_t line;  // 1-based line of the record that carried it
};

// A run of data bytes whose addresses rise by one, in text order.
struct HexRange {
  uint32_t first;
  uint32_t last;
};

struct HexCheck {
  // The refusal: the line it concerns (0 when it concerns the whole text, as "no data")
  // and the reason, a sentence without a final full stop. Empty when the text is accepted.
  int32_t refusedLine = 0;
  std::string reason;

  int32_t records = 0;      // records read (all types)
  int32_t dataRecords = 0;  // type 00 records among them
  // The data bytes in text order: what the loader must append to the table.
  std::vector<HexByte> bytes;
  std::vector<HexRange> ranges;  // bytes cut into runs of consecutive addresses

  // Warnings.
  int32_t badChecksums = 0;          // records whose checksum does not match their bytes
  int32_t firstBadChecksumLine = 0;  // the first of them
  bool endRecord = false;            // an end-of-file record closes the text

  uint32_t crc32 = 0;  // CRC-32 of every byte of the text, as given
};

// Reads the whole text. Returns 0 when it is accepted, -1 when it is refused (then
// `check.reason` says why; the counts cover the lines before the refusal).
int CheckHexText(std::string_view text, HexCheck &check);
