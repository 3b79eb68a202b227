// Frame codec and the request/reply exchange of the bootloader link.
#include "link/codec.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint8_t StartByte = 0x0F;
constexpr uint8_t EndByte = 0x04;
constexpr uint8_t EscapeByte = 0x05;
constexpr uint32_t BitsPerByte = 10;  // start bit, 8 data bits, stop bit

bool NeedsEscape(uint8_t b) { return b == StartByte || b == EndByte || b == EscapeByte; }

LinkCounters counters;
LinkTrace *trace = nullptr;

using Clock = ByteChannel::Clock;

std::chrono::nanoseconds LineTime(std::chrono::nanoseconds byteTime, uint32_t bytes, double share = 1.0) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(byteTime.count()) * bytes * share));
}

// What the times of a frame's pieces prove about how its bytes crossed the line. Every bound
// comes from when read calls began and returned, so a reader that runs late can only widen
// them, never move them: the frame's first byte came after firstByteNotBefore and by
// firstByteAt, its end byte after lastByteNotBefore and by lastByteAt.
//
// The frame came faster than a line at this byte time can carry it: all its bytes came within
// less time than the line needs for them (a pseudo-terminal, a USB device, a bridge that
// hands over what it gathered at once).
bool CameFasterThanLine(const ReceiveReport &report, std::chrono::nanoseconds byteTime) {
  if (byteTime <= std::chrono::nanoseconds::zero() || report.frameLineBytes < 2) return false;
  return report.lastByteAt - report.firstByteNotBefore < LineTime(byteTime, report.frameLineBytes - 1, LinePaceTolerance);
}

// The frame came spread as a line at this byte time spreads it: even its earliest possible
// end came that long after its latest possible start. One byte time is left for the piece the
// end byte came in (a reader that waits for each byte sees the end byte's piece begin one
// byte time before the end).
bool CameAtLinePace(const ReceiveReport &report, std::chrono::nanoseconds byteTime) {
  if (byteTime <= std::chrono::nanoseconds::zero() || report.frameLineBytes < 3) return false;
  if (CameFasterThanLine(report, byteTime)) return false;
  return report.lastByteNotBefore - report.firstByteAt >= LineTime(byteTime, report.frameLineBytes - 2, LinePaceTolerance);
}

// The latest moment the frame's end byte can have come, on a line at its pace: by the time its
// piece was read, and before the bytes that came after it in the same piece.
ByteChannel::Clock::time_point FrameEndedBy(const ReceiveReport &report, std::chrono::nanoseconds byteTime) {
  return report.lastByteAt - LineTime(byteTime, report.lastPieceBytesAfter, LinePaceTolerance);
}

// Whether the frame ended sooner than the request and the frame itself can have taken on a
// line at its pace: the device cannot have answered a request it had not yet received.
bool EndedTooSoon(const ReceiveReport &report, const ReplyWindow &window, std::chrono::nanoseconds byteTime) {
  if (byteTime <= std::chrono::nanoseconds::zero()) return false;
  return FrameEndedBy(report, byteTime) - window.requestSent <
         LineTime(byteTime, window.requestLineBytes + report.frameLineBytes, LinePaceTolerance);
}

// After an exchange that needed a repeat: reads and drops what the earlier copies may still
// bring back, until the line has been quiet for `quiet`, for at most twice that in all.
void WaitForQuietLine(ByteChannel &channel, std::chrono::nanoseconds quiet) {
  const Clock::time_point start = channel.Now();
  const Clock::time_point end = start + 2 * quiet;
  Clock::time_point lastByte = start;
  uint32_t dropped = 0;
  bool bounded = false;
  for (;;) {
    const Clock::time_point now = channel.Now();
    if (now - lastByte >= quiet) break;
    if (now >= end) {
      bounded = true;
      break;
    }
    uint8_t b = 0;
    const PortRead read = channel.ReadByte(b);
    if (read == PortRead::Failed) break;
    if (read == PortRead::Byte) {
      ++dropped;
      lastByte = channel.Now();
    }
  }
  if (trace) trace->QuietWaitEnded(dropped, bounded);
}

