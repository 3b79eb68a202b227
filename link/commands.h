// The requests an upgrade sends: the unframed wake-up line for the running firmware and
// the framed bootloader requests. Each framed routine builds its request in a 256-byte
// exchange buffer of its own and runs one Transact with capacity 256.
#pragma once

#include <cstdint>
#include <vector>

// Request-check codes of WriteBlock (nothing is sent when one is returned).
enum BlockCheck : int32_t {
  BlockBadCommand = -6,      // Command is not 0x02, 0x05 or 0x07
  BlockSizeBelowUnit = -7,   // BlockSize is less than UnitSize
  BlockTooLong = -8,         // DataLength is greater than 250
  BlockNotMultiple = -9,     // DataLength is not a multiple of BlockSize
  BlockUnitZero = -10,       // UnitSize is 0
  BlockUnitTooLarge = -11    // UnitSize is greater than 2
};

// One write request, filled in by the caller and only read by WriteBlock.
struct BlockRequest {
  uint8_t Command;     // 0x02 program memory, 0x05 data EEPROM, 0x07 third kind
  uint8_t DataLength;  // data bytes to send, 0..250, a multiple of BlockSize
  uint32_t Address;    // target of the first data byte; bits 0-23 are sent
  uint8_t BlockSize;   // bytes per block; count byte sent = DataLength / BlockSize
  uint8_t UnitSize;    // 1 or 2, not above BlockSize; validated only
  uint16_t Attempts;   // attempts handed to Transact
};

// Version request 0x00 0x02 on PortHandle, 4 attempts: Transact's result unchanged.
int32_t ReadVersion();
// The reply bytes of the last ReadVersion that got a reply (payload and checksum byte);
// empty before one did. For front ends that record which bootloader answered.
std::vector<uint8_t> LastVersionReply();
// Erase request 0x03 count addr(3): a link status code, or byte 1 of the buffer (0..255).
int32_t EraseRows(int32_t port, uint32_t address, uint8_t count, uint8_t attempts);
// Write request: -6..-11 for an invalid request, a link status code, or DataLength.
int32_t WriteBlock(int32_t port, const BlockRequest &request, const uint8_t *data);
// Closing request 0x06 0x01 0x00 0x00 0x00 0xFF on PortHandle, 4 attempts.
int32_t SendFinish();
// The wake-up line's length on the line: "#VANTX_FLASH" CR LF.
inline constexpr uint32_t FlashRequestBytes = 14;
// Writes "#VANTX_FLASH\r\n" (FlashRequestBytes) to PortHandle in one write call; returns the
// count the write reports, 0 when it fails.
int32_t SendFlashRequest();
