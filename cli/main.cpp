// vantor2-cli: installs the firmware image in a Vantor device from a terminal or a script.
// The same upgrade as the window's "Upgrade software" button, with a text progress bar.
// This file only wires the parts: options.* (the command line), single_run.* (one port,
// or the dry run), multi_port.* (several ports at once, and --watch), port_listing.* (--list-ports),
// and the platform seam console_platform.h.
#include <cstdio>

#include "cli/run/console_platform.h"
#include "cli/run/exit_codes.h"
#include "cli/run/help_text.h"
#include "cli/run/options.h"
#include "cli/ports/multi_port.h"
#include "cli/listing/port_listing.h"
#include "cli/records/record_report.h"
#include "cli/run/single_run.h"

#ifndef VANTOR2_VERSION
#define VANTOR2_VERSION "unknown"
#endif

namespace {

// Started by a double click: a console window of its own, which would close before anyone
// read a word. The program explains itself and waits for Enter; the exit code is still that
// of a missing --port.
int ExplainToADoubleClick() {
  std::fputs(HelpText().c_str(), stdout);
  std::fputs(OwnConsoleText, stdout);
  std::fflush(stdout);
  WaitForEnter();
  return ExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  PrepareConsoleProcess();
  // Until an upgrade's run has its handler: an interrupt meanwhile is then that run's.
  HoldInterruptsUntilHandled();
  if (argc <= 1 && ConsoleOfItsOwn()) {
    ReleaseInterrupts();
    return ExplainToADoubleClick();
  }
  CliOptions options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed != 0) return parsed;
  if (options.help || options.version || options.listPorts || options.dryRun) ReleaseInterrupts();
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return ExitSuccess;
  }
  if (options.version) {
    std::printf("vantor2-cli %s\n", VANTOR2_VERSION);
    return ExitSuccess;
  }
  if (options.report) return RunRecordReport(options.logPath, options.since, options.json);
  if (options.listPorts) return RunListPorts(options);
  if (options.dryRun) return RunDryRun(options);
  if (options.watch) return RunWatch(options);
  if (options.ports.size() > 1) return RunManyPorts(options);
  return RunSinglePort(options);
}
