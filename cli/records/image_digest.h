// Fingerprints of an image, each named for what it covers, all with the one CRC-32 of
// crc32.h (zlib's, the `crc32` command's):
// - the image's HEX text: a --hex file's bytes, or the built-in image's lines as
//   image/firmware.hex holds them (each ended by a line feed); the figure a user compares
//   with `crc32 FILE`;
// - the table: every record of ImageTable in table order, each as its Address in four
//   bytes, lowest first, then its Value;
// - what is sent: every block the program-memory pass and then the data-EEPROM pass send,
//   each as its command byte, its address as the request carries it (three bytes, lowest
//   first) and its eight data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The CRC-32 of the built-in image's HEX text, and its size in bytes.
uint32_t BuiltInImageTextCrc32(uint64_t &size);

// The CRC-32 of the records of ImageTable.
uint32_t ImageCrc32();

// The CRC-32 of the blocks the write passes send for the image in ImageTable.
uint32_t SentCrc32();

// A CRC-32 as eight lower-case hex digits.
std::string Crc32Text(uint32_t crc);
