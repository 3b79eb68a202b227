// One upgrade of one port, as the console runs it: load the image, open the port, run the
// sequence, and report it to a person (ConsoleView) and, with --json, as events.
#pragma once

#include "cli/run/options.h"

// Runs the upgrade the options ask for on their one port. Returns the exit code.
int RunSinglePort(const CliOptions &options);

// --dry-run: loads the image and prints the plan. Returns the exit code.
int RunDryRun(const CliOptions &options);
