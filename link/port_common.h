// What the platform files of the port share (port_unix.cpp, port_win.cpp): the COM name
// check and the record of why the last open failed. Not for use outside link/.
#pragma once

#include <string>

#include "link/port.h"

// The number n of a name "COM1".."COM11" (upper case, no leading zero, nothing after the
// number); 0 for every other name.
int ComPortNumber(const std::string &name);

// The number n of a name "COM1".."COM<highest>" in any letter case ("com5", "Com12"), with no
// leading zero and nothing after the number; 0 for every other name. Windows takes COM names
// in any case, and USB adapters there often get numbers above 11.
int ComPortNumberAnyCase(const std::string &name, int highest);

// Records why the last OpenComPort failed (PortError::None after a success): the device
// path it concerned and, for PortError::Other, the system's message.
void RecordPortError(PortError error, const std::string &path, const std::string &detail = "");

// The platform's advice after a permission failure, e.g. " (is the user in the dialout
// group?)"; empty where there is none. Each platform file defines it.
const char *PermissionAdvice();
