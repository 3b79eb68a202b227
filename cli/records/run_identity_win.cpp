// The host name and random bytes on Windows: the DNS host name of the computer, and the C
// runtime's rand_s, which draws on the system's random number generator.
#define _CRT_RAND_S
#include "cli/records/run_identity.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

std::string HostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) {
    size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "";
  }
  return std::string(name, size);
}

std::string NewRunId() {
  std::string id;
  char digits[9];
  for (int i = 0; i < 4; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return "";
    std::snprintf(digits, sizeof digits, "%08x", value);
    id += digits;
  }
  return id;
}
