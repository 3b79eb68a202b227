// One upgrade in virtual time under a fault schedule, with the properties every schedule must
// keep:
// - an upgrade that ends in "Programming Succesfull" leaves the device's memory as the image
//   says (program memory 0x200..0x3DFF erased and written, the data EEPROM's upper half
//   written, nothing else changed);
// - an upgrade that fails says so, with the failed step and a code;
// - no upgrade lasts longer in virtual time than its bound (see Bound);
// - after a failure, an upgrade on a clean line with the device as the failure left it
//   succeeds and leaves the memory as the image says: the failure left nothing on the line,
//   in the tool or in the device that a new upgrade cannot get past;
// - on a line without faults the upgrade sends no request twice, however late the system
//   makes the tool and however its port hands the bytes over; a device that answers faster
//   than its line may cost repeats, but never more time than a clean upgrade at 19200 baud.
// The upgrade runs as the window runs it: the "Upgrade software" handler (image check, wake-up
// half with its pauses), then the start timer's handler (the programming half).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "devsim/device_model.h"
#include "tests/simulation/fault_schedule.h"

namespace sim {

struct Verdict {
  bool succeeded = false;   // the first upgrade ended in "Programming Succesfull"
  double seconds = 0;       // its virtual duration
  double boundSeconds = 0;
  uint64_t repeats = 0;     // requests of the first upgrade sent again
  uint64_t writeCalls = 0;  // write calls on the port during it (frames and wake-up lines)
  std::vector<std::string> violations;
};

class Simulation {
public:
  // Loads the embedded image into the image table and works out what the device must hold
  // after an upgrade. One simulation at a time per process: the upgrade's state is
  // process-wide.
  Simulation();
  Verdict Run(const FaultSchedule &schedule);
  // Prints every request, reply and quiet wait of the runs with their virtual times (for a
  // replayed schedule).
  void TraceTo(std::FILE *out) { trace_ = out; }

  // The longest a first upgrade may take under this schedule: the wake-up half, every
  // exchange at the line's pace with room to spare, and for each fault the most it can add
  // (a time-out and the hunt's bound on every attempt it costs, the wait for the line to fall
  // quiet afterwards).
  static double Bound(const FaultSchedule &schedule);
  // A clean upgrade's time on a line at 19200 baud, with a little room: what a device faster
  // than its line may cost at most.
  static constexpr double CleanPacedSeconds = 3.0 + 16.3 + 1.0;

private:
  // Empty when the memory is as the image says, else what differs first.
  std::string CompareWithImage(const devsim::DeviceMemory &memory) const;

  std::FILE *trace_ = nullptr;
  devsim::DeviceMemory initial_;
  std::vector<int16_t> programExpected_;  // per address: the byte the upgrade leaves, -1 unchanged
  std::vector<int16_t> eepromExpected_;
};

}  // namespace sim
