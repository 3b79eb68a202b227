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

// The real port as a channel: one-byte reads with the port's read time-out, and one
// WritePort call per byte (only a failing write counts; the reported count is not examined).
class PortChannel : public ByteChannel {
public:
  explicit PortChannel(int32_t port) : port_(port) {}
  PortRead ReadByte(uint8_t &byte) override;
  bool WriteByte(uint8_t byte) override;

private:
  int32_t port_;
};

// Bound of the hunt for a start pair: once ReceiveFrameDropLimit of the bytes read by one
// call belong to no frame (noise read while hunting, frames abandoned by a new start pair,
// such as the endless run 0F 0F 11 0F 0F 11 ...), ReceiveFrame returns LinkNoByte, so that
// Transact sends the request again (or gives up) instead of reading a babbling line for
// ever. The frame being received does not count; it is bounded by the capacity
// (LinkOverflow). One call thus reads at most ReceiveFrameDropLimit + 2 x capacity + 3
// bytes; a reply after up to 4,000 bytes of stray output is still received.
inline constexpr uint32_t ReceiveFrameDropLimit = 4096;

// Bound of one receive in time. Bytes that keep coming less than one read time-out apart
// without ever making a reply (a babbling line, a slow stream of noise) would otherwise hold a
// receive for as long as they come: 4,096 bytes at 20 bytes/s are over three minutes. After
// ReceiveFrameTimeLimitMs ReceiveFrame returns LinkNoByte, so Transact sends the request again
// or gives up. A good reply needs far less: the device may take one read time-out (280 ms)
// before its first byte, and the longest reply (256 bytes, every one escaped: 517 bytes on
// the line) takes 270 ms at 19200 baud; the bound leaves as much again for a slow adapter.
inline constexpr uint32_t ReceiveFrameTimeLimitMs = 1000;

// After an exchange that needed more than one attempt, the answer to an earlier attempt may
// have been taken for the answer to the last one, whose own answer is then still on its way.
// Transact reads and drops whatever arrives until the line has been quiet for one read
// time-out, at most for QuietWaitLimitMs, so that answer cannot be taken for the next
// request's.
inline constexpr uint32_t QuietWaitLimitMs = 1000;

// What the link relies on of the device at the other end of the line:
// - it answers every framed request with exactly one reply frame of at most 256 bytes
//   (payload and checksum byte), each byte within 280 ms of the one before it or of the
//   start of the wait, and finishes its work on a request before it answers;
// - it accepts the same request twice in a row (a late or damaged reply makes Transact
//   send the request again);
// - its running firmware takes the unframed line "#VANTX_FLASH" CR LF as the order to hand
//   over to the bootloader, which listens about 3 s after the first such line;
// - anything else it sends (answers to the wake-up line, noise) holds no two 0x0F bytes in a
//   row; such stray output is dropped by the next hunt for a start pair.

// Sends one frame: returns length, or LinkPortFailed at the first failing write (a partial
// frame then stays on the line).
int32_t SendFrame(ByteChannel &channel, const uint8_t *payload, uint16_t length);
// Receives one frame into buffer[0..capacity): payload and checksum byte, escapes removed.
// Returns the count stored, or LinkPortFailed, LinkNoByte, LinkOverflow, LinkBadChecksum.
// Nothing is ever stored at buffer[capacity] or beyond. LinkNoByte also when the hunt's
// bounds (ReceiveFrameDropLimit bytes, ReceiveFrameTimeLimitMs) are reached.
int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity);
// Sends the first requestLength bytes of buffer and receives the reply into it, again while
// a reply times out or fails its checksum and attempts are left. Every attempt sends the
// request as given; nothing is discarded from the input between attempts. When the reply came
// to a repeated request, the line is then left to fall quiet (QuietWaitLimitMs) before
// Transact returns. Returns the reply's count, LinkPortFailed, LinkOverflow or
// LinkNoAttemptLeft.
int32_t Transact(ByteChannel &channel, uint8_t *buffer, uint16_t requestLength, uint16_t capacity,
                 uint16_t attempts);

// Counters of the link since the last ResetLinkCounters, for front ends that report what an
// upgrade cost and how good the line was.
struct LinkCounters {
  uint64_t exchanges = 0;      // Transact calls that sent a request
  uint64_t repeats = 0;        // requests sent again after a time-out or a bad checksum
  uint64_t bytesSent = 0;      // bytes written to a port (frames and the wake-up line)
  uint64_t bytesReceived = 0;  // bytes read from a port
};
LinkCounters GetLinkCounters();
void ResetLinkCounters();
// Adds bytes that went out on a port outside a frame (the wake-up line).
void CountBytesSent(uint64_t count);

// Sees every request that Transact sends and the outcome of every receive, for a verbose
// log. Runs on the exchange's thread; set to nullptr to stop.
class LinkTrace {
public:
  virtual ~LinkTrace() = default;
  // attempt counts from 1.
  virtual void RequestSent(const uint8_t *payload, uint16_t length, uint16_t attempt) = 0;
  // result as ReceiveFrame returned it; buffer holds `result` bytes when it is not negative.
  virtual void ReplyReceived(const uint8_t *buffer, int32_t result) = 0;
};
void SetLinkTrace(LinkTrace *trace);

// The same routines on a port handle (PortHandle as the caller hands it in).
int32_t SendFrame(int32_t port, const uint8_t *payload, uint16_t length);
int32_t ReceiveFrame(int32_t port, uint8_t *buffer, uint16_t capacity);
int32_t Transact(int32_t port, uint8_t *buffer, uint16_t requestLength, uint16_t capacity, uint16_t attempts);
