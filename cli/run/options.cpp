// The command line of vantor2-cli.
#include "cli/run/options.h"

#include <cctype>
#include <cstdio>

#include "cli/run/console_platform.h"
#include "cli/run/exit_codes.h"
#include "cli/watch/match_pattern.h"
#include "link/port.h"
#include "cli/run/printable.h"
#include "cli/records/run_identity.h"

// One text per platform: a technician on Windows reads of COM numbers and the Device Manager,
// not of device paths, links and groups.
#ifdef _WIN32
const char *const HelpText =
    "Usage: vantor2-cli --port COMn [--port COMn ...] [--hex FILE] [--json] [--log FILE]\n"
    "                   [--station NAME] [--tag KEY=VALUE ...] [--quiet | --verbose]\n"
    "       vantor2-cli --dry-run [--port COMn ...] [--hex FILE] [--json]\n"
    "       vantor2-cli --list-ports [--json]\n"
    "       vantor2-cli --report --log FILE|odbc:CONNECTION [--since SPAN|TIME] [--json]\n"
    "\n"
    "Installs a firmware image in a Vantor device over a serial (COM) port: wakes the\n"
    "device's bootloader (ten wake-up lines, about 3 s), checks that it answers, erases the\n"
    "application area, writes program memory and the upper half of the data EEPROM\n"
    "(0xF00080-0xF000FF), then sends the closing request. Blocks of the lower half\n"
    "(0xF00000-0xF0007F) go out only as program-memory writes at 0xF000xx, which a\n"
    "bootloader that keeps that half for the device's own data does not store. The same\n"
    "upgrade as the window's \"Upgrade software\" button.\n"
    "\n"
    "Options:\n"
    "  --port COMn   the serial port, by the COM number the Device Manager shows under\n"
    "                \"Ports (COM & LPT)\": \"USB Serial Port (COM3)\" is --port COM3.\n"
    "                COM1 .. COM256, in either letter case; any other serial device by its\n"
    "                device name, e.g. \\\\.\\CNCA0. --list-ports shows the machine's ports.\n"
    "                The port is held for exclusive use: close a terminal program that\n"
    "                has it open first.\n"
    "                Given more than once, every port is upgraded at the same time, each by\n"
    "                a process of its own, and a summary table ends the run.\n"
    "  --hex FILE    install the Intel HEX file FILE instead of the image built into the\n"
    "                tool. The file is read before the port is opened (a file that changes\n"
    "                while it is read is refused) and checked as standard Intel HEX\n"
    "                (record types 00, 01, 04; 02 with segment 0; 03 ignored): anything that\n"
    "                is not a regular file, a line that is not one whole record, an odd byte\n"
    "                count, a line after an extended address record that is not a data\n"
    "                record, data at 0x030000, data after a segment record that follows a\n"
    "                non-zero extended linear address, a type 05 record, or no data at all\n"
    "                is refused with its line number. Wrong checksums, a missing end-of-file\n"
    "                record, data below 0x200 (never written) and data in 0xF00000-0xF0007F\n"
    "                (never written with the data-EEPROM request) are warned about. A\n"
    "                summary line gives the records, address ranges and the CRC-32 of the\n"
    "                file's bytes. One image per run: a second --hex is refused.\n"
    "  --dry-run     load the image and print the plan (records, blocks, exchanges, bytes\n"
    "                each way, the time a 19200-baud line needs); sends nothing. With\n"
    "                --port: opens each port and closes it again, and names what is behind\n"
    "                it or why it cannot be opened (exit code 2 then). An image the\n"
    "                upgrade would refuse is refused the same way (exit code 1)\n"
    "  --json        one JSON object per line on standard output (start, progress, status,\n"
    "                end, result); the text meant for people goes to standard error\n"
    "  --log FILE    append each port's result record (the JSON result line) to FILE, which\n"
    "                several stations may share; the other output goes on as chosen. Only\n"
    "                whole records: a record the disk takes only in part is taken back, and a\n"
    "                last line without its line end is ended first. FILE must be a regular\n"
    "                file (or NUL); a pipe or a device is refused (exit code 2)\n"
    "  --log odbc:CONNECTION\n"
    "                insert each record into the line's database through ODBC instead\n"
    "                (CONNECTION: DSN=line, or Driver=...;Server=...;Database=...), once the\n"
    "                upgrade has ended. The password comes from the DSN, PWDFILE=path or\n"
    "                PWDENV=NAME, never the command line. The table must be there (exit code\n"
    "                2 otherwise; the SQL files that create it come with the program).\n"
    "                Records the database cannot take now wait in a local spool and are sent\n"
    "                by the next run (--watch: every minute), each exactly once\n"
    "  --report      with --log FILE or odbc:...: the upgrades since --since (default 24h;\n"
    "                90m, 7d, or a UTC date or time such as 2026-12-01T08:00Z) by result,\n"
    "                station and port, the failure reasons and the median duration;\n"
    "                --json gives them as one object\n"
    "  --station NAME\n"
    "                the station every record names (\"station\"); default: the host name\n"
    "  --tag KEY=VALUE\n"
    "                a pair every record carries in \"tags\" (a lot, an order, an operator, a\n"
    "                unit's serial number); given more than once, each KEY once. KEY: 1 to 32\n"
    "                letters, digits, '_', '-' or '.', beginning with a letter\n"
    "  --quiet       only the result lines\n"
    "  --verbose     every request and reply in hex, with times, on standard error\n"
    "  --list-ports  list the machine's serial ports: COM name, the name the Device Manager\n"
    "                shows, maker, driver, and for USB adapters the vendor and product ids\n"
    "                and serial number\n"
    "  --help        show this text and exit\n"
    "  --version     print the version and exit\n"
    "  --hex-from-stdin CRC\n"
    "                internal, given by vantor2-cli to the processes it starts for several\n"
    "                ports: FILE's bytes come on standard input, with this CRC-32; refused\n"
    "                from a console\n"
    "  --run-id ID   internal, likewise: the run id the port's record carries\n"
    "\n"
    "Output: the status texts as the window shows them (\"Programming            \",\n"
    "\"Programming error\", \"Programming Succesfull\"), one line each, and a progress bar\n"
    "with the percent of the exchanges done, the pass's percent, the repeats (requests sent\n"
    "again after a time-out or a bad checksum), elapsed time and an estimate of the time\n"
    "left. In a console window the bar is redrawn on one line; in a file or a pipe a line\n"
    "that starts with the elapsed seconds is printed at each quarter of each pass, and at\n"
    "least every 10 s. More repeats than 1% of the exchanges are named in the result\n"
    "(\"line quality\").\n"
    "\n"
    "Exit codes (%ERRORLEVEL% in a batch file, $LASTEXITCODE in PowerShell):\n"
    "  0    \"Programming Succesfull\": the image is installed (on every port)\n"
    "  1    \"Programming error\": a request failed; the message names the step and the\n"
    "       link code. The device may hold a partial image: run the upgrade again.\n"
    "       Also an image the upgrade refuses before sending anything (the message\n"
    "       names the reason, the first address and its line).\n"
    "       With several ports: any port failed, its port included that cannot be opened.\n"
    "  2    usage error, the port cannot be opened (\"Wrong COM Settings\"), or the HEX\n"
    "       file is refused; nothing was sent\n"
    "  130  interrupted (Ctrl-C, Ctrl-Break, or the console window closed); the device may\n"
    "       hold a partial image (before the first byte is sent: nothing was sent)\n";

