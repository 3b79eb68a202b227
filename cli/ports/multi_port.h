// Several ports in one run: each port is upgraded by a child process that runs this
// program for that port alone (the upgrade's state is process-wide), all at the same time.
// The parent reads and checks the image once and hands a --hex file's bytes to every child
// on its standard input with their CRC-32 (the children never read the file), then starts,
// watches and reports: it reads each child's JSON events from a pipe, shows one bar line
// per port on a terminal (plain lines prefixed by the port otherwise), forwards the events
// with --json, and ends with a summary table and the run's one image CRC. A port whose
// result names another file CRC-32 than the run's is not counted as a success.
#pragma once

#include "cli/run/options.h"

// Runs the upgrade on every port of the options. Returns 0 when every port succeeded, 1
// when any failed (a port that cannot be opened included) or the upgrade refuses the image
// (nothing started), 2 for a refused HEX file (nothing started), 130 after an interrupt
// (every child stopped).
int RunManyPorts(const CliOptions &options);

// --watch: upgrades each serial device that appears (watch_devices.h), once, by a child of
// its own as above, reporting each as it ends, until an interrupt; then stops the running
// children, prints the summary of every device upgraded, and returns 130. Returns 2 at once
// when the watch cannot be set up or for a refused HEX file, 1 for an image the upgrade
// refuses (nothing started).
int RunWatch(const CliOptions &options);
