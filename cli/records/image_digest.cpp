// Fingerprints of an image.
#include "cli/records/image_digest.h"

#include <cstdio>
#include <string_view>

#include "image/crc32.h"
#include "image/embedded_image.h"
#include "image/image_table.h"
#include "upgrade/upgrade.h"

namespace {

// Computes CRC-32 figures over an image in three forms: its text, its table of records, and the
// blocks the two write passes send. Each function starts from 0 and feeds small byte arrays to
// Crc32 one after another, so the order of the calls is part of the figure. Integers are split
// into bytes by hand, lowest first, so the result doesn't depend on the machine's byte order.
std::string_view Bytes(const uint8_t *data, size_t length) {
  return std::string_view(reinterpret_cast<const char *>(data), length);
}

// One pass's blocks, continued from `crc`: the runs of the table it sends, as the pass
// forms and addresses them.
template <typename Sends, typename Address>
uint32_t PassCrc(uint32_t crc, uint8_t command, Sends sends, Address address) {
  uint8_t block[8];
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    const int32_t length = FormRun(index, block);
    const uint32_t first = ImageTable.Records[index].Address;
    // A run that forms nothing still moves on by one record, or the loop would never end.
    index += length > 0 ? length : 1;
    if (!sends(first, block)) continue;
    const uint32_t sent = address(first);
    const uint8_t head[4] = {command, static_cast<uint8_t>(sent), static_cast<uint8_t>(sent >> 8),
                             static_cast<uint8_t>(sent >> 16)};
    crc = Crc32(crc, Bytes(head, sizeof head));
    crc = Crc32(crc, Bytes(block, sizeof block));
  }
  return crc;
}

}  // namespace

uint32_t BuiltInImageTextCrc32(uint64_t &size) {
  uint32_t crc = 0;
  size = 0;
  for (std::string_view line : EmbeddedImageLines()) {
    crc = Crc32(crc, line);
    crc = Crc32(crc, "\n");
    // The line feed is counted as well as summed: a line of 43 characters adds 44.
    size += line.size() + 1;
  }
  return crc;
}

uint32_t ImageCrc32() {
  uint32_t crc = 0;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &record = ImageTable.Records[i];
    const uint32_t address = record.Address;
    const uint8_t bytes[5] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(record.Value)};
    crc = Crc32(crc, Bytes(bytes, sizeof bytes));
  }
  return crc;
}

uint32_t SentCrc32() {
  uint32_t crc = PassCrc(0, ProgramPassRequest.Command, ProgramPassSends, [](uint32_t first) { return first; });
  // The first pass's CRC is the start value here, so both passes give one figure.
  return PassCrc(
      crc, EepromPassRequest.Command, [](uint32_t first, const uint8_t *) { return EepromPassSends(first); },
      [](uint32_t first) { return first & EepromAddressMask; });
}

std::string Crc32Text(uint32_t crc) {
  char text[16];
  // Leading zeros are kept, so 0x1a2b becomes "00001a2b".
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}
