// vantor2-cli: installs the firmware image in a Vantor device from a terminal or a script.
// The same upgrade as the window's "Upgrade software" button, with a text progress bar.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "console_platform.h"
#include "embedded_image.h"
#include "headless_view.h"
#include "hex_file.h"
#include "hex_loader.h"
#include "image_refusal.h"
#include "image_table.h"
#include "port.h"
#include "start_timer.h"
#include "upgrade.h"

#ifndef VANTOR2_VERSION
#define VANTOR2_VERSION "unknown"
#endif

namespace {

constexpr int ExitSuccess = 0;
constexpr int ExitProgrammingError = 1;
constexpr int ExitUsage = 2;  // usage, port and file errors
constexpr int ExitInterrupted = 130;

constexpr int EraseRequests = 240;

const char *const HelpText =
    "Usage: vantor2-cli --port NAME [--hex FILE]\n"
    "\n"
    "Installs a firmware image in a Vantor device over a serial port: wakes the device's\n"
    "bootloader (ten wake-up lines, about 3 s), checks that it answers, erases the\n"
    "application area, writes program memory and the data EEPROM, then sends the closing\n"
    "request. The same upgrade as the window's \"Upgrade software\" button.\n"
    "\n"
    "Options:\n"
    "  --port NAME   the serial port: COM1 .. COM11, or a device path beginning with '/'\n"
    "                (e.g. /dev/ttyUSB0). COMn is the symbolic link\n"
    "                $XDG_CONFIG_HOME/vantor2/ports/COMn (default ~/.config/vantor2/ports/COMn)\n"
    "                when it exists, else /dev/ttyS<n-1> (COM1 = /dev/ttyS0). The port\n"
    "                is held for exclusive use; opening it needs read and write access\n"
    "                (on most systems membership of the dialout group).\n"
    "  --hex FILE    install the Intel HEX file FILE instead of the image built into the\n"
    "                tool. The file is read once, before the port is opened, and checked\n"
    "                as standard Intel HEX (record types 00, 01, 04; 02 with segment 0;\n"
    "                03 ignored): anything that is not a regular file, a line that is not\n"
    "                one whole record, an odd byte count, a line after an extended address\n"
    "                record that is not a data record, data at 0x030000, a type 05 record,\n"
    "                or no data at all is refused with its line number. Wrong checksums\n"
    "                and a missing end-of-file record are warned about. A summary line\n"
    "                gives the records, address ranges and the CRC-32 of the file's bytes.\n"
    "  --help        show this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Output: the status texts as the window shows them (\"Programming            \",\n"
    "\"Programming error\", \"Programming Succesfull\"), one line each, and a progress bar\n"
    "with percent, elapsed time and an estimate of the time left. On a terminal the bar is\n"
    "redrawn on one line; otherwise a line is printed at each quarter of each pass.\n"
    "\n"
    "Exit codes:\n"
    "  0    \"Programming Succesfull\": the image is installed\n"
    "  1    \"Programming error\": a request failed; the message names the step and the\n"
    "       link code. The device may hold a partial image: run the upgrade again.\n"
    "       Also an image the upgrade refuses before sending anything (the message\n"
    "       names the reason, the first address and its line).\n"
    "  2    usage error, the port cannot be opened (\"Wrong COM Settings\"), or the HEX\n"
    "       file is refused; nothing was sent\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP); the device may hold a partial image\n";

const char InterruptMessage[] =
    "vantor2-cli: interrupted; the device may hold a partial image, run the upgrade again\n";

std::string FormatClock(double seconds) {
  if (seconds < 0) seconds = 0;
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// Shows the upgrade on the console: the status texts as lines, the progress as a bar.
class ConsoleView : public HeadlessUpgradeView {
public:
  ConsoleView(const UpgradePlan &plan, bool terminal) : plan_(plan), terminal_(terminal) {}

  void SetStatusText(const std::string &text) override {
    HeadlessUpgradeView::SetStatusText(text);
    if (terminal_ && barOpen_) Show(true);  // the bar's last state stays on screen
    EndBar();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  void SetProgress(int position) override {
    HeadlessUpgradeView::SetProgress(position);
    if (position == 0) {
      steps_ = 0;
      started_ = Now();
      return;
    }
    ++steps_;
    Show();
  }

  void DisarmStartTimer() override {
    HeadlessUpgradeView::DisarmStartTimer();
    programmingStarted_ = Now();  // the timer's handler runs the programming half
  }

private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Now() { return Clock::now(); }
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  struct Pass {
    int number;
    const char *name;
    int done;
    int total;
  };

  Pass CurrentPass() const {
    if (steps_ <= EraseRequests) return {0, "erase", steps_, EraseRequests};
    if (steps_ <= EraseRequests + plan_.runs) return {1, "program memory", steps_ - EraseRequests, plan_.runs};
    return {2, "data EEPROM", steps_ - EraseRequests - plan_.runs, plan_.runs};
  }

  // Draws the bar: on a terminal when the figures change visibly (or when forced), else
  // as a plain line at each quarter of a pass.
  void Show(bool force = false) {
    if (steps_ == 0) return;
    const Pass pass = CurrentPass();
    const int quarter = pass.total > 0 ? pass.done * 4 / pass.total : 4;
    const int exchanges = steps_ <= static_cast<int>(plan_.exchangesDone.size())
                              ? plan_.exchangesDone[static_cast<size_t>(steps_ - 1)]
                              : plan_.exchanges;
    const int percent = plan_.exchanges > 0 ? exchanges * 100 / plan_.exchanges : 100;
    const Clock::time_point now = Now();

    if (terminal_) {
      if (!force && percent == lastPercent_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    } else {
      if (pass.number == lastPass_ && quarter <= lastQuarter_) return;
      if (quarter == 0) return;
      lastPass_ = pass.number;
      lastQuarter_ = quarter;
    }
    lastPercent_ = percent;
    lastDraw_ = now;

    constexpr int width = 24;
    const int filled = percent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');

    const double elapsed = Seconds(now - started_);
    const double working = Seconds(now - programmingStarted_);
    std::string left = "?";
    if (exchanges > 0 && programmingStarted_ != Clock::time_point{})
      left = FormatClock(working * (plan_.exchanges - exchanges) / exchanges);

    const int passPercent = pass.total > 0 ? pass.done * 100 / pass.total : 100;
    char line[160];
    std::snprintf(line, sizeof line, "[%s] %3d%%  %s pass %3d%%  elapsed %s  left ~%s", bar.c_str(), percent,
                  pass.name, passPercent, FormatClock(elapsed).c_str(), left.c_str());
    if (terminal_) {
      std::printf("\r%s\033[K", line);
      barOpen_ = true;
    } else {
      std::printf("%s\n", line);
    }
    std::fflush(stdout);
  }

  void EndBar() {
    if (!barOpen_) return;
    std::printf("\n");
    barOpen_ = false;
  }

  const UpgradePlan &plan_;
  const bool terminal_;
  int steps_ = 0;
  Clock::time_point started_ = Now();
  Clock::time_point programmingStarted_{};
  Clock::time_point lastDraw_{};
  int lastPercent_ = -1;
  int lastPass_ = -1;
  int lastQuarter_ = 0;
  bool barOpen_ = false;
};

const char *LinkCodeText(int32_t code) {
  switch (code) {
  case -1: return "a read or write on the port failed; line closed or device unplugged?";
  case -2: return "no byte arrived within the read time-out";
  case -3: return "the reply was longer than 256 bytes";
  case -4: return "the reply's checksum was wrong";
  case -5: return "no valid reply in any attempt";
  case BlockBadCommand: return "invalid request: unknown command";
  case BlockSizeBelowUnit: return "invalid request: block size below unit size";
  case BlockTooLong: return "invalid request: more than 250 data bytes";
  case BlockNotMultiple: return "invalid request: data length not a multiple of the block size";
  case BlockUnitZero: return "invalid request: unit size 0";
  case BlockUnitTooLarge: return "invalid request: unit size above 2";
  default: return "unknown code";
  }
}

void ReportFailure() {
  const UpgradeFailure failure = LastUpgradeFailure();
  if (failure.step == nullptr) {
    std::fprintf(stderr, "vantor2-cli: the upgrade did not finish\n");
    return;
  }
  const std::string step = failure.step;
  if (step == "image") {
    std::fprintf(stderr, "vantor2-cli: %s\n", DescribeImageRefusal(failure).c_str());
    return;
  }
  if (step == "version request") {
    if (failure.code >= 0)
      std::fprintf(stderr,
                   "vantor2-cli: failed step: version request: the reply counted %d bytes, 5 expected "
                   "(not the expected bootloader?); nothing was erased\n",
                   static_cast<int>(failure.code));
    else
      std::fprintf(stderr,
                   "vantor2-cli: failed step: version request: link code %d (%s); nothing was erased. "
                   "Is the device connected and powered, and is this its port?\n",
                   static_cast<int>(failure.code), LinkCodeText(failure.code));
    return;
  }
  if (step == "erase request")
    std::fprintf(stderr, "vantor2-cli: failed step: erase request %d of %d (address 0x%06X): link code %d (%s)\n",
                 static_cast<int>(failure.index) + 1, EraseRequests, static_cast<unsigned>(failure.address),
                 static_cast<int>(failure.code), LinkCodeText(failure.code));
  else
    std::fprintf(stderr, "vantor2-cli: failed step: %s at address 0x%06X (image record %d): link code %d (%s)\n",
                 failure.step, static_cast<unsigned>(failure.address), static_cast<int>(failure.index),
                 static_cast<int>(failure.code), LinkCodeText(failure.code));
  std::fprintf(stderr, "vantor2-cli: the device may hold a partial image; run the upgrade again\n");
}

int Usage(const char *problem) {
  std::fprintf(stderr, "vantor2-cli: %s\nUsage: vantor2-cli --port NAME [--hex FILE]  (see --help)\n", problem);
  return ExitUsage;
}

// Takes "--name VALUE" or "--name=VALUE". Returns false for a different option.
bool TakeValue(const std::string &name, int argc, char **argv, int &i, std::string &value, bool &missing) {
  const std::string arg = argv[i];
  if (arg == name) {
    if (i + 1 >= argc) {
      missing = true;
      return true;
    }
    value = argv[++i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Loads the image before any port is touched. Returns an empty string or the reason.
std::string LoadImage(const std::string &hexPath) {
  if (hexPath.empty()) {
    if (LoadImageFromMemo(EmbeddedImageMemo{}) != 0 || ImageTable.RecordCount <= 0)
      return "the built-in image did not load";
    return "";
  }
  // Read once, checked strictly, loaded from the same bytes; replaces the built-in image.
  HexFileReport report;
  if (LoadHexFileStrictly(hexPath, report) != 0) return report.problem;
  for (const std::string &warning : report.warnings) std::fprintf(stderr, "vantor2-cli: warning: %s\n", warning.c_str());
  std::printf("vantor2-cli: %s\n", report.summary.c_str());
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  PrepareConsoleProcess();
  std::string portName;
  std::string hexPath;
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(HelpText, stdout);
      return ExitSuccess;
    }
    if (arg == "--version") {
      std::printf("vantor2-cli %s\n", VANTOR2_VERSION);
      return ExitSuccess;
    }
    bool missing = false;
    if (TakeValue("--port", argc, argv, i, portName, missing)) {
      if (missing) return Usage("--port needs a port name");
      portGiven = true;
      continue;
    }
    std::string file;
    if (TakeValue("--hex", argc, argv, i, file, missing)) {
      if (missing || file.empty()) return Usage("--hex needs a file name");
      hexPath = file;
      continue;
    }
    return Usage(("unknown argument '" + arg + "'").c_str());
  }
  if (!portGiven || portName.empty()) return Usage("--port NAME is required");

  const bool stdoutIsTerminal = StdoutIsTerminal();
  InstallInterruptHandler(InterruptMessage, ExitInterrupted, stdoutIsTerminal);

  const std::string loadProblem = LoadImage(hexPath);
  if (!loadProblem.empty()) {
    std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", loadProblem.c_str());
    return ExitUsage;
  }
  const UpgradePlan plan = PlanUpgrade();

  SelectPort(portName);
  if (PortHandle == -1) {
    std::string reason = LastPortErrorText();
    if (LastPortError() == PortError::PermissionDenied && reason.find("dialout") == std::string::npos)
      reason += " (add the user to the dialout group)";
    std::fprintf(stderr, "vantor2-cli: Wrong COM Settings: %s\n", reason.c_str());
    return ExitUsage;
  }

  const std::string device = PortDevicePath(portName);
  std::printf("vantor2-cli: %d image bytes from %s; %d program-memory and %d data-EEPROM blocks to write\n",
              static_cast<int>(ImageTable.RecordCount), hexPath.empty() ? "the built-in image" : hexPath.c_str(),
              static_cast<int>(plan.programWrites), static_cast<int>(plan.eepromWrites));
  std::printf("vantor2-cli: port %s%s%s; waking the bootloader (about 3 s)\n", portName.c_str(),
              device != portName ? " = " : "", device != portName ? device.c_str() : "");
  std::fflush(stdout);

  ConsoleView view(plan, stdoutIsTerminal);
  SetUpgradeView(&view);
  OnUpgradeButton();
  // As the window's event loop: the timer's handler runs once the button's handler has
  // returned and the timer is due.
  RunStartTimerWhenDue(view.Timer());
  SetUpgradeView(nullptr);
  CloseComPort(PortHandle);  // leaves the device's exclusive mode and flags as found

  // A reader that went away or a full disk never stopped the upgrade; say so at the end.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    std::fprintf(stderr, "vantor2-cli: some output was lost (standard output could not be written); "
                         "the upgrade ran to its end and the exit code tells its outcome\n");
  if (view.Text() == ProgrammingSuccessText) return ExitSuccess;
  ReportFailure();
  return ExitProgrammingError;
}