// What a double click shows after the help text: the console window closes as soon as the
// program ends.
const char *const OwnConsoleText =
    "\n"
    "vantor2-cli is a console program. Open a Command Prompt or PowerShell window in this\n"
    "program's folder and run it there, for example:  vantor2-cli --port COM3\n"
    "\n"
    "Press Enter to close this window.\n";
#else
const char *const HelpText =
    "Usage: vantor2-cli --port NAME [--port NAME ...] [--hex FILE] [--json] [--log FILE]\n"
    "                   [--station NAME] [--tag KEY=VALUE ...] [--quiet | --verbose]\n"
    "       vantor2-cli --watch [--match PATTERN ...] [--hex FILE] [--json] [--log FILE]\n"
    "                   [--station NAME] [--tag KEY=VALUE ...] [--quiet | --verbose]\n"
    "       vantor2-cli --dry-run [--port NAME ...] [--hex FILE] [--json]\n"
    "       vantor2-cli --list-ports\n"
    "       vantor2-cli --report --log FILE|odbc:CONNECTION [--since SPAN|TIME] [--json]\n"
    "\n"
    "Installs a firmware image in a Vantor device over a serial port: wakes the device's\n"
    "bootloader (ten wake-up lines, about 3 s), checks that it answers, erases the\n"
    "application area, writes program memory and the upper half of the data EEPROM\n"
    "(0xF00080-0xF000FF), then sends the closing request. Blocks of the lower half\n"
    "(0xF00000-0xF0007F) go out only as program-memory writes at 0xF000xx, which a\n"
    "bootloader that keeps that half for the device's own data does not store. The same\n"
    "upgrade as the window's \"Upgrade software\" button.\n"
    "\n"
    "Options:\n"
    "  --port NAME   the serial port: COM1 .. COM11, or a device path beginning with '/'\n"
    "                (e.g. /dev/ttyUSB0). COMn is the symbolic link\n"
    "                $XDG_CONFIG_HOME/vantor2/ports/COMn (default ~/.config/vantor2/ports/COMn)\n"
    "                when it exists, else /dev/ttyS<n-1> (COM1 = /dev/ttyS0) when a UART is\n"
    "                behind it, else a USB or ACM adapter present: the adapters take the\n"
    "                COM numbers left free from COM1 up, in the order of their\n"
    "                /dev/serial/by-path names (--list-ports shows the mapping). The port\n"
    "                is held for exclusive use; opening it needs read and write access\n"
    "                (on most systems membership of the dialout group).\n"
    "                Given more than once, every port is upgraded at the same time, each by\n"
    "                a process of its own, and a summary table ends the run.\n"
    "  --watch       keep running and upgrade each serial device that appears, once, in a\n"
    "                process of its own as with several ports: a new entry in\n"
    "                /dev/serial/by-id, a new or changed COMn link in the ports folder, or\n"
    "                a tty that udev adds. Devices present at the start are left alone; a\n"
    "                device that stays is not upgraded again until it has gone and come\n"
    "                back. Ctrl-C takes no new device, stops the running upgrades, prints\n"
    "                the summary and exits with 130.\n"
    "  --match PATTERN\n"
    "                with --watch, only the devices that match: a /dev/serial/by-id name\n"
    "                pattern with shell wildcards (e.g. 'usb-FTDI_*') or a USB\n"
    "                vendor:product (e.g. 0403:6001). Given more than once, any one matches.\n"
    "                A pattern that cannot match as written ('[' never closed, a '\\' that\n"
    "                escapes nothing) is refused.\n"
    "  --hex FILE    install the Intel HEX file FILE instead of the image built into the\n"
    "                tool. The file is read before the port is opened (a file that changes\n"
    "                while it is read is refused) and checked as standard Intel HEX\n"
    "                (record types 00, 01, 04; 02 with segment 0; 03 ignored): anything that\n"
    "                is not a regular file, a line that is not one whole record, an odd byte\n"
    "                count, a line after an extended address record that is not a data\n"
    "                record, data at 0x030000, data after a segment record that follows a\n"
    "                non-zero extended linear address, a type 05 record, or no data at all\n"
    "                is refused with its line number. Wrong checksums, a missing end-of-file\n"
    "                record, data below 0x200 (never written) and data in 0xF00000-0xF0007F\n"
    "                (never written with the data-EEPROM request) are warned about. A\n"
    "                summary line gives the records, address ranges and the CRC-32 of the\n"
    "                file's bytes. One image per run: a second --hex is refused.\n"
    "  --dry-run     load the image and print the plan (records, blocks, exchanges, bytes\n"
    "                each way, the time a 19200-baud line needs); sends nothing. With\n"
    "                --port: opens each port and closes it again, and names what is behind\n"
    "                it or why it cannot be opened (exit code 2 then). An image the\n"
    "                upgrade would refuse is refused the same way (exit code 1)\n"
    "  --json        one JSON object per line on stdout (start, progress, status, end,\n"
    "                result); the text meant for people goes to stderr. Fields:\n"
    "                vantor2-cli(1)\n"
    "  --log FILE    append each port's result record (the JSON result line) to FILE, which\n"
    "                several stations may share; the other output goes on as chosen. Only\n"
    "                whole records: a record the disk takes only in part is taken back, and a\n"
    "                last line without its line end is ended first. FILE must be a regular\n"
    "                file (or /dev/null); a pipe or a device is refused (exit code 2)\n"
    "  --log odbc:CONNECTION\n"
    "                insert each record into the line's database through ODBC instead\n"
    "                (CONNECTION: DSN=line, or Driver=...;Server=...;Database=...), once the\n"
    "                upgrade has ended. The password comes from the DSN, PWDFILE=path or\n"
    "                PWDENV=NAME, never the command line. The table must be there (exit code\n"
    "                2 otherwise; the SQL files that create it come with the program).\n"
    "                Records the database cannot take now wait in a local spool and are sent\n"
    "                by the next run (--watch: every minute), each exactly once\n"
    "  --report      with --log FILE or odbc:...: the upgrades since --since (default 24h;\n"
    "                90m, 7d, or a UTC date or time such as 2026-12-01T08:00Z) by result,\n"
    "                station and port, the failure reasons and the median duration;\n"
    "                --json gives them as one object\n"
    "  --station NAME\n"
    "                the station every record names (\"station\"); default: the host name\n"
    "  --tag KEY=VALUE\n"
    "                a pair every record carries in \"tags\" (a lot, an order, an operator, a\n"
    "                unit's serial number); given more than once, each KEY once. KEY: 1 to 32\n"
    "                letters, digits, '_', '-' or '.', beginning with a letter\n"
    "  --quiet       only the result lines\n"
    "  --verbose     every request and reply in hex, with times, on stderr\n"
    "  --list-ports  list the machine's serial ports and the COM names mapped to devices\n"
    "  --help        show this text and exit\n"
    "  --version     print the version and exit\n"
    "  --hex-from-stdin CRC\n"
    "                internal, given by vantor2-cli to the processes it starts for several\n"
    "                ports: FILE's bytes come on standard input, with this CRC-32; refused\n"
    "                from a terminal\n"
    "  --run-id ID   internal, likewise: the run id the port's record carries\n"
    "\n"
    "Output: the status texts as the window shows them (\"Programming            \",\n"
    "\"Programming error\", \"Programming Succesfull\"), one line each, and a progress bar\n"
    "with the percent of the exchanges done, the pass's percent, the repeats (requests sent\n"
    "again after a time-out or a bad checksum), elapsed time and an estimate of the time\n"
    "left. On a terminal the bar is redrawn on one line; otherwise a line that starts with\n"
    "the elapsed seconds is printed at each quarter of each pass, and at least every 10 s.\n"
    "More repeats than 1% of the exchanges are named in the result (\"line quality\").\n"
    "\n"
    "Exit codes:\n"
    "  0    \"Programming Succesfull\": the image is installed (on every port)\n"
    "  1    \"Programming error\": a request failed; the message names the step and the\n"
    "       link code. The device may hold a partial image: run the upgrade again.\n"
    "       Also an image the upgrade refuses before sending anything (the message\n"
    "       names the reason, the first address and its line).\n"
    "       With several ports: any port failed, its port included that cannot be opened.\n"
    "  2    usage error, the port cannot be opened (\"Wrong COM Settings\"), or the HEX\n"
    "       file is refused; nothing was sent\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP); the device may hold a partial image\n"
    "       (before the first byte is sent: nothing was sent)\n";

