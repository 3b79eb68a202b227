// Frame codec and request/reply exchange of the bootloader link.
//
// Frame on the line (both directions): 0x0F 0x0F, payload with 0x04/0x05/0x0F escaped by
// 0x05, checksum (two's complement of the payload sum, escaped likewise), 0x04.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/port.h"

// Link status codes. Transact never returns NoByte or BadChecksum.
enum LinkStatus : int32_t {
  LinkPortFailed = -1,   // a read or write call on the port failed
  LinkNoByte = -2,       // no byte arrived within the read time-out
  LinkOverflow = -3,     // the reply holds more bytes than the capacity allows
  LinkBadChecksum = -4,  // the stored reply bytes do not add up to 0 modulo 256
  LinkNoAttemptLeft = -5 // every attempt ended in -2 or -4, or none was allowed
};

// What the codec needs of a port: one-byte reads with the port's read time-out, writes of a
// run of bytes, and a few things about the line. The default implementation is the real port
// (PortChannel); tests and the fuzzer drive the codec from memory with their own.
class ByteChannel {
public:
  using Clock = std::chrono::steady_clock;

  virtual ~ByteChannel() = default;
  virtual PortRead ReadByte(uint8_t &byte) = 0;
  virtual bool WriteByte(uint8_t byte) = 0;
  // Writes a run of bytes in one call (a whole frame, the unframed wake-up line): the count
  // written, or -1. A channel that only writes bytes one at a time inherits this loop.
  virtual int32_t Write(const uint8_t *data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
      if (!WriteByte(data[i])) return i == 0 ? -1 : static_cast<int32_t>(i);
    return static_cast<int32_t>(length);
  }
  // When the byte ReadByte returned last reached the tool (see PortArrival): not before
  // `notBefore`, by `readAt`, with `bytesAfter` more bytes of its piece after it. A channel
  // that hands out bytes as they come says it came as it was read.
  struct Arrival {
    Clock::time_point notBefore{}, readAt{};
    uint32_t bytesAfter = 0;
  };
  virtual Arrival LastArrival() {
    const Clock::time_point now = Now();
    return Arrival{now, now, 0};
  }
  // Drops every byte received and not yet read; returns how many were dropped (0 when the
  // channel cannot tell, or keeps no input).
  virtual uint32_t DiscardInput() { return 0; }
  // The clock of the link's time bounds (hunt, quiet waits, the pace of replies).
  virtual Clock::time_point Now() { return Clock::now(); }
  // How long one byte takes on the line (ten bit times at the line's rate); zero when the
  // channel has no line rate.
  virtual std::chrono::nanoseconds ByteTime() { return std::chrono::nanoseconds::zero(); }
  // What Transact has learnt of the pace of the replies on this line (see LinePace), kept
  // by the channel's owner from one exchange to the next.
  virtual LinePace Pace() { return LinePace{}; }
  virtual void SetPace(const LinePace &) {}
};

// The real port as a channel: one-byte reads from the port's buffer of what the driver
// handed over (with the time of each piece), one WritePort call per frame, input dropped
// with DiscardPortInput, and the line's rate and pace kept with the open port.
class PortChannel : public ByteChannel {
public:
  explicit PortChannel(int32_t port) : port_(port) {}
  PortRead ReadByte(uint8_t &byte) override;
  bool WriteByte(uint8_t byte) override;
  int32_t Write(const uint8_t *data, uint32_t length) override;
  Arrival LastArrival() override;
  uint32_t DiscardInput() override;
  std::chrono::nanoseconds ByteTime() override;
  LinePace Pace() override;
  void SetPace(const LinePace &pace) override;

private:
  int32_t port_;
};

// Bounds of the hunt for a start pair. Bytes that keep coming less than one read time-out
// apart without making a frame (a babbling line, a slow stream of noise) would otherwise hold
// a receive for as long as they come. Once ReceiveFrameDropLimit of the bytes read by one call
// belong to no frame (noise read while hunting, frames abandoned by a new start pair, such as
// the endless run 0F 0F 11 0F 0F 11 ...), or once the receive has hunted for
// ReceiveFrameTimeLimitMs, ReceiveFrame returns LinkNoByte, so that Transact sends the request
// again (or gives up). The device may take one read time-out (280 ms) before the first byte
// of its reply; the time bound leaves more than three times that.
// A frame in progress is bounded by the read time-out of each byte and by the capacity
// (LinkOverflow), not by the time bound: a reply whose bytes come up to 280 ms apart is still
// received. One call reads at most ReceiveFrameDropLimit + 2 x capacity + 3 bytes; a reply
// after up to 4,000 bytes of stray output is still received.
inline constexpr uint32_t ReceiveFrameDropLimit = 4096;
inline constexpr uint32_t ReceiveFrameTimeLimitMs = 1000;

