// What the console says after "Programming error".
#include "cli/run/failure_report.h"

#include <cstdio>
#include <string>

#include "upgrade/failure_text.h"
#include "upgrade/upgrade.h"

// Prints an upgrade failure's details one line at a time, each with the program's name in front;
// the form without an argument takes the last failure.
void ReportFailure() { ReportUpgradeFailure(LastUpgradeFailure()); }

void ReportUpgradeFailure(const UpgradeFailure &failure) {
  for (const std::string &line : UpgradeFailureLines(failure))
    std::fprintf(stderr, "vantor2-cli: %s\n", line.c_str());
}