const char *const OwnConsoleText = "";
#endif

namespace {

// Why a name or a value cannot go into a record as given ("" when it can).
std::string TextProblem(const std::string &text, size_t longest) {
  if (text.size() > longest) return "longer than " + std::to_string(longest) + " bytes";
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  return "";
}

}  // namespace

std::string TagProblem(const std::string &keyValue) {
  const size_t equals = keyValue.find('=');
  if (equals == std::string::npos) return "not KEY=VALUE";
  const std::string key = keyValue.substr(0, equals);
  if (key.empty()) return "the KEY is empty";
  if (key.size() > 32) return "the KEY is longer than 32 characters";
  if (!std::isalpha(static_cast<unsigned char>(key[0])) || (key[0] & 0x80) != 0)
    return "the KEY must begin with a letter";
  for (unsigned char c : key)
    if (!(c < 0x80 && (std::isalnum(c) || c == '_' || c == '-' || c == '.')))
      return "the KEY may hold only letters, digits, '_', '-' and '.'";
  if (const std::string problem = TextProblem(keyValue.substr(equals + 1), 256); !problem.empty())
    return "the VALUE " + std::string(problem.rfind("holds", 0) == 0 ? "" : "is ") + problem;
  return "";
}

namespace {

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

// The options without a value.
bool TakeFlag(const std::string &arg, CliOptions &options) {
  const struct {
    const char *name;
    bool CliOptions::*flag;
  } flags[] = {{"--json", &CliOptions::json},       {"--dry-run", &CliOptions::dryRun},
               {"--quiet", &CliOptions::quiet},     {"--verbose", &CliOptions::verbose},
               {"--list-ports", &CliOptions::listPorts}, {"--watch", &CliOptions::watch}};
  for (const auto &f : flags) {
    if (arg != f.name) continue;
    options.*f.flag = true;
    return true;
  }
  return false;
}

// Eight hex digits.
bool ParseCrc32(const std::string &text, uint32_t &crc) {
  if (text.size() != 8) return false;
  crc = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    crc = crc << 4 | digit;
  }
  return true;
}

