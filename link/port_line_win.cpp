// Whether the line of an open port has gone away, on Windows: the handle does not tell it
// without a request on the line, so a port is taken as there until a read or write fails.
#include "port.h"

bool PortLineGone(int32_t) { return false; }
