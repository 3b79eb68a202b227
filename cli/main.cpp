// vantor2-cli: installs the firmware image in a Vantor device from a terminal or a script.
// The same upgrade as the window's "Upgrade software" button, with a text progress bar.
// This file only wires the parts: options.* (the command line), single_run.* (one port,
// or the dry run), multi_port.* (several ports at once), port_listing.* (--list-ports),
// and the platform seam console_platform.h.
#include <cstdio>

#include "console_platform.h"
#include "exit_codes.h"
#include "options.h"
#include "multi_port.h"
#include "port_listing.h"
#include "single_run.h"

#ifndef VANTOR2_VERSION
#define VANTOR2_VERSION "unknown"
#endif

int main(int argc, char **argv) {
  PrepareConsoleProcess();
  CliOptions options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed != 0) return parsed;
  if (options.help) {
    std::fputs(HelpText, stdout);
    return ExitSuccess;
  }
  if (options.version) {
    std::printf("vantor2-cli %s\n", VANTOR2_VERSION);
    return ExitSuccess;
  }
  if (options.listPorts) return RunListPorts(options);
  if (options.dryRun) return RunDryRun(options);
  if (options.ports.size() > 1) return RunManyPorts(options);
  return RunSinglePort(options);
}
