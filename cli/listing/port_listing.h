// --list-ports: the machine's serial ports with what tells them apart and the COM name
// that maps to each, then every COM name that has an entry in the ports folder, with the
// entry's target whatever it is (a pseudo-terminal included) and the entries that dangle,
// then what each of COM1..COM11 leads to under the tool's mapping (com_names.h): a link, a
// built-in port with a UART, a USB or ACM adapter, or nothing. Where the platform has no
// ports folder (Windows: the system names each port) the listing is the ports alone, and a
// record has only the fields the platform knows.
#pragma once

#include <string>
#include <vector>

#include "cli/run/options.h"

// One COM name's entry in the ports folder.
struct ComLink {
  std::string name;     // COM1 .. COM11
  std::string entry;    // the entry's path
  std::string target;   // where the link points, as written; the entry itself if not a link
  std::string device;   // the target with every link followed; "" when it dangles
  std::string kind;     // "serial port", "pseudo-terminal", "character device", "file",
                        // "folder", "other", "dangling", or "unreadable" (the entry could not
                        // be examined: the name is refused rather than taken for the built-in port)
  std::string problem;  // for "unreadable": why
};

// The entries of COM1..COM11 in the ports folder, in COM order; none where there is no folder.
std::vector<ComLink> ListComLinks();

// The COM names (COM1..COM11) that lead to `devicePath` under the tool's mapping (a link
// in the ports folder, a built-in port with a UART, an adapter), joined by ", "; "" for none.
std::string ComNamesFor(const std::string &devicePath);

// Prints the listing (with --json as objects, one per line). Returns the exit code.
int RunListPorts(const CliOptions &options);
