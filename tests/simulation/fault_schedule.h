// A fault schedule: what goes wrong on the simulated line and in the device during one
// upgrade, chosen per copy of a request (the k-th request frame the tool puts on the line,
// repeats included) and per exchange (a request and its unchanged repeats). Made from a
// seed, or from arbitrary bytes (the fuzzer), always within the faults the tool is built to
// come through: a frame the device sends is never one the tool could take for a genuine
// reply of another request (no echo of the tool's frames, no noise holding a start pair, no
// damage that still passes the frame check, no stray copy landing in a later request's time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace sim {

enum class Fault : uint8_t {
  LoseRequest,     // the copy is lost on the line: the device never sees it
  DamageRequest,   // one of its bytes is damaged: the device's frame check refuses it
  LoseReply,       // the device carries it out; the reply is lost on the line
  DamageReply,     // one byte of the reply is damaged on the line
  LateReply,       // the reply comes `amount` ms late (up to LateReplyLimitMs)
  DuplicateReply,  // the reply is sent twice, the second `amount` byte times after the first
  NoiseBeforeReply,// `amount` stray bytes (never two 0x0F in a row) before the reply
  SlowReplyBytes,  // the reply's bytes come up to `amount` ms apart (within the read time-out)
  ResetToFirmware, // the device falls back to its running firmware instead of answering
  LineGone,        // the line goes away as the copy reaches the device
};
inline constexpr int FaultKinds = 10;
const char *FaultName(Fault fault);

struct CopyFault {
  Fault kind;
  uint32_t amount = 0;  // its size, as the kind says
  uint32_t choice = 0;  // which byte, which value, which noise: drawn once
};

// How late a single copy's reply may come and still never be taken for another request's,
// also on top of an exchange that is slow on every copy: after an unanswered copy the tool
// drains the line until it has been quiet for as long as the accepted reply took since that
// copy, plus 800 ms.
inline constexpr uint32_t LateReplyLimitMs = 800;
// How late every copy of one exchange may be answered (a device slow on that request).
inline constexpr uint32_t SlowExchangeLimitMs = 3000;
// How far apart a reply sent twice may be, in byte times, for its second copy to come while
// the next request is still on a line that runs at its pace (the tool then knows it cannot
// be that request's reply). On a line that delivers all at once the copies come together.
inline constexpr uint32_t DuplicateGapLimit = 5;

// How the tool's port hands over what came: each byte as it comes (a UART, a pseudo-terminal),
// or in pieces, as a USB adapter's latency timer gathers them (what came since its last tick,
// every 1 to PieceTickLimitMs). On a line at its pace pieces only add latency; on a line that
// delivers at once they are a device faster than its line whose replies come spread out.
enum class Delivery : uint8_t { AsTheyCome, Pieces };
inline constexpr uint32_t PieceTickLimitMs = 16;
// How long the system may hold the tool up before one of its reads (a loaded station, a slow
// machine, a debugger): the reply it waits for meanwhile piles up in the driver.
inline constexpr uint32_t ToolLateLimitMs = 50;

struct FaultSchedule {
  uint64_t seed = 0;
  bool timedLine = true;           // bytes take their time at 19200 baud; else all at once
  Delivery delivery = Delivery::AsTheyCome;
  uint32_t lateReadsPerThousand = 0;  // reads before which the tool is held up 0..ToolLateLimitMs
  std::map<uint32_t, CopyFault> copies;        // by copy number, from 1
  std::map<uint32_t, uint32_t> slowExchanges;  // exchange number (from 1) -> ms every copy is late
  bool firmwareAnswers = true;     // the running firmware answers the wake-up line

  size_t FaultCount() const { return copies.size() + slowExchanges.size(); }
  // No fault of the line or the device: an upgrade must then need no repeat at all, however
  // late the tool runs, unless the device answers faster than its line (pieces on a line
  // that delivers at once), which may cost a repeat but no more time than a paced line.
  bool LineWithoutFaults() const { return FaultCount() == 0; }
  bool FasterThanItsLine() const { return !timedLine && delivery == Delivery::Pieces; }
  std::string Describe() const;
};

// A schedule from a seed: the line's kind, and faults dense (a few per hundred copies) or
// sparse (one to six in the whole upgrade), drawn over the 1,435 exchanges.
FaultSchedule ScheduleFromSeed(uint64_t seed);
// A schedule from arbitrary bytes (each two or three bytes choose one fault).
FaultSchedule ScheduleFromBytes(const uint8_t *data, size_t size);

}  // namespace sim
