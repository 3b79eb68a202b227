// What a COM name of the port list leads to on this machine: the path the port layer opens
// for it, the device behind that path and a few words about it for the user. One
// implementation file per platform, chosen in CMake (com_names_unix.cpp, com_names_win.cpp).
//
// On Linux a name COMn resolves, in this order, to
//   1. its entry in the ports folder ($XDG_CONFIG_HOME/vantor2/ports/COMn), when there is
//      one (a dangling link included: the open then fails);
//   2. /dev/ttyS(n-1), when the kernel found a UART behind it;
//   3. a USB or ACM serial device (/dev/ttyUSBk, /dev/ttyACMk): the devices present that no
//      entry of the ports folder leads to take the COM numbers left free by 1. and 2. from
//      COM1 up, in the order of their /dev/serial/by-path names (by-id names, then kernel
//      names for devices without one), so that the same adapter in the same USB socket
//      keeps its COM name whatever order things were plugged in;
//   4. otherwise /dev/ttyS(n-1) all the same: nothing is connected, and the open fails.
// An entry of the ports folder that cannot be examined (any failure but "does not exist")
// refuses the name: the user named a device there, and the tool takes no other.
//
// The machine is read as the listing of its serial ports reads it (serial_devices.h): from
// /sys and /dev directly, or below VANTOR2_DEVICE_ROOT, where the device paths become
// ROOT/dev/ttyUSB0 (serial_devices_unix.h). The tests set it to a tree of their own so that
// no COM name can reach the machine's serial ports; it changes nothing else.
#pragma once

#include <string>

enum class ComNameKind {
  NotAName,  // neither COM1..COM11 nor a path: no port
  Path,      // a device path given directly ("/dev/ttyUSB0")
  Link,      // the entry in the ports folder
  Uart,      // the built-in serial port /dev/ttyS(n-1)
  Adapter,   // a USB or ACM serial device that took this free COM number
  Nothing,   // nothing behind the name; `path` is the built-in port's, which fails to open
  Refused,   // the entry in the ports folder cannot be examined; `problem` says why
};

struct ComNameTarget {
  ComNameKind kind = ComNameKind::NotAName;
  std::string path;         // what the port layer opens; "" for NotAName and Refused
  std::string entry;        // Link and Refused: the entry in the ports folder
  std::string device;       // the device node behind `path`, links followed; "" when none
  std::string description;  // "FTDI FT232R USB UART, serial A1B2C3", "built-in serial port",
                            // "pseudo-terminal"; "" when nothing is known
  std::string problem;      // Refused: "cannot read ENTRY: REASON"
};

ComNameTarget ResolveComName(const std::string &name);

// One line for the user about what the name leads to: "/dev/ttyUSB0 - FTDI FT232R USB
// UART, serial A1B2C3", "nothing connected", or why the name is refused.
std::string ComNameSummary(const std::string &name);
