// The tool's version and the form of a run id; the rest is per platform.
#include "cli/records/run_identity.h"

#ifndef VANTOR2_VERSION
#define VANTOR2_VERSION "unknown"
#endif

const char *ToolVersion() { return VANTOR2_VERSION; }

bool IsRunId(const std::string &text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
