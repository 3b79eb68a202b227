// The bootloader requests and the wake-up line. Each framed routine builds its request in
// an exchange buffer of its own; Transact stores the reply over it.
#include "link/commands.h"

#include <cstring>

#include "link/codec.h"
#include "link/port.h"

namespace {

// Three of the four requests go out as frames through Transact and one as a bare line through
// WriteUnframed. ReadVersion, SendFinish and SendFlashRequest use the process-wide PortHandle,
// while EraseRows and WriteBlock take the port from the caller. Negative results from Transact
// pass through unchanged, so callers can tell a link failure from a count.
constexpr uint16_t ExchangeSize = 256;
constexpr uint16_t MaxBlockData = 250;

// Low byte first: 0x012345 is stored as 45 23 01, and bits 24 to 31 are dropped.
void PutAddress(uint8_t *at, uint32_t address) {
  at[0] = static_cast<uint8_t>(address);
  at[1] = static_cast<uint8_t>(address >> 8);
  at[2] = static_cast<uint8_t>(address >> 16);
}

// Replaced only when ReadVersion gets a non-negative result, so a failed request leaves the
// earlier reply in place.
std::vector<uint8_t> lastVersionReply;

}  // namespace

int32_t ReadVersion() {
  uint8_t buffer[ExchangeSize] = {0x00, 0x02};
  const int32_t result = Transact(PortHandle, buffer, 2, ExchangeSize, 4);
  if (result >= 0) lastVersionReply.assign(buffer, buffer + result);
  return result;
}

std::vector<uint8_t> LastVersionReply() { return lastVersionReply; }

int32_t EraseRows(int32_t port, uint32_t address, uint8_t count, uint8_t attempts) {
  uint8_t buffer[ExchangeSize] = {0x03, count};
  PutAddress(buffer + 2, address);
  int32_t result = Transact(port, buffer, 5, ExchangeSize, attempts);
  if (result < 0) return result;
  return buffer[1];
}

int32_t WriteBlock(int32_t port, const BlockRequest &request, const uint8_t *data) {
  if (request.Command != 0x02 && request.Command != 0x05 && request.Command != 0x07) return BlockBadCommand;
  if (request.UnitSize == 0) return BlockUnitZero;
  if (request.UnitSize > 2) return BlockUnitTooLarge;
  if (request.BlockSize < request.UnitSize) return BlockSizeBelowUnit;
  if (request.DataLength > MaxBlockData) return BlockTooLong;
  // The checks above leave BlockSize at least 1, so neither this remainder nor the division below
  // can divide by zero.
  if (request.DataLength % request.BlockSize != 0) return BlockNotMultiple;

  uint8_t buffer[ExchangeSize] = {request.Command, static_cast<uint8_t>(request.DataLength / request.BlockSize)};
  PutAddress(buffer + 2, request.Address);
  // A length of 0 passes the checks and sends a count of 0; `data` is then not touched. The
  // longest request is 5 + 250 = 255 bytes, which fits the buffer.
  if (request.DataLength > 0) std::memcpy(buffer + 5, data, request.DataLength);
  int32_t result = Transact(port, buffer, static_cast<uint16_t>(5 + request.DataLength), ExchangeSize,
                            request.Attempts);
  if (result < 0) return result;
  return request.DataLength;
}

int32_t SendFinish() {
  uint8_t buffer[ExchangeSize] = {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF};
  return Transact(PortHandle, buffer, 6, ExchangeSize, 4);
}

int32_t SendFlashRequest() {
  static const uint8_t line[] = {'#', 'V', 'A', 'N', 'T', 'X', '_', 'F', 'L', 'A', 'S', 'H', '\r', '\n'};
  // The array has no terminating NUL, so its size is exactly what goes on the line.
  static_assert(sizeof line == FlashRequestBytes);
  const int32_t written = WriteUnframed(PortHandle, line, sizeof line);
  return written < 0 ? 0 : written;
}
