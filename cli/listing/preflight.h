// --dry-run with --port: a preflight for a line station. Each port is opened as an upgrade
// opens it (exclusively, with the line settings), closed again at once with everything put
// back as it was found, and nothing is sent on it: not a byte, not a wake-up line. What it
// tells is whether the upgrade could open the port now (not held by another program, the
// permission there) and what lies behind the name.
#pragma once

#include <cstdio>
#include <string>

struct PortCheck {
  std::string port;    // as given
  std::string behind;  // what the name leads to: "/dev/ttyUSB0 - FTDI FT232R USB UART,
                       // serial A1B2C3", "nothing connected" (ComNameSummary)
  bool opens = false;  // the port could be opened for the upgrade
  std::string reason;  // when not: why, in the words "Wrong COM Settings" goes with
  std::string remedy;  // and what to do about it
};

// Opens `port` exclusively and closes it again; sends nothing. Leaves no port selected.
PortCheck CheckPort(const std::string &port);

// "COM1   can be opened: /dev/ttyUSB0 - FTDI ...", or "COM4   cannot be opened (Wrong COM
// Settings): REASON. REMEDY", the names padded to `width`.
void PrintPortCheck(std::FILE *out, const PortCheck &check, size_t width);
// The check as one JSON object ("event": "port_check").
void PrintPortCheckJson(std::FILE *out, const PortCheck &check);
