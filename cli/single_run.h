// One upgrade of one port, as the console runs it: load the image, open the port, run the
// sequence with the console view, say how it ended.
#pragma once

#include "options.h"

// Runs the upgrade the options ask for on their one port. Returns the exit code.
int RunSinglePort(const CliOptions &options);
