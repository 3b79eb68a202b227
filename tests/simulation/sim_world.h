// The simulated world of one upgrade: a serial line and a Vantor device on a virtual clock.
// The tool's real link runs on it unchanged (it is the channel installed at the link's seam).
// The tool's side is a port as the real one is: a read call takes every byte that has come (a
// piece), or waits in virtual time for the first to come, up to its 280 ms time-out; the link
// then takes the piece's bytes one by one, all with the piece's times. A write puts a run of
// bytes (a frame) on the line in one call. The system may hold the tool up before a read, and
// the port may hand bytes over as they come or in a USB adapter's pieces (see Delivery). The device is the virtual device's own model (memory, bootloader,
// wake-up line) behind the line, with the faults of a schedule.
//
// Everything the device does follows from what the tool wrote, so it is worked out as soon as
// a request has crossed the line: its reply is scheduled onto the tool's side at the time it
// arrives there. A line "at 19200 baud" carries one byte per ten bit times in each direction;
// a line that delivers at once (a pseudo-terminal) carries a burst of bytes in no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "link/codec.h"
#include "devsim/device_model.h"
#include "tests/simulation/fault_schedule.h"
#include "devsim/frame.h"

namespace sim {

using Clock = ByteChannel::Clock;
using Nanos = std::chrono::nanoseconds;

inline constexpr Nanos LineByteTime{520833};  // 10 bits at 19200 baud
inline constexpr Nanos ReadTimeOut = std::chrono::milliseconds(280);

class World : public ByteChannel {
public:
  World(const FaultSchedule &schedule, const devsim::DeviceMemory &memory);

  // The tool's side of the line.
  PortRead ReadByte(uint8_t &byte) override;
  bool WriteByte(uint8_t byte) override;
  int32_t Write(const uint8_t *data, uint32_t length) override;
  Arrival LastArrival() override;
  uint32_t DiscardInput() override;
  Clock::time_point Now() override { return now_; }
  Nanos ByteTime() override { return LineByteTime; }  // the tool runs its port at 19200 either way
  LinePace Pace() override { return pace_; }
  void SetPace(const LinePace &pace) override { pace_ = pace; }

  // The wake-up half's pauses, and any other wait of the tool's.
  void Wait(Nanos length) { now_ += length; }
  // From now on no more faults; a line that went away is there again (a new one: what was
  // on its way over the old one is gone). The device stays as it is.
  void CleanLine();

  devsim::DeviceMemory &Memory() { return memory_; }
  // Virtual seconds since the world began.
  double Seconds() const { return std::chrono::duration<double>(now_ - Clock::time_point{}).count(); }
  // Calls the tool made on the channel. Past CallLimit the line fails every read and write,
  // so that a run that would never end does end (and is reported).
  static constexpr uint64_t CallLimit = 200'000'000;
  bool OverCallLimit() const { return calls_ > CallLimit; }
  // The calls that reached the port: writes (one per frame or wake-up line) and read calls
  // (one per piece, or per wait that found nothing).
  uint64_t WriteCalls() const { return writeCalls_; }
  // How long the system held the tool up in all, in seconds.
  double LateSeconds() const { return std::chrono::duration<double>(late_).count(); }
  uint64_t ReadCalls() const { return readCalls_; }

private:
  enum class Mode { Firmware, Handover, Bootloader };
  struct Timed {
    Clock::time_point at;       // when it reaches the tool's side of the line
    Clock::time_point visible;  // when the port hands it over (at, or the adapter's next tick)
    uint8_t value;
  };

  // One byte the tool writes.
  bool Put(uint8_t byte);
  // The system holding the tool up, by the schedule's share of reads.
  void MaybeLate();
  // The first tick of the adapter's latency timer at `at` or later.
  Clock::time_point TickAtOrAfter(Clock::time_point at);
  // The tool-to-device direction.
  void Deliver(uint8_t byte, Clock::time_point at);
  void FrameCrossed();
  void DeviceByte(uint8_t byte, Clock::time_point at);
  void Request(const std::vector<uint8_t> &stored, Clock::time_point at);
  // The device-to-tool direction: a burst of bytes, ready to go at `ready`, the i-th byte
  // `gaps[i]` after the one before (on top of its line time).
  // Returns when its last byte arrives.
  Clock::time_point Send(const std::vector<uint8_t> &bytes, Clock::time_point ready,
                         const std::vector<Nanos> &gaps = {});
  // A reply sent twice, the second copy `gapBytes` byte times after the first on a line at its
  // pace (together on one that delivers at once, and in one piece of an adapter's).
  void SendTwice(const std::vector<uint8_t> &frame, Clock::time_point ready, uint32_t gapBytes);
  // When a burst of this length can start on the device's side of the line, at `ready` or later.
  Clock::time_point LineFreeFor(Clock::time_point ready, Nanos length);
  // Whether a byte on its way is one the tool's port has at `t` (and the line still carries).
  bool Visible(const Timed &byte, Clock::time_point t) const {
    return byte.visible <= t && !(gone_ && byte.at > goneAt_);
  }

  const FaultSchedule &schedule_;
  bool faults_ = true;
  devsim::DeviceMemory memory_;

  Clock::time_point now_{};
  LinePace pace_;
  uint64_t calls_ = 0, writeCalls_ = 0, readCalls_ = 0;

  // The tool's port: the piece the last read call brought, and when read calls began.
  std::deque<uint8_t> piece_;
  Arrival arrival_;
  Clock::time_point lastCallAt_{};
  uint64_t lateState_;
  Nanos late_{};
  bool noLateThisExchange_ = false;  // see MaybeLate
  std::vector<Clock::time_point> ticks_;
  uint64_t tickState_;
  bool gone_ = false;
  Clock::time_point goneAt_{};

  // Tool to device: when the line is free again, and the frame on its way.
  Clock::time_point toolLineFree_{};
  int startBytes_ = 0;
  bool inFrame_ = false, escaped_ = false;
  std::vector<Timed> crossing_;
  uint32_t copies_ = 0;  // request frames the tool has put on the line

  // The device.
  Mode mode_ = Mode::Firmware;
  Clock::time_point handoverEnd_{};
  Clock::time_point lastByte_{};
  devsim::WakeUpMatcher wakeUp_;
  devsim::FrameReceiver receiver_;
  const CopyFault *fault_ = nullptr;  // the fault of the copy being received
  std::vector<uint8_t> lastRequest_;
  uint32_t exchanges_ = 0;

  // Device to tool: bytes on their way, in the order they arrive; the device's side of the
  // line busy in these intervals.
  std::deque<Timed> incoming_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> busy_;
};

}  // namespace sim