// What the options ask for together, once all are read.
int CheckCombination(const CliOptions &options) {
  if (options.quiet && options.verbose) return Usage("--quiet and --verbose exclude each other");
  if (!options.since.empty() && !options.report) return Usage("--since goes with --report");
  if (options.report) {
    // A report reads records; it upgrades nothing.
    if (options.logPath.empty()) return Usage("--report reads the records of --log FILE or --log odbc:CONNECTION");
    if (!options.ports.empty() || options.dryRun || !options.hexPath.empty() || options.hexFromStdin ||
        options.watch || !options.matches.empty() || options.listPorts || !options.runId.empty())
      return Usage("--report takes only --log, --since and --json");
    return 0;
  }
  if (options.listPorts) {
    if (!options.ports.empty() || options.dryRun || !options.hexPath.empty() || options.hexFromStdin ||
        options.watch || !options.matches.empty() || !options.logPath.empty() || !options.runId.empty() ||
        !options.station.empty() || !options.tags.empty())
      return Usage("--list-ports takes no other option");
    return 0;
  }
  if (options.dryRun && !options.logPath.empty()) return Usage("--log records upgrades; --dry-run makes none");
  if (options.dryRun && (!options.station.empty() || !options.tags.empty()))
    return Usage("--station and --tag go into the records of upgrades; --dry-run makes none");
  if (!options.matches.empty() && !options.watch) return Usage("--match goes with --watch");
  if (options.watch) {
    // The devices come as they are plugged: no port is named, and there is no plan to print.
    if (!options.ports.empty()) return Usage("--watch takes no --port: it upgrades the devices that appear");
    if (options.dryRun) return Usage("--watch and --dry-run exclude each other");
    if (options.hexFromStdin) return Usage("--hex-from-stdin is internal: it goes with --hex and one --port");
    return 0;
  }
  if (options.hexFromStdin) {
    // Only the several-port runner gives it, to a child with one port and a pipe as its input.
    if (options.hexPath.empty() || options.ports.size() != 1 || options.dryRun)
      return Usage("--hex-from-stdin is internal: it goes with --hex and one --port");
    if (StdinIsTerminal()) return Usage("--hex-from-stdin is internal: standard input is a terminal, not an image");
  }
  // A dry run needs no port; given ports, it opens each and closes it again (a preflight).
  if (options.ports.empty() && !options.dryRun) return Usage("--port NAME is required");
  // One port under two spellings ("com5" and "COM5" on Windows) is given twice too. Each name
  // is mapped to its device once: a station's hundred ports are ten thousand pairs.
  std::vector<std::string> paths;
  paths.reserve(options.ports.size());
  for (const std::string &port : options.ports) paths.push_back(PortDevicePath(port));
  for (size_t i = 0; i < options.ports.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (options.ports[i] == options.ports[k] || (!paths[i].empty() && paths[i] == paths[k]))
        return Usage(("port " + Printable(options.ports[i]) + " is given twice").c_str());
  return 0;
}

}  // namespace

