// The command line of vantor2-cli.
#include "options.h"

#include <cstdio>

#include "exit_codes.h"

// Turns argv into CliOptions in one pass from left to right, stopping at the first help or version
// request or the first error. TakeValue recognises an option with a value and moves the shared
// index past it; Usage reports a problem and supplies the exit code that ParseOptions returns. A
// const at namespace scope is private to its file by default, so the extern declaration in
// options.h must stay included for other files to link to this text.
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
    "                tool. The file is read before the port is opened; a file that cannot\n"
    "                be read, is not Intel HEX or holds no data is refused.\n"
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
    "  2    usage error, the port cannot be opened (\"Wrong COM Settings\"), or the HEX\n"
    "       file cannot be loaded; nothing was sent\n"
    "  130  interrupted (Ctrl-C or SIGTERM); the device may hold a partial image\n";

namespace {

// Returns the exit code so that a caller can report and leave in one statement.
int Usage(const char *problem) {
  std::fprintf(stderr, "vantor2-cli: %s\nUsage: vantor2-cli --port NAME [--hex FILE]  (see --help)\n", problem);
  return ExitUsage;
}

// Takes "--name VALUE" or "--name=VALUE". Returns false for a different option.
bool TakeValue(const std::string &name, int argc, char **argv, int &i, std::string &value, bool &missing) {
  const std::string arg = argv[i];
  if (arg == name) {
    // The name is the last argument. True is still returned, so the caller reports a missing value
    // rather than an unknown argument.
    if (i + 1 >= argc) {
      missing = true;
      return true;
    }
    // Advances the caller's loop index, so the value is not read again as an option. It is taken
    // whatever it looks like: "--port --hex" gives the port name "--hex".
    value = argv[++i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    // For "--port=COM3" the text from position 7 on is "COM3"; for "--port=" it is empty, and
    // missing stays false.
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int ParseOptions(int argc, char **argv, CliOptions &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns before the check for --port at the end, so help needs no port. A wrong argument
    // placed earlier is still refused first.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return 0;
    }
    if (arg == "--version") {
      options.version = true;
      return 0;
    }
    bool missing = false;
    // Given twice, the last --port wins.
    if (TakeValue("--port", argc, argv, i, options.portName, missing)) {
      if (missing) return Usage("--port needs a port name");
      options.portGiven = true;
      continue;
    }
    std::string file;
    if (TakeValue("--hex", argc, argv, i, file, missing)) {
      // An empty name must be refused here: an empty hexPath means the built-in image, so "--hex="
      // would otherwise install that one unnoticed.
      if (missing || file.empty()) return Usage("--hex needs a file name");
      options.hexPath = file;
      continue;
    }
    return Usage(("unknown argument '" + arg + "'").c_str());
  }
  // Checked after the loop, so the options may come in either order; "--port=" sets portGiven but
  // is caught by its empty name.
  if (!options.portGiven || options.portName.empty()) return Usage("--port NAME is required");
  return 0;
}
