// The device itself: memory, the bootloader's requests, the wake-up line.
#include "devsim/device_model.h"

#include <algorithm>
#include <random>

namespace devsim {

namespace {

constexpr uint32_t OlderApplicationEnd = 0x3E00;
constexpr uint8_t VersionBytes[4] = {0x05, 0x04, 0x0F, 0x21};

// The address sits at offsets 2 to 4, low byte first, so the caller has to check for five bytes:
// 03 40 00 3E 00 gives 0x003E00.
uint32_t Address24(const uint8_t *p) {
  return static_cast<uint32_t>(p[2]) | static_cast<uint32_t>(p[3]) << 8 | static_cast<uint32_t>(p[4]) << 16;
}

}  // namespace

bool WakeUpMatcher::Push(uint8_t byte) {
  if (byte == static_cast<uint8_t>(WakeUpText[matched_])) {
    if (++matched_ < WakeUpLength) return false;
    matched_ = 0;
    return true;
  }
  // The mismatching byte may itself open a line: in "##VANTX..." the second '#' keeps matched_ at
  // 1 instead of losing the line.
  matched_ = byte == static_cast<uint8_t>(WakeUpText[0]) ? 1 : 0;
  return false;
}

DeviceMemory::DeviceMemory(uint64_t seed) {
  // One generator fills program memory and then the EEPROM, so changing the order or number of
  // draws changes the contents every seed gives.
  std::mt19937_64 rng(seed);
  program.assign(ProgramMemorySize, 0xFF);
  for (uint32_t a = 0; a < OlderApplicationEnd; ++a) program[a] = static_cast<uint8_t>(rng());
  eeprom.resize(EepromSize);
  for (uint8_t &b : eeprom) b = static_cast<uint8_t>(rng());
}

// Reads p[0] unchecked, so length must be at least 1. The returned reference is to result_, which
// the next call overwrites.
const RequestResult &DeviceMemory::Handle(const uint8_t *p, size_t length, int versionReplyLength) {
  RequestResult &r = result_;
  r.answered = true;
  r.address = r.changed = r.outsideIndex = r.outsideAt = r.outsideCount = 0;
  r.reply[0] = p[0];
  r.reply[1] = 0x00;
  r.replyLength = 2;
  const bool header = length >= 5;
  switch (p[0]) {
  case 0x00:
    r.kind = RequestKind::Version;
    r.answered = length == 2 && p[1] == 0x02;
    r.replyLength = static_cast<size_t>(std::clamp(versionReplyLength, 0, static_cast<int>(RequestResult::MaxReply)));
    // Bytes past the fourth run through 0x30..0x6F, which holds none of the values that framing
    // escapes.
    for (size_t i = 0; i < r.replyLength; ++i) r.reply[i] = i < 4 ? VersionBytes[i] : static_cast<uint8_t>(0x30 + i % 64);
    return r;
  case 0x02: r.kind = RequestKind::WriteProgram; break;
  case 0x03: r.kind = RequestKind::Erase; break;
  case 0x05: r.kind = RequestKind::WriteEeprom; break;
  case 0x06: r.kind = RequestKind::Closing; return r;
  case 0x07: r.kind = RequestKind::ThirdWrite; return r;
  default:
    r.kind = RequestKind::Unknown;
    r.answered = false;
    return r;
  }
  if (!header) {
    r.answered = false;
    return r;
  }
  const uint32_t a = r.address = Address24(p);
  const uint8_t *data = p + 5;
  // The data length comes from the payload, not from the count byte p[1].
  const uint32_t count = static_cast<uint32_t>(length - 5);
  switch (r.kind) {
  case RequestKind::Erase:
    // The count byte says how many bytes from the address on: 64 (0x40) is one row.
    for (uint32_t i = 0; i < p[1]; ++i)
      if (a + i < ProgramMemorySize) program[a + i] = 0xFF, ++r.changed;
    break;
  case RequestKind::WriteProgram:
    // Flash: a write can only clear bits.
    for (uint32_t i = 0; i < count; ++i) {
      if (a + i < ProgramMemorySize) {
        program[a + i] &= data[i];
        // Four bytes at 0x7FFE change two and leave outsideIndex 2, outsideAt 0x8000 and
        // outsideCount 2.
        ++r.changed;
      } else if (r.outsideCount++ == 0) {
        r.outsideIndex = i;
        r.outsideAt = a + i;
      }
    }
    break;
  default:  // the data EEPROM, addressed modulo its size
    // The mask works as modulo because EepromSize is a power of two: data at 0xFE continues at
    // 0xFF, then 0x00.
    for (uint32_t i = 0; i < count; ++i) eeprom[(a + i) & (EepromSize - 1)] = data[i];
    r.changed = count;
    break;
  }
  return r;
}

}  // namespace devsim
