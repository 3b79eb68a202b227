// A fingerprint of the image in ImageTable, so that a record of an upgrade says which image
// went in: CRC-32 (the common one of zlib, Ethernet and PNG: polynomial 0xEDB88320
// reflected, initial and final value 0xFFFFFFFF) over every record in table order, each
// as its Address in four bytes, lowest first, then its Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The CRC-32 of `length` bytes, continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t length);

// The CRC-32 of the records of ImageTable, as described above.
uint32_t ImageCrc32();

// A CRC-32 as eight lower-case hex digits.
std::string Crc32Text(uint32_t crc);
