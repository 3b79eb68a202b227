// What the console says after "Programming error": the failed step, its address and the
// link code in words.
#pragma once

#include <cstdint>

// A short explanation of a link status code or request-check code.
const char *LinkCodeText(int32_t code);

// Writes the details of LastUpgradeFailure() to stderr.
void ReportFailure();
