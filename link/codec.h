// Frame codec and request/reply exchange of the bootloader link.
//
// Frame on the line (both directions): 0x0F 0x0F, payload with 0x04/0x05/0x0F escaped by
// 0x05, checksum (two's complement of the payload sum, escaped likewise), 0x04.
#pragma once

#include <cstdint>

#include "port.h"

// Link status codes. Transact never returns NoByte or BadChecksum.
enum LinkStatus : int32_t {
  LinkPortFailed = -1,   // a read or write call on the port failed
  LinkNoByte = -2,       // no byte arrived within the read time-out
  LinkOverflow = -3,     // the reply holds more bytes than the capacity allows
  LinkBadChecksum = -4,  // the stored reply bytes do not add up to 0 modulo 256
  LinkNoAttemptLeft = -5 // every attempt ended in -2 or -4, or none was allowed
};

// The two port primitives the codec stands on. The default implementation is the real
// port (PortChannel); tests and the fuzzer drive the codec from memory with their own.
class ByteChannel {
public:
  virtual ~ByteChannel() = default;
  virtual PortRead ReadByte(uint8_t &byte) = 0;
  virtual bool WriteByte(uint8_t byte) = 0;
};

int32_t SendFrame(ByteChannel &channel, const uint8_t *payload, uint16_t length);
int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity);
int32_t Transact(ByteChannel &channel, uint8_t *buffer, uint16_t requestLength, uint16_t capacity,
                 uint16_t attempts);

// The same routines on a port handle (PortHandle as the caller hands it in).
int32_t SendFrame(int32_t port, const uint8_t *payload, uint16_t length);
int32_t ReceiveFrame(int32_t port, uint8_t *buffer, uint16_t capacity);
int32_t Transact(int32_t port, uint8_t *buffer, uint16_t requestLength, uint16_t capacity, uint16_t attempts);