// Replies kept in step with their requests. The protocol has no sequence numbers: only
// timing pairs a reply with its request. Transact therefore
// - drops whatever input is waiting before it sends each request: nothing that arrived
//   before a request went out can be its reply;
// - after an exchange in which a copy of the request went unanswered, reads and drops
//   whatever the unanswered copies may still bring back, until the line has been quiet for
//   as long as the accepted reply took since the first unanswered copy went out, plus
//   LateAnswerAllowanceMs (so a device that is slow on every copy cannot push the next reply
//   aside, even when one copy's answer comes later still than the others'); that quiet time
//   is at most QuietWaitLimitMs, and the whole wait at most twice the quiet time while bytes
//   keep coming. A copy answered with a damaged frame has had its answer;
//   repeats after damaged replies alone need no wait. The same wait ends an exchange that
//   gave up with copies unanswered, so that their late replies cannot meet the next
//   upgrade's first request;
// - on a line whose replies come at the pace of a real serial line, drops a frame that ends
//   sooner than the request and the frame itself can have taken on the line: the device cannot
//   have answered a request it had not yet received, so such a frame is an earlier reply that
//   came twice or late.
// A reply that comes later than all of this (a stray copy of an answer, seconds late, that
// lands in a later request's time) cannot be told from that request's own reply; nor can a
// copy that came while the tool was held up (by the system, for longer than the request and
// the reply take on the line) and that it read together, after the fact, as one piece.
inline constexpr uint32_t QuietWaitLimitMs = 5000;
// How much later than the device's other answers to the same request one copy's answer may
// come and still be kept out of the next request's time. The accepted reply may be the first
// copy's answer taken in a later copy's time (a device slow on every copy), so the allowance
// cannot lean on the time-outs the copies waited: it is counted whole after the time the
// accepted reply took.
inline constexpr uint32_t LateAnswerAllowanceMs = 800;
// The line's pace is judged only from what the port's pieces prove (see ByteChannel::Arrival):
// when read calls began and returned, and how many bytes one call brought. A reader that runs
// late cannot make a reply look spread, nor early; it can only leave a reply unjudged.
// - A frame came at the pace of the line when even its earliest possible end came at least
//   LinePaceTolerance of the line time of all its bytes but one after its latest possible
//   start; it came faster than the line when even its latest possible end came sooner than
//   that share of its own line time after its earliest possible start. A reply of the first
//   kind makes the line paced; one of the second kind makes it unpaced; one that proves
//   neither changes nothing.
// - It ends too soon when its latest possible end comes before LinePaceTolerance of the
//   request's and its own line time (the tolerance allows for a device clock a little fast).
//   On a paced line such a frame is dropped, unless it came faster than the line carries.
// - A reply to a request's first copy taken although it ended too soon, and that came faster
//   than the line carries, proves a device that answers faster than its line (a native USB
//   device, a bridge that buffers): for as long as the port stays open, nothing more is
//   judged by its time. Such a device costs a few repeats per open port at most. A reply that
//   ended too soon but came spread as the line spreads it proves nothing of the kind: on a
//   line whose pace no reply has proved yet, it is as likely an earlier reply sent twice.
// Frames that come all at once (from a pseudo-terminal, a USB link that delivers in packets)
// are thus never judged by their time.
inline constexpr uint16_t LinePacedReplies = 1;
inline constexpr double LinePaceTolerance = 0.85;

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
// The number of bytes the frame of this payload takes on the line (start pair, escapes,
// checksum, end byte).
uint32_t FrameLineLength(const uint8_t *payload, uint16_t length);

// What one receive saw besides its result, for the log and for Transact.
struct ReceiveReport {
  uint32_t bytesRead = 0;      // every byte read
  uint32_t droppedBytes = 0;   // bytes read while hunting (noise), abandoned frames included
  uint32_t staleFrames = 0;    // whole frames dropped because they came too soon (see Transact)
  bool frameCutShort = false;  // LinkNoByte came inside a frame: the line went quiet mid-frame
  bool huntBounded = false;    // LinkNoByte came from a hunt bound, not from a quiet line
  // Of the frame returned or judged last: its first byte came after firstByteNotBefore and by
  // firstByteAt, its end byte after lastByteNotBefore and by lastByteAt, with
  // lastPieceBytesAfter more bytes in the piece it came in (see ByteChannel::Arrival).
  ByteChannel::Clock::time_point firstByteNotBefore{}, firstByteAt{};
  ByteChannel::Clock::time_point lastByteNotBefore{}, lastByteAt{};
  uint32_t lastPieceBytesAfter = 0;
  uint32_t frameLineBytes = 0;  // bytes of that frame on the line, start pair and end byte included
};

