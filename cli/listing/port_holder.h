// Which processes hold a serial device open, as far as the system tells an unprivileged
// user: the console names them when a port is in use.
#pragma once

#include <string>

// "minicom (process 1234)", several joined by ", "; empty when the system cannot tell (the
// holder runs as another user and takes no lock, or the platform gives no such view). This
// process is never named.
std::string PortHolders(const std::string &device);
