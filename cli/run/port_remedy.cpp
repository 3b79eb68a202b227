// What the console tells a user to do about a port it could not open.
#include "cli/run/port_remedy.h"

#include "cli/listing/port_holder.h"

namespace {

#ifdef _WIN32
// Used as the end of a longer sentence, so it carries no full stop; the callers below add it.
const char ListPorts[] = "vantor2-cli --list-ports shows the COM name of every port Windows knows";
const char HolderExamples[] = "a terminal program, another vantor2 or vantor2-cli";
#else
const char ListPorts[] = "vantor2-cli --list-ports shows the machine's serial ports and their COM names";
const char HolderExamples[] = "a terminal program, another vantor2 or vantor2-cli, ModemManager probing a new adapter";
#endif

}  // namespace

// Only a busy port makes use of `device`; the other answers depend on the error alone, and on the
// platform.
std::string ConsolePortRemedy(PortError error, const std::string &device) {
  switch (error) {
  case PortError::None:
    return "";
  case PortError::BadName:
  case PortError::NotASerialPort:
    return std::string("Give the port of the device's adapter: ") + ListPorts + ".";
  case PortError::NoSuchDevice:
    return std::string("Connect the device's adapter and run the command again; ") + ListPorts + ".";
  case PortError::Busy: {
    // The lookup may name nobody; the advice then falls back to examples of programs that commonly
    // keep a port open.
    const std::string holders = PortHolders(device);
    if (!holders.empty()) return "It is held by " + holders + ": close that program and run the command again.";
    return std::string("Close the program that holds it (") + HolderExamples + ") and run the command again.";
  }
  case PortError::PermissionDenied:
#ifdef _WIN32
    // Windows also answers "access denied" for a serial port another program has open, so closing
    // that program comes before asking for rights.
    return "Close the program that holds it, or ask an administrator for access, and run the command again.";
#else
    return "Add the user to the dialout group (sudo adduser $USER dialout), log in again and run the command "
           "again.";
#endif
  case PortError::ConfigurationRefused:
    return "The adapter does not take 19200 baud 8N1: try another adapter or port.";
  case PortError::MapUnreadable:
    return std::string("Repair or remove that entry of the ports folder and run the command again; ") + ListPorts +
           ".";
  case PortError::OwnTerminal:
    return "Give the device's port, not the terminal this program runs in.";
  // Leaves the switch for the general advice at the end, which also serves a value outside the
  // enumeration.
  case PortError::Other:
    break;
  }
  return std::string("Run the command again, or give another port; ") + ListPorts + ".";
}