// The earliest moment a reply to the request just sent can have ended, for a line whose
// replies come at its pace: the request's own bytes and the reply's must have crossed it.
struct ReplyWindow {
  ByteChannel::Clock::time_point requestSent{};  // just before the request's first byte went out
  uint32_t requestLineBytes = 0;
  std::chrono::nanoseconds byteTime{};  // zero: frames are not judged by their time
};

// Receives one frame into buffer[0..capacity): payload and checksum byte, escapes removed.
// Returns the count stored, or LinkPortFailed, LinkNoByte, LinkOverflow, LinkBadChecksum.
// Nothing is ever stored at buffer[capacity] or beyond. LinkNoByte also when the hunt's
// bounds (ReceiveFrameDropLimit bytes, ReceiveFrameTimeLimitMs) are reached. With a window,
// a whole frame that ends before the window allows is dropped and the hunt goes on.
int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity);
int32_t ReceiveFrame(ByteChannel &channel, uint8_t *buffer, uint16_t capacity, const ReplyWindow *window,
                     ReceiveReport &report);
// Sends the first requestLength bytes of buffer and receives the reply into it, again while
// a reply times out or fails its checksum and attempts are left. Every attempt sends the
// request as given, after dropping the input waiting; when a copy went unanswered, the
// line is left to fall quiet before Transact returns (see above). Returns
// the reply's count, LinkPortFailed, LinkOverflow or LinkNoAttemptLeft.
int32_t Transact(ByteChannel &channel, uint8_t *buffer, uint16_t requestLength, uint16_t capacity,
                 uint16_t attempts);

// Counters of the link since the last ResetLinkCounters, for front ends that report what an
// upgrade cost and how good the line was.
struct LinkCounters {
  uint64_t exchanges = 0;      // Transact calls that sent a request
  uint64_t repeats = 0;        // requests sent again after a time-out or a bad checksum
  uint64_t bytesSent = 0;      // bytes written to a port (frames and the wake-up line)
  uint64_t bytesReceived = 0;  // bytes read from a port
  uint64_t bytesDiscarded = 0; // bytes dropped unread before a request went out
  uint64_t staleFrames = 0;    // frames dropped as too soon to answer their request
};
LinkCounters GetLinkCounters();
void ResetLinkCounters();

// Sees every request that Transact sends and the outcome of every receive, for a verbose
// log. Runs on the exchange's thread; set to nullptr to stop.
class LinkTrace {
public:
  virtual ~LinkTrace() = default;
  // attempt counts from 1; discarded: bytes dropped unread just before this request.
  virtual void RequestSent(const uint8_t *payload, uint16_t length, uint16_t attempt, uint32_t discarded) = 0;
  // result as ReceiveFrame returned it; buffer holds `result` bytes when it is not negative.
  virtual void ReplyReceived(const uint8_t *buffer, int32_t result, const ReceiveReport &report) = 0;
  // After a repeated exchange: the bytes read and dropped while waiting for the line to fall
  // quiet, and whether the wait ended at its bound with bytes still coming.
  virtual void QuietWaitEnded(uint32_t droppedBytes, bool bounded) { (void)droppedBytes, (void)bounded; }
};
void SetLinkTrace(LinkTrace *trace);

// The same routines on a port handle (PortHandle as the caller hands it in), and an
// unframed write of a run of bytes in one call (the wake-up line): the count the port took,
// or -1.
int32_t SendFrame(int32_t port, const uint8_t *payload, uint16_t length);
int32_t ReceiveFrame(int32_t port, uint8_t *buffer, uint16_t capacity);
int32_t Transact(int32_t port, uint8_t *buffer, uint16_t requestLength, uint16_t capacity, uint16_t attempts);
int32_t WriteUnframed(int32_t port, const uint8_t *data, uint16_t length);

// The seam where the port meets the link. The routines on a port handle normally run on the
// real port (PortChannel, with the monotonic clock). A simulation installs a channel of its
// own for the length of a run, on which every one of them runs instead, whatever handle they
// are given; its clock is then the link's clock. nullptr puts the real port back.
void SetLinkChannel(ByteChannel *channel);
