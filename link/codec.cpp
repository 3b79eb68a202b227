// Frame codec and the request/reply exchange of the bootloader link.
#include "codec.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint8_t StartByte = 0x0F;
constexpr uint8_t EndByte = 0x04;
constexpr uint8_t EscapeByte = 0x05;

bool NeedsEscape(uint8_t b) { return b == StartByte || b == EndByte || b == EscapeByte; }

LinkCounters counters;
LinkTrace *trace = nullptr;

using Clock = std::chrono::steady_clock;

bool Elapsed(Clock::time_point start, uint32_t limitMs) {
  return Clock::now() - start >= std::chrono::milliseconds(limitMs);
}

// Reads and drops bytes until one read ends without a byte (the line was quiet for one read
// time-out), the read fails, or limitMs have passed.
void WaitForQuietLine(ByteChannel &channel, uint32_t limitMs) {
  const Clock::time_point start = Clock::now();
  uint8_t dropped = 0;
  while (channel.ReadByte(dropped) == PortRead::Byte) {
    if (Elapsed(start, limitMs)) return;
  }
}

}  // namespace

LinkCounters GetLinkCounters() { return counters; }
void ResetLinkCounters() { counters = LinkCounters{}; }
void CountBytesSent(uint64_t count) { counters.bytesSent += count; }
void SetLinkTrace(LinkTrace *newTrace) { trace = newTrace; }

PortRead PortChannel::ReadByte(uint8_t &byte) {
  const PortRead result = ReadPortByte(port_, byte);
  if (result == PortRead::Byte) ++counters.bytesReceived;
  return result;
}

bool PortChannel::WriteByte(uint8_t byte) {
  if (WritePort(port_, &byte, 1) < 0) return false;
  ++counters.bytesSent;
  return true;
}

int32_t SendFrame(ByteChannel &channel, const uint8_t *payload, uint16_t length) {
  if (!channel.WriteByte(StartByte) || !channel.WriteByte(StartByte)) return LinkPortFailed;
  uint8_t sum = 0;
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t b = payload[i];
    if (NeedsEscape(b) && !channel.WriteByte(EscapeByte)) return LinkPortFailed;
    if (!channel.WriteByte(b)) return LinkPortFailed;
    sum = static_cast<uint8_t>(sum + b);
  }
  uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
  if (NeedsEscape(checksum) && !channel.WriteByte(EscapeByte)) return LinkPortFailed;
  if (!channel.WriteByte(checksum)) return LinkPortFailed;
  if (!channel.WriteByte(EndByte)) return LinkPortFailed;
  return length;
}

int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity) {
  enum { Hunting, InFrame, AfterEscape } state = Hunting;
  int startCounter = 2;
  uint32_t position = 0;
  uint8_t sum = 0;
  // Bytes read by this call, and how many of them belong to the frame begun last (its start
  // pair included); the difference is what the hunt has dropped so far.
  uint32_t readCount = 0;
  uint32_t frameBytes = 0;
  const Clock::time_point start = Clock::now();

  for (;;) {
    if (readCount - frameBytes >= ReceiveFrameDropLimit) return LinkNoByte;
    if (readCount > 0 && Elapsed(start, ReceiveFrameTimeLimitMs)) return LinkNoByte;
    uint8_t b = 0;
    switch (channel.ReadByte(b)) {
    case PortRead::Failed: return LinkPortFailed;
    case PortRead::NoByte: return LinkNoByte;
    case PortRead::Byte: break;
    }
    ++readCount;

    if (state == Hunting) {
      if (b != StartByte) {
        startCounter = 2;
      } else if (--startCounter == 0) {
        state = InFrame;
        position = 0;
        sum = 0;
        frameBytes = 2;
      }
      continue;
    }

    ++frameBytes;
    if (state == InFrame) {
      if (b == EndByte) return sum == 0 ? static_cast<int32_t>(position) : LinkBadChecksum;
      if (b == EscapeByte) {
        state = AfterEscape;
        continue;
      }
      if (b == StartByte) {
        // A new start: this byte is the first of a new pair; the frame so far is abandoned.
        frameBytes = 0;
        state = Hunting;
        startCounter = 1;
        continue;
      }
    }
    // Data: an ordinary byte in the frame, or any byte after an escape.
    if (position == capacity) return LinkOverflow;
    buffer[position++] = b;
    sum = static_cast<uint8_t>(sum + b);
    state = InFrame;
  }
}

int32_t Transact(ByteChannel &channel, uint8_t *buffer, uint16_t requestLength, uint16_t capacity,
                 uint16_t attempts) {
  if (attempts == 0) return LinkNoAttemptLeft;

  // The reply lands over the request, so every attempt sends from a copy.
  uint8_t small[512];
  std::unique_ptr<uint8_t[]> large;
  uint8_t *request = small;
  if (requestLength > sizeof small) {
    large.reset(new (std::nothrow) uint8_t[requestLength]);
    if (!large) return LinkPortFailed;  // nothing was sent
    request = large.get();
  }
  if (requestLength > 0) std::memcpy(request, buffer, requestLength);

  ++counters.exchanges;
  for (uint16_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) ++counters.repeats;
    int32_t sent = SendFrame(channel, request, requestLength);
    if (sent < 0) return sent;
    if (trace) trace->RequestSent(request, requestLength, attempt);
    int32_t result = ReceiveFrame(channel, buffer, capacity);
    if (trace) trace->ReplyReceived(buffer, result);
    if (result == LinkNoByte || result == LinkBadChecksum) continue;
    if (result >= 0 && attempt > 1) WaitForQuietLine(channel, QuietWaitLimitMs);
    return result;
  }
  return LinkNoAttemptLeft;
}

int32_t SendFrame(int32_t port, const uint8_t *payload, uint16_t length) {
  PortChannel channel(port);
  return SendFrame(channel, payload, length);
}

int32_t ReceiveFrame(int32_t port, uint8_t *buffer, uint16_t capacity) {
  PortChannel channel(port);
  return ReceiveFrame(channel, buffer, capacity);
}

int32_t Transact(int32_t port, uint8_t *buffer, uint16_t requestLength, uint16_t capacity, uint16_t attempts) {
  PortChannel channel(port);
  return Transact(channel, buffer, requestLength, capacity, attempts);
}
