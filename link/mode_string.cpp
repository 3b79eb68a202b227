/*
 * Turns the text of a mode string into checked fields in three steps: split at the commas, trim
 * each field, then validate them from left to right. The first field that fails ends the parse,
 * and fields before it may already be stored in `out`.
 */
#include "link/mode_string.h"

namespace {

// Cuts the blanks around a field; false for a field that is blank or empty.
bool Trim(std::string &field) {
  const size_t first = field.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  // For " 8 " both searches give index 1, so one character is kept. Blanks inside a field stay and
  // fail the later checks.
  field = field.substr(first, field.find_last_not_of(' ') - first + 1);
  return true;
}

bool ParseBaud(const std::string &text, uint32_t &baud) {
  // Nine digits give at most 999999999, so the sum below cannot overflow 32 bits.
  if (text.empty() || text.size() > 9) return false;
  baud = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    baud = baud * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

bool ParseModeString(const char *mode, ModeString &out) {
  if (!mode) return false;
  std::string fields[4];
  int count = 1;
  for (const char *p = mode; *p != '\0'; ++p) {
    if (*p == ',') {
      // Counted before the next character is stored, so a fourth comma is refused before `fields`
      // could be indexed past its end.
      if (++count > 4) return false;
    } else {
      fields[count - 1] += *p;
    }
  }
  if (count != 4) return false;
  for (std::string &field : fields)
    if (!Trim(field)) return false;

  if (!ParseBaud(fields[0], out.baud)) return false;

  if (fields[1].size() != 1) return false;
  switch (fields[1][0]) {
  case 'N': case 'n': out.parity = 'N'; break;
  case 'E': case 'e': out.parity = 'E'; break;
  case 'O': case 'o': out.parity = 'O'; break;
  case 'M': case 'm': out.parity = 'M'; break;
  case 'S': case 's': out.parity = 'S'; break;
  default: return false;
  }

  if (fields[2].size() != 1 || fields[2][0] < '5' || fields[2][0] > '8') return false;
  out.dataBits = fields[2][0] - '0';

  if (fields[3] != "1" && fields[3] != "1.5" && fields[3] != "2") return false;
  out.stopBits = fields[3];
  return true;
}
