// What the console tells a user to do about a port it could not open. The window's words
// (upgrade/failure_text.h) speak of its port list and tooltips; the console's speak of
// its own options and, for a port in use, of the processes that hold it.
#pragma once

#include <string>

#include "link/port.h"

// One or two sentences for a port refused for `error`; `device` is the device the port name
// leads to (for a port in use, the processes that hold it are looked up there).
std::string ConsolePortRemedy(PortError error, const std::string &device);
