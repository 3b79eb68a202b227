// libFuzzer target: the input's bytes choose a fault schedule (ScheduleFromBytes), and the
// whole upgrade runs against the simulated device under it. Any violated property (see
// simulation.h) aborts, with the schedule and the violation on stderr.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/simulation/fault_schedule.h"
#include "tests/simulation/simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<sim::Simulation> simulation = std::make_unique<sim::Simulation>();
  const sim::FaultSchedule schedule = sim::ScheduleFromBytes(data, size);
  const sim::Verdict verdict = simulation->Run(schedule);
  if (verdict.violations.empty()) return 0;
  for (const std::string &violation : verdict.violations)
    std::fprintf(stderr, "violation: %s (%s)\n", violation.c_str(), schedule.Describe().c_str());
  std::abort();
}
