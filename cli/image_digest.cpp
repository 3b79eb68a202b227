// A fingerprint of the image in ImageTable.
#include "image_digest.h"

#include <cstdio>

#include "image_table.h"

// Computes the CRC-32 bit by bit, without a table. The inversions on entry and exit cancel out
// between chained calls, so ImageCrc32 can feed it five bytes per record and get the value of one
// long run.
uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, which applies the
    // polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t ImageCrc32() {
  uint32_t crc = 0;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &record = ImageTable.Records[i];
    const uint32_t address = record.Address;
    const uint8_t bytes[5] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(record.Value)};
    crc = Crc32(crc, bytes, sizeof bytes);
  }
  return crc;
}

std::string Crc32Text(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}
