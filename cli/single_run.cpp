// One upgrade of one port.
#include "single_run.h"

#include <cstdio>
#include <string>

#include "console_platform.h"
#include "console_view.h"
#include "exit_codes.h"
#include "failure_report.h"
#include "image_load.h"
#include "image_table.h"
#include "port.h"
#include "start_timer.h"
#include "upgrade.h"

namespace {

// Runs one upgrade from the console: loads and plans the image, opens the port, runs the sequence
// and turns the outcome into an exit code. A refused image or port returns before the sequence
// starts. The sequence reports to the view set with SetUpgradeView, and the text left there
// decides success.
const char InterruptMessage[] =
    "vantor2-cli: interrupted; the device may hold a partial image, run the upgrade again\n";

}  // namespace

int RunSinglePort(const CliOptions &options) {
  const std::string &portName = options.portName;
  const std::string &hexPath = options.hexPath;
  const bool stdoutIsTerminal = StdoutIsTerminal();
  InstallInterruptHandler(InterruptMessage, ExitInterrupted, stdoutIsTerminal);

  const std::string loadProblem = LoadImage(hexPath);
  if (!loadProblem.empty()) {
    std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", loadProblem.c_str());
    return ExitUsage;
  }
  const UpgradePlan plan = PlanUpgrade();

  SelectPort(portName);
  // SelectPort returns nothing here; a handle of -1 is how its failure shows.
  if (PortHandle == -1) {
    std::string reason = LastPortErrorText();
    // The hint is added only when the reason does not already name the group.
    if (LastPortError() == PortError::PermissionDenied && reason.find("dialout") == std::string::npos)
      reason += " (add the user to the dialout group)";
    std::fprintf(stderr, "vantor2-cli: Wrong COM Settings: %s\n", reason.c_str());
    return ExitUsage;
  }

  const std::string device = PortDevicePath(portName);
  std::printf("vantor2-cli: %d image bytes from %s; %d program-memory and %d data-EEPROM blocks to write\n",
              static_cast<int>(ImageTable.RecordCount), hexPath.empty() ? "the built-in image" : hexPath.c_str(),
              static_cast<int>(plan.programWrites), static_cast<int>(plan.eepromWrites));
  // The device is printed only where it differs from the name given, as in "port COM3 =
  // /dev/ttyUSB0".
  std::printf("vantor2-cli: port %s%s%s; waking the bootloader (about 3 s)\n", portName.c_str(),
              device != portName ? " = " : "", device != portName ? device.c_str() : "");
  // Piped output is buffered, so without this the line could appear only after the wait it
  // announces.
  std::fflush(stdout);

  ConsoleView view(plan, stdoutIsTerminal);
  SetUpgradeView(&view);
  OnUpgradeButton();
  // As the window's event loop: the timer's handler runs once the button's handler has
  // returned and the timer is due.
  RunStartTimerWhenDue(view.Timer());
  // The view is a local, so the global pointer to it must be cleared before returning.
  SetUpgradeView(nullptr);
  CloseComPort(PortHandle);  // leaves the device's exclusive mode and flags as found

  if (view.Text() == ProgrammingSuccessText) return ExitSuccess;
  ReportFailure();
  return ExitProgrammingError;
}
