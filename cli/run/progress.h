// How far an upgrade is, counted in exchanges: the whole upgrade's percentage and the
// current pass's, both from the exchanges that have ended. A pass's table runs that send
// nothing take no time and so count for nothing; the whole figure reaches 100% with the
// reply to the closing request and not before.
#pragma once

#include <cstdint>

#include "upgrade/upgrade.h"

// The stretches of an upgrade, in the order their exchanges go out.
enum class UpgradePass { Version, Erase, ProgramMemory, DataEeprom, Closing };

// The name shown for a pass: "version check", "erase", "program memory", "data EEPROM",
// "closing request".
const char *PassName(UpgradePass pass);

struct ProgressFigures {
  UpgradePass pass = UpgradePass::Version;  // the pass of the last exchange that ended
  int32_t passExchanges = 0;   // exchanges that pass makes in all
  int32_t passDone = 0;        // of those, ended
  int32_t passPercent = 0;     // passDone of passExchanges, rounded down
  int32_t exchangesDone = 0;   // ended in the whole upgrade
  int32_t exchanges = 0;       // the whole upgrade's, as planned
  int32_t percent = 0;         // exchangesDone of exchanges, rounded down: 100 only at the end
};

// The figures once `exchangesDone` exchanges of the planned upgrade have ended (held
// within 0..plan.exchanges). Before the first exchange the pass is the version check at 0%.
ProgressFigures ProgressAt(const UpgradePlan &plan, int32_t exchangesDone);
