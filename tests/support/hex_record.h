// One Intel HEX record as text, with a correct checksum, for tests that write HEX files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// ":" and the record's bytes in upper-case hex digits, no line end.
inline std::string HexRecordText(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string text = ":";
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// An image laid out as the device's own: program memory 0x0000..0x7FFF in 16-byte data
// records (0xFF below 0x200, an application in 0x200..0x0FFF, 0xFF above), then the data
// EEPROM 0xF00000..0xF000FF, then an end-of-file record. The application's and the EEPROM's
// bytes depend on `seed`: two seeds give texts of the same length that differ at the start
// and at the end. About 90 KB, more than one read of a file takes at a time and more than a
// stdio buffer holds, so that a file rewritten while it is read gives a mixture of the two.
inline std::string FirmwareLikeText(uint8_t seed) {
  std::string text;
  const auto add = [&](uint8_t type, uint32_t offset, const std::vector<uint8_t> &data) {
    text += HexRecordText(type, static_cast<uint16_t>(offset), data) + "\n";
  };
  const auto varying = [&](uint32_t address) {
    std::vector<uint8_t> data(16);
    for (uint32_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>((address + i) * 7 + seed);
    return data;
  };
  for (uint32_t offset = 0; offset < 0x8000; offset += 16)
    add(0x00, offset, offset >= 0x200 && offset < 0x1000 ? varying(offset) : std::vector<uint8_t>(16, 0xFF));
  add(0x04, 0, {0x00, 0xF0});
  for (uint32_t offset = 0; offset < 0x100; offset += 16) add(0x00, offset, varying(0xF00000 + offset));
  add(0x01, 0, {});
  return text;
}

}  // namespace testsupport
