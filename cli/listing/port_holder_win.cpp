// Which processes hold a serial device open: Windows tells no unprivileged user.
#include "cli/listing/port_holder.h"

std::string PortHolders(const std::string &) { return ""; }
