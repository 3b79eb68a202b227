// What the console says after "Programming error": the failed step, its address and the
// link code in words (the words are upgrade/failure_text.h's, which the window shares).
#pragma once

#include "upgrade/upgrade.h"

// Writes the details of LastUpgradeFailure() to stderr.
void ReportFailure();
// Writes the details of `failure` to stderr, as ReportFailure does.
void ReportUpgradeFailure(const UpgradeFailure &failure);
