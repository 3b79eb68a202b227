// The mode string of a port ("19200,N,8,1"), checked the same way on every platform before
// a port file turns it into line settings.
#pragma once

#include <cstdint>
#include <string>

struct ModeString {
  uint32_t baud = 0;      // 1..999999999, digits only
  char parity = 'N';      // N, E, O, M or S (upper case)
  int dataBits = 8;       // 5..8
  std::string stopBits;   // "1", "1.5" or "2"
};

// Parses exactly four comma-separated fields: baud, parity letter, data bits, stop bits.
// Blanks around a field are allowed, the parity letter in either case. Returns false for
// anything else; `out` is then left unspecified.
bool ParseModeString(const char *mode, ModeString &out);
