// vantor2_simulate: the whole upgrade against the virtual device in virtual time, under many
// seeded fault schedules, checking that success means installed (see simulation.h). Prints
// one line per violated property with the seed that replays it, and a last line
// "N schedules, N successes, N failures, N violations". Exit code 0 when nothing was
// violated, 1 when something was, 2 for a usage error.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/simulation/fault_schedule.h"
#include "tests/simulation/simulation.h"

namespace {

// Printed to stdout for --help, which exits 0, and to stderr after an unknown option, which exits
// 2.
const char Usage[] =
    R"(Usage: vantor2_simulate [--schedules N] [--seed S] [--verbose]
       vantor2_simulate --replay SEED [--verbose] [--trace]

Runs the upgrade against the virtual device in virtual time under N fault schedules
(default 1000), the i-th made from the seed S + i (default S 1), and checks for each that
an upgrade that ends in "Programming Succesfull" leaves the device's memory as the image
says, that one that fails says so with a code, that none outlasts its bound in virtual
time, and that after a failure an upgrade on a clean line succeeds.

  --schedules N   how many schedules
  --seed S        the first schedule's seed
  --replay SEED   run the one schedule of this seed (as printed with a violation)
  --verbose       a line for every schedule: its faults and how the upgrade ended
  --trace         every request, reply and quiet wait with its virtual time
  --help          this text

Exit code 0 when no property was violated, 1 when one was, 2 for a usage error.
)";

// Base 0 lets strtoull read the prefix, so "0x10" gives 16 and "010" gives 8. A leading '-' is
// refused first because strtoull would accept it and wrap: "-1" would become 18446744073709551615.
// `out` may be overwritten even when the result is false, so callers must not use it then.
bool Number(const char *text, uint64_t &out) {
  if (!text || !*text || *text == '-') return false;
  // strtoull sets errno on overflow but never clears it, so a stale value would make a good number
  // look bad.
  errno = 0;
  char *end = nullptr;
  out = std::strtoull(text, &end, 0);
  // Stopping before the terminator means trailing text, as in "12x", or no digits at all, as in
  // "abc".
  return errno == 0 && *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t schedules = 1000, seed = 1, replay = 0;
  bool replaying = false, verbose = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Null when the option is the last argument; Number refuses null, so a missing value ends in
    // the "needs a number" message.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (name == "--help") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (name == "--verbose") {
      verbose = true;
      // Skips the extra ++i below, which would swallow the next option as this flag's value.
      continue;
    } else if (name == "--trace") {
      trace = true;
      continue;
    } else if (name == "--schedules") {
      // Zero is refused because a run that checked nothing would still exit with 0.
      ok = Number(value, schedules) && schedules > 0;
    } else if (name == "--seed") {
      ok = Number(value, seed);
    } else if (name == "--replay") {
      ok = Number(value, replay);
      replaying = true;
    } else {
      std::fprintf(stderr, "vantor2_simulate: unknown option '%s'\n%s", name.c_str(), Usage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "vantor2_simulate: %s needs a number\n", name.c_str());
      return 2;
    }
    ++i;
  }
  // Done after parsing so that --replay wins wherever it stands: "--replay 7 --schedules 50" runs
  // seed 7 once.
  if (replaying) {
    schedules = 1;
    seed = replay;
  }

  // Built once, since the constructor loads the image and works out the expected memory; each Run
  // then starts a fresh World from the same initial memory.
  sim::Simulation simulation;
  if (trace) simulation.TraceTo(stdout);
  uint64_t successes = 0, failures = 0, violations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < schedules; ++i) {
    // With seed 5 the third schedule (i = 2) comes from seed 7, and --replay 7 builds that same
    // schedule with i = 0.
    const sim::FaultSchedule schedule = sim::ScheduleFromSeed(seed + i);
    const sim::Verdict verdict = simulation.Run(schedule);
    (verdict.succeeded ? successes : failures) += 1;
    if (verbose)
      std::printf("seed %llu: %s in %.1f s: %s\n", static_cast<unsigned long long>(schedule.seed),
                  verdict.succeeded ? "success" : "failure", verdict.seconds, schedule.Describe().c_str());
    // One schedule can break several properties, so the violation count can exceed the schedule
    // count.
    for (const std::string &violation : verdict.violations) {
      ++violations;
      std::printf("violation: %s (%s); replay with --replay %llu\n", violation.c_str(), schedule.Describe().c_str(),
                  static_cast<unsigned long long>(schedule.seed));
    }
    // Keeps the finished schedules' lines if a later run crashes or hangs while stdout is
    // buffered.
    std::fflush(stdout);
  }
  // Real time for the whole batch, unlike verdict.seconds, which is virtual.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Goes to stderr because it varies between runs, leaving the totals as the last line on stdout.
  std::fprintf(stderr, "%.1f s, %.0f schedules per second\n", seconds, static_cast<double>(schedules) / seconds);
  std::printf("%llu schedules, %llu successes, %llu failures, %llu violations\n",
              static_cast<unsigned long long>(schedules), static_cast<unsigned long long>(successes),
              static_cast<unsigned long long>(failures), static_cast<unsigned long long>(violations));
  // Failed upgrades alone do not change the exit code; a failure that keeps the properties is an
  // accepted outcome.
  return violations == 0 ? 0 : 1;
}