// How long the line must stay quiet after an exchange whose first unanswered copy went out
// at `firstUnanswered`: as long as that took until now, plus the allowance for one copy's
// answer coming later than the others'.
std::chrono::nanoseconds QuietTimeAfter(ByteChannel &channel, Clock::time_point firstUnanswered) {
  return std::min<std::chrono::nanoseconds>(
      channel.Now() - firstUnanswered + std::chrono::milliseconds(LateAnswerAllowanceMs),
      std::chrono::milliseconds(QuietWaitLimitMs));
}

}  // namespace

LinkCounters GetLinkCounters() { return counters; }
void ResetLinkCounters() { counters = LinkCounters{}; }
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

int32_t PortChannel::Write(const uint8_t *data, uint32_t length) {
  const int32_t written = WritePort(port_, data, length);
  if (written > 0) counters.bytesSent += static_cast<uint64_t>(written);
  return written;
}

ByteChannel::Arrival PortChannel::LastArrival() {
  const PortArrival a = LastPortArrival(port_);
  return Arrival{a.notBefore, a.readAt, a.bytesAfter};
}

uint32_t PortChannel::DiscardInput() {
  uint32_t dropped = 0;
  DiscardPortInput(port_, &dropped);
  return dropped;
}

std::chrono::nanoseconds PortChannel::ByteTime() {
  const uint32_t rate = PortLineRate(port_);
  if (rate == 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(int64_t{BitsPerByte} * 1'000'000'000 / rate);
}

LinePace PortChannel::Pace() { return GetPortLinePace(port_); }
void PortChannel::SetPace(const LinePace &pace) { SetPortLinePace(port_, pace); }

int32_t SendFrame(ByteChannel &channel, const uint8_t *payload, uint16_t length) {
  // The whole frame goes to the channel in one write: the same bytes, in the same order, as
  // the line would carry them one at a time. A real port pays per call, not per byte.
  const size_t most = 2 + 2 * static_cast<size_t>(length) + 2 + 1;
  uint8_t small[1024];
  std::unique_ptr<uint8_t[]> large;
  uint8_t *frame = small;
  if (most > sizeof small) {
    large.reset(new (std::nothrow) uint8_t[most]);
    if (!large) return LinkPortFailed;  // nothing was sent
    frame = large.get();
  }
  size_t n = 0;
  frame[n++] = StartByte;
  frame[n++] = StartByte;
  uint8_t sum = 0;
  for (uint16_t i = 0; i < length; ++i) {
    const uint8_t b = payload[i];
    if (NeedsEscape(b)) frame[n++] = EscapeByte;
    frame[n++] = b;
    sum = static_cast<uint8_t>(sum + b);
  }
  const uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
  if (NeedsEscape(checksum)) frame[n++] = EscapeByte;
  frame[n++] = checksum;
  frame[n++] = EndByte;
  // A write that fails, or takes only part of the frame, leaves that part on the line.
  if (channel.Write(frame, static_cast<uint32_t>(n)) != static_cast<int32_t>(n)) return LinkPortFailed;
  return length;
}

uint32_t FrameLineLength(const uint8_t *payload, uint16_t length) {
  uint32_t bytes = 2 + 1 + 1;  // start pair, checksum, end byte
  uint8_t sum = 0;
  for (uint16_t i = 0; i < length; ++i) {
    bytes += NeedsEscape(payload[i]) ? 2 : 1;
    sum = static_cast<uint8_t>(sum + payload[i]);
  }
  if (NeedsEscape(static_cast<uint8_t>(0x100 - sum))) ++bytes;
  return bytes;
}

int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity) {
  ReceiveReport report;
  return ReceiveFrame(channel, buffer, capacity, nullptr, report);
}

int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity, const ReplyWindow *window,
                     ReceiveReport &report) {
  enum { Hunting, InFrame, AfterEscape } state = Hunting;
  int startCounter = 2;
  uint32_t position = 0;
  uint8_t sum = 0;
  // Bytes of the frame begun last (its start pair included), and when its first byte came.
  uint32_t frameBytes = 0;
  ByteChannel::Arrival frameStart{}, previousByte{};
  const bool judgeTime = window != nullptr && window->byteTime > std::chrono::nanoseconds::zero();
  report = ReceiveReport{};
  const Clock::time_point start = channel.Now();

  for (;;) {
    if (report.droppedBytes >= ReceiveFrameDropLimit ||
        (state == Hunting && report.bytesRead > 0 &&
         channel.Now() - start >= std::chrono::milliseconds(ReceiveFrameTimeLimitMs))) {
      report.huntBounded = true;
      return LinkNoByte;
    }
    uint8_t b = 0;
    switch (channel.ReadByte(b)) {
    case PortRead::Failed: return LinkPortFailed;
    case PortRead::NoByte:
      report.frameCutShort = state != Hunting;
      return LinkNoByte;
    case PortRead::Byte: break;
    }
    const ByteChannel::Arrival at = channel.LastArrival();
    ++report.bytesRead;

    if (state == Hunting) {
      ++report.droppedBytes;
      if (b != StartByte) {
        startCounter = 2;
      } else if (--startCounter == 0) {
        // The start pair belongs to the frame, not to what the hunt dropped.
        report.droppedBytes -= 2;
        state = InFrame;
        position = 0;
        sum = 0;
        frameBytes = 2;
        frameStart = previousByte;
      }
      previousByte = at;
      continue;
    }
    previousByte = at;

    ++frameBytes;
    if (state == InFrame) {
      if (b == EndByte) {
        report.firstByteNotBefore = frameStart.notBefore;
        report.firstByteAt = frameStart.readAt;
        report.lastByteNotBefore = at.notBefore;
        report.lastByteAt = at.readAt;
        report.lastPieceBytesAfter = at.bytesAfter;
        report.frameLineBytes = frameBytes;
        // On a line judged to keep its pace, a frame that did not come faster than the line
        // carries and ended sooner than the request and the frame itself can have taken on
        // the line answers something earlier, whatever it holds: dropped, and the hunt goes on.
        if (judgeTime && !CameFasterThanLine(report, window->byteTime) &&
            EndedTooSoon(report, *window, window->byteTime)) {
          ++report.staleFrames;
          report.droppedBytes += frameBytes;
          state = Hunting;
          startCounter = 2;
          continue;
        }
        return sum == 0 ? static_cast<int32_t>(position) : LinkBadChecksum;
      }
      if (b == EscapeByte) {
        state = AfterEscape;
        continue;
      }
      if (b == StartByte) {
        // A new start: this byte is the first of a new pair; the frame so far is abandoned.
        report.droppedBytes += frameBytes - 1;
        frameBytes = 0;
        state = Hunting;
        startCounter = 1;
        ++report.droppedBytes;  // counted back when the pair completes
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

  const std::chrono::nanoseconds byteTime = channel.ByteTime();
  LinePace pace = channel.Pace();
  ReplyWindow window;
  window.requestLineBytes = FrameLineLength(request, requestLength);
  // When the first copy went out whose wait ended without a reply: its reply, and the later
  // copies', may still be on their way.
  bool timedOut = false;
  Clock::time_point firstTimedOut{};

  ++counters.exchanges;
  for (uint16_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) ++counters.repeats;
    // Nothing that came before the request went out can be its reply.
    const uint32_t discarded = channel.DiscardInput();
    counters.bytesDiscarded += discarded;
    window.requestSent = channel.Now();
    window.byteTime = pace.pacedReplies >= LinePacedReplies && !pace.fasterThanLine ? byteTime
                                                                                     : std::chrono::nanoseconds::zero();
    int32_t sent = SendFrame(channel, request, requestLength);
    if (sent < 0) return sent;
    if (trace) trace->RequestSent(request, requestLength, attempt, discarded);
    ReceiveReport report;
    int32_t result = ReceiveFrame(channel, buffer, capacity, &window, report);
    counters.staleFrames += report.staleFrames;
    if (trace) trace->ReplyReceived(buffer, result, report);
    // The pace of the line, from what the times of the replies prove. A reply that came
    // faster than the line carries shows a line that delivers at once (a pseudo-terminal, a
    // USB link): no frame is judged by its time until the line has shown its pace again. One
    // that came spread at the line's pace shows a paced line. One that proves neither (read
    // late, all at once, after it had come) changes nothing: a late reader is no evidence.
    // A reply to the first copy of a request that ended sooner than the request and the reply
    // can have crossed a line at its rate, and came faster than the line carries, shows a
    // device that answers faster than its line (a native USB device, a bridge that buffers):
    // from then on, for as long as the port stays open, nothing is judged by its time. One
    // that came spread at the line's pace may be an earlier reply sent twice, taken on a line
    // whose pace no reply had proved yet: were it taken for a fast device, no later copy sent
    // twice would be caught again. (A later copy's reply may be a late answer to an earlier
    // copy, which proves nothing of the device.) A frame dropped as too soon with nothing
    // after it may have been the reply itself, on a line that only seemed paced.
    if (result >= 0) {
      if (CameFasterThanLine(report, byteTime)) {
        pace.pacedReplies = 0;
      } else if (CameAtLinePace(report, byteTime)) {
        pace.pacedReplies = static_cast<uint16_t>(std::min<int>(pace.pacedReplies + 1, LinePacedReplies));
      }
      if (attempt == 1 && EndedTooSoon(report, window, byteTime) && CameFasterThanLine(report, byteTime)) {
        pace.fasterThanLine = true;
        pace.pacedReplies = 0;
      }
    } else if (result == LinkNoByte && report.staleFrames > 0) {
      pace.pacedReplies = 0;
    }
    channel.SetPace(pace);
    // A copy whose wait ended in silence may yet be answered late; one whose wait a
    // babbling line ended says nothing of that.
    if (result == LinkNoByte && !report.huntBounded && !timedOut) {
      timedOut = true;
      firstTimedOut = window.requestSent;
    }
    if (result == LinkNoByte || result == LinkBadChecksum) continue;
    // The replies of the copies that went unanswered may still come, as late after their
    // copy as this reply came after the first of them. (A copy answered with a damaged frame
    // has had its answer.)
    if (result >= 0 && timedOut) WaitForQuietLine(channel, QuietTimeAfter(channel, firstTimedOut));
    return result;
  }
  // Given up: what the unanswered copies may still bring back is left to come before the
  // failure is reported, so that it cannot meet the next upgrade's first request.
  if (timedOut) WaitForQuietLine(channel, QuietTimeAfter(channel, firstTimedOut));
  return LinkNoAttemptLeft;
}

namespace {

ByteChannel *installedChannel = nullptr;

}  // namespace

void SetLinkChannel(ByteChannel *channel) { installedChannel = channel; }

int32_t SendFrame(int32_t port, const uint8_t *payload, uint16_t length) {
  if (installedChannel) return SendFrame(*installedChannel, payload, length);
  PortChannel channel(port);
  return SendFrame(channel, payload, length);
}

int32_t ReceiveFrame(int32_t port, uint8_t *buffer, uint16_t capacity) {
  if (installedChannel) return ReceiveFrame(*installedChannel, buffer, capacity);
  PortChannel channel(port);
  return ReceiveFrame(channel, buffer, capacity);
}

int32_t Transact(int32_t port, uint8_t *buffer, uint16_t requestLength, uint16_t capacity, uint16_t attempts) {
  if (installedChannel) return Transact(*installedChannel, buffer, requestLength, capacity, attempts);
  PortChannel channel(port);
  return Transact(channel, buffer, requestLength, capacity, attempts);
}

int32_t WriteUnframed(int32_t port, const uint8_t *data, uint16_t length) {
  if (installedChannel) return installedChannel->Write(data, length);
  PortChannel channel(port);
  return channel.Write(data, length);
}
