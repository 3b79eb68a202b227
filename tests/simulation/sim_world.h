// The simulated world of one upgrade: a serial line and a Vantor device on a virtual clock.
// The tool's real link runs on it unchanged (it is the channel installed at the link's seam):
// each read waits in virtual time for the next byte or its 280 ms time-out, each write puts a
// byte on the line. The device is the virtual device's own model (memory, bootloader,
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

#include "codec.h"
#include "device_model.h"
#include "fault_schedule.h"
#include "frame.h"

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

private:
  enum class Mode { Firmware, Handover, Bootloader };
  struct Timed {
    Clock::time_point at;
    uint8_t value;
  };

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
  // When a burst of this length can start on the device's side of the line, at `ready` or later.
  Clock::time_point LineFreeFor(Clock::time_point ready, Nanos length);

  const FaultSchedule &schedule_;
  bool faults_ = true;
  devsim::DeviceMemory memory_;

  Clock::time_point now_{};
  LinePace pace_;
  uint64_t calls_ = 0;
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