int ParseOptions(int argc, char **argv, CliOptions &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return 0;
    }
    if (arg == "--version") {
      options.version = true;
      return 0;
    }
    if (TakeFlag(arg, options)) continue;
    bool missing = false;
    std::string port;
    if (TakeValue("--port", argc, argv, i, port, missing)) {
      if (missing || port.empty())
        return Usage(("--port needs a port name (" + std::string(PortNameForms()) + ")").c_str());
      options.ports.push_back(port);
      continue;
    }
    std::string crc;
    if (TakeValue("--hex-from-stdin", argc, argv, i, crc, missing)) {
      if (missing || !ParseCrc32(crc, options.hexCrc32))
        return Usage("--hex-from-stdin needs the CRC-32 of the bytes, eight hex digits");
      options.hexFromStdin = true;
      continue;
    }
    std::string pattern;
    if (TakeValue("--match", argc, argv, i, pattern, missing)) {
      if (missing || pattern.empty())
        return Usage("--match needs a /dev/serial/by-id name pattern or a USB vendor:product");
      // A pattern that cannot match as written would leave every device alone, silently.
      if (const std::string problem = MatchPatternProblem(pattern); !problem.empty())
        return Usage(("--match pattern '" + Printable(pattern) + "' is malformed: " + problem).c_str());
      options.matches.push_back(pattern);
      continue;
    }
    if (arg == "--report") {
      options.report = true;
      continue;
    }
    std::string since;
    if (TakeValue("--since", argc, argv, i, since, missing)) {
      if (missing || since.empty()) return Usage("--since needs a span (24h, 7d) or a UTC date or time");
      options.since = since;
      continue;
    }
    std::string station;
    if (TakeValue("--station", argc, argv, i, station, missing)) {
      if (missing || station.empty()) return Usage("--station needs the station's name");
      if (const std::string problem = TextProblem(station, 256); !problem.empty())
        return Usage(("--station '" + Printable(station) + "': " + problem).c_str());
      if (!options.station.empty()) return Usage("--station is given twice; a run has one station");
      options.station = station;
      continue;
    }
    std::string tag;
    if (TakeValue("--tag", argc, argv, i, tag, missing)) {
      if (missing) return Usage("--tag needs KEY=VALUE");
      if (const std::string problem = TagProblem(tag); !problem.empty())
        return Usage(("--tag '" + Printable(tag) + "': " + problem).c_str());
      const std::string key = tag.substr(0, tag.find('='));
      if (options.tags.count(key) != 0) return Usage(("--tag " + key + " is given twice").c_str());
      options.tags[key] = tag.substr(key.size() + 1);
      continue;
    }
    std::string log;
    if (TakeValue("--log", argc, argv, i, log, missing)) {
      if (missing || log.empty()) return Usage("--log needs a file name or odbc:CONNECTION");
      options.logPath = log;
      continue;
    }
    std::string runId;
    if (TakeValue("--run-id", argc, argv, i, runId, missing)) {
      if (missing || !IsRunId(runId)) return Usage("--run-id is internal: it takes 32 lower-case hex digits");
      options.runId = runId;
      continue;
    }
    std::string file;
    if (TakeValue("--hex", argc, argv, i, file, missing)) {
      if (missing || file.empty()) return Usage("--hex needs a file name");
      // One image per run: a second --hex would silently replace the first, and a line
      // station would install the file that happened to come last.
      if (!options.hexPath.empty())
        return Usage(("--hex is given twice (" + Printable(options.hexPath) + " and " + Printable(file) +
                      "); one run installs one image")
                         .c_str());
      options.hexPath = file;
      continue;
    }
    return Usage(("unknown argument '" + arg + "'").c_str());
  }
  return CheckCombination(options);
}

std::vector<std::string> ChildArguments(const CliOptions &options, const std::string &port, uint32_t fileCrc32,
                                        const std::string &runId) {
  std::vector<std::string> args{"--port", port, "--json"};
  if (!options.hexPath.empty()) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(fileCrc32));
    args.insert(args.end(), {"--hex", options.hexPath, "--hex-from-stdin", crc});
  }
  if (options.verbose) args.push_back("--verbose");
  else args.push_back("--quiet");
  if (!runId.empty()) args.insert(args.end(), {"--run-id", runId});
  if (!options.station.empty()) args.insert(args.end(), {"--station", options.station});
  for (const auto &[key, value] : options.tags) args.insert(args.end(), {"--tag", key + "=" + value});
  if (!options.logPath.empty()) args.insert(args.end(), {"--log", options.logPath});
  return args;
}
