// What the console says after "Programming error".
#include "failure_report.h"

#include <cstdio>
#include <string>

#include "failure_text.h"
#include "upgrade.h"

// Fetches the latest upgrade failure and writes each of its text lines to stderr behind the
// program's name.
void ReportFailure() { ReportUpgradeFailure(LastUpgradeFailure()); }

void ReportUpgradeFailure(const UpgradeFailure &failure) {
  for (const std::string &line : UpgradeFailureLines(failure))
    std::fprintf(stderr, "vantor2-cli: %s\n", line.c_str());
}
