// How far an upgrade is, counted in exchanges.
#include "cli/run/progress.h"

#include <algorithm>

namespace {

// One pass's stretch in the upgrade's single count of exchanges, starting where the earlier
// passes' counts end.
struct PassSpan {
  UpgradePass pass;
  int32_t first;  // index of the pass's first exchange
  int32_t count;
};

int32_t Percent(int32_t part, int32_t whole) {
  // A stretch with nothing to send counts as complete, which also avoids dividing by zero.
  if (whole <= 0) return 100;
  // Widened because part * 100 would overflow 32 bits above 21,474,836. The division rounds down:
  // 199 of 200 gives 99.
  return static_cast<int32_t>(static_cast<int64_t>(part) * 100 / whole);
}

}  // namespace

const char *PassName(UpgradePass pass) {
  switch (pass) {
  case UpgradePass::Version: return "version check";
  case UpgradePass::Erase: return "erase";
  case UpgradePass::ProgramMemory: return "program memory";
  case UpgradePass::DataEeprom: return "data EEPROM";
  case UpgradePass::Closing: return "closing request";
  }
  return "";
}

ProgressFigures ProgressAt(const UpgradePlan &plan, int32_t exchangesDone) {
  const PassSpan spans[] = {
      {UpgradePass::Version, 0, VersionRequests},
      {UpgradePass::Erase, VersionRequests, EraseRequests},
      {UpgradePass::ProgramMemory, VersionRequests + EraseRequests, plan.programWrites},
      {UpgradePass::DataEeprom, VersionRequests + EraseRequests + plan.programWrites, plan.eepromWrites},
      {UpgradePass::Closing, VersionRequests + EraseRequests + plan.programWrites + plan.eepromWrites,
       ClosingRequests},
  };
  ProgressFigures figures;
  figures.exchanges = plan.exchanges;
  // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
  figures.exchangesDone = std::clamp(exchangesDone, 0, std::max(plan.exchanges, 0));
  figures.percent = Percent(figures.exchangesDone, plan.exchanges);

  // The pass that holds the last exchange that ended; the version check before any did.
  const int32_t last = figures.exchangesDone - 1;
  // The last span starting at or before `last` wins, so the spans must stay in sending order.
  // Empty passes are skipped; before any exchange `last` is -1 and the version check stays.
  PassSpan current = spans[0];
  for (const PassSpan &span : spans)
    if (span.count > 0 && last >= span.first) current = span;
  figures.pass = current.pass;
  figures.passExchanges = current.count;
  figures.passDone = std::clamp(figures.exchangesDone - current.first, 0, current.count);
  figures.passPercent = Percent(figures.passDone, current.count);
  return figures;
}
