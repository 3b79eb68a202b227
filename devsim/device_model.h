// The device itself, without a line or a clock: its memory (program memory, which an erase
// sets to 0xFF and a write can only clear bits of, and the data EEPROM), what its bootloader
// does with each request and what it answers, and the running firmware's wake-up line. The
// virtual device on a pseudo-terminal and the upgrade simulation in virtual time both stand
// on it, so that both play the same device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

inline constexpr uint32_t ProgramMemorySize = 0x8000;  // 0x000000..0x007FFF
inline constexpr uint32_t EepromSize = 256;

// "#VANTX_FLASH" CR LF, 14 bytes, no terminating zero.
inline constexpr char WakeUpText[] = "#VANTX_FLASH\r\n";
inline constexpr size_t WakeUpLength = sizeof(WakeUpText) - 1;
// What the running firmware may answer to it (no two 0x0F bytes in a row: no frame).
inline constexpr char FirmwareAnswerText[] = "VANTX going to bootloader\r\n";
inline constexpr size_t FirmwareAnswerLength = sizeof(FirmwareAnswerText) - 1;

// Finds the wake-up line in the bytes the running firmware receives. '#' occurs once in the
// line, so a mismatch can restart only at a '#'.
class WakeUpMatcher {
public:
  // True when this byte completes a wake-up line.
  bool Push(uint8_t byte);
  // True when a line has begun and is not complete.
  bool Started() const { return matched_ > 0; }
  void Reset() { matched_ = 0; }

private:
  size_t matched_ = 0;
};

enum class RequestKind : uint8_t { Version, WriteProgram, Erase, WriteEeprom, Closing, ThirdWrite, Unknown };

// What one request did and what the bootloader answers.
struct RequestResult {
  RequestKind kind = RequestKind::Unknown;
  bool answered = false;  // false: not understood (unknown command, short request); no reply
  uint32_t address = 0;   // the request's 24-bit address (erase and writes)
  uint32_t changed = 0;   // bytes erased, or written into program memory or the EEPROM
  // A program-memory write that reaches beyond program memory: those bytes change nothing
  // and are only noted (the data's index of the first, the address it was meant for, count).
  uint32_t outsideIndex = 0, outsideAt = 0, outsideCount = 0;
  // The reply's payload: the command byte and a status byte; for the version request the
  // version bytes.
  static constexpr size_t MaxReply = 1024;
  std::array<uint8_t, MaxReply> reply{};
  size_t replyLength = 0;
};

class DeviceMemory {
public:
  // The older firmware the device starts with, derived from the seed: a boot block and an
  // application filling the rows the upgrade erases, the rest blank; an EEPROM of settings.
  explicit DeviceMemory(uint64_t seed);

  // Carries out one well-formed request (payload without its checksum byte) and gives the
  // reply. versionReplyLength: payload bytes of the version reply (4; other lengths play a
  // different bootloader).
  const RequestResult &Handle(const uint8_t *payload, size_t length, int versionReplyLength = 4);

  std::vector<uint8_t> program;  // ProgramMemorySize bytes
  std::vector<uint8_t> eeprom;   // EepromSize bytes

private:
  RequestResult result_;
};

}  // namespace devsim
