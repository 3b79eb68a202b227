// Simulation benchmark: prints figures, asserts nothing. Runs the upgrade in virtual time
// under 100,000 seeded fault schedules (or as many as the first argument says) and prints
// the schedules per second, the violations (there should be none) and how the virtual
// durations of the upgrades spread, for those that succeeded and those that failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/simulation/fault_schedule.h"
#include "tests/simulation/simulation.h"

namespace {

double At(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5))];
}

void PrintSpread(const char *what, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  std::printf("  %-10s %7zu   min %6.1f  p10 %6.1f  p50 %6.1f  p90 %6.1f  p99 %6.1f  max %6.1f s\n", what,
              seconds.size(), At(seconds, 0), At(seconds, 0.1), At(seconds, 0.5), At(seconds, 0.9), At(seconds, 0.99),
              At(seconds, 1));
}

}  // namespace

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
  sim::Simulation simulation;
  std::vector<double> succeeded, failed;
  long violations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const sim::FaultSchedule schedule = sim::ScheduleFromSeed(seed + static_cast<uint64_t>(i));
    const sim::Verdict verdict = simulation.Run(schedule);
    (verdict.succeeded ? succeeded : failed).push_back(verdict.seconds);
    for (const std::string &v : verdict.violations) {
      ++violations;
      std::printf("violation: %s; replay with vantor2_simulate --replay %llu\n", v.c_str(),
                  static_cast<unsigned long long>(schedule.seed));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld schedules in %.1f s: %.0f upgrades of 1,435 exchanges per second (target at least 1,000)\n", count,
              seconds, static_cast<double>(count) / seconds);
  std::printf("%zu successes, %zu failures, %ld violations\n", succeeded.size(), failed.size(), violations);
  std::printf("virtual time of the first upgrade (wake-up half included):\n");
  PrintSpread("succeeded", succeeded);
  PrintSpread("failed", failed);
  std::vector<double> all = succeeded;
  all.insert(all.end(), failed.begin(), failed.end());
  PrintSpread("all", all);
  return 0;
}
