// What the console says after "Programming error": the failed step, its address and the
// link code in words (the words are upgrade/failure_text.h's, which the window shares).
#pragma once

// Writes the details of LastUpgradeFailure() to stderr.
void ReportFailure();
