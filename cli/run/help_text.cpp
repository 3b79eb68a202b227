// The text of vantor2-cli --help: one text for every platform. What differs - how a port is
// named, what the watch looks at, the words for the console - stands in marked paragraphs: a
// line "#windows" or "#linux" begins one, a line "#end" ends it, and a paragraph is kept only
// in the text of its platform. Everything else is said once, for both.
#include "cli/run/help_text.h"

#include <sstream>

namespace {

// Builds the --help text from one marked-up source string. HelpTextFor walks that string line by
// line with a single flag that says whether the current line belongs to the wanted platform, drops
// the marker lines and joins the rest. HelpText keeps the result for the platform the program is
// compiled for, so repeated calls do not filter the source again. OwnConsoleText stands apart: it
// is a constant of its own, chosen by the preprocessor rather than by the markers, and HelpTextFor
// never adds it.
const char *const HelpSource =
    "#windows\n"
    "Usage: vantor2-cli --port COMn [--port COMn ...] [--hex FILE] [--json] [--log FILE]\n"
    "#end\n"
    "#linux\n"
    "Usage: vantor2-cli --port NAME [--port NAME ...] [--hex FILE] [--json] [--log FILE]\n"
    "#end\n"
    "                   [--station NAME] [--tag KEY=VALUE ...] [--quiet | --verbose]\n"
    "       vantor2-cli --watch [--match PATTERN ...] [--hex FILE] [--json] [--log FILE]\n"
    "                   [--station NAME] [--tag KEY=VALUE ...] [--quiet | --verbose]\n"
    "#windows\n"
    "       vantor2-cli --dry-run [--port COMn ...] [--hex FILE] [--json]\n"
    "#end\n"
    "#linux\n"
    "       vantor2-cli --dry-run [--port NAME ...] [--hex FILE] [--json]\n"
    "#end\n"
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
    "#windows\n"
    "  --port COMn   the serial port, by the COM number the Device Manager shows under\n"
    "                \"Ports (COM & LPT)\": \"USB Serial Port (COM3)\" is --port COM3.\n"
    "                COM1 .. COM256, in either letter case; any other serial device by its\n"
    "                device name, e.g. \\\\.\\CNCA0. --list-ports shows the machine's ports.\n"
    "                The port is held for exclusive use: close a terminal program that\n"
    "                has it open first.\n"
    "#end\n"
    "#linux\n"
    "  --port NAME   the serial port: COM1 .. COM11, or a device path beginning with '/'\n"
    "                (e.g. /dev/ttyUSB0). COMn is the symbolic link\n"
    "                $XDG_CONFIG_HOME/vantor2/ports/COMn (default ~/.config/vantor2/ports/COMn)\n"
    "                when it exists, else /dev/ttyS<n-1> (COM1 = /dev/ttyS0) when a UART is\n"
    "                behind it, else a USB or ACM adapter present: the adapters take the\n"
    "                COM numbers left free from COM1 up, in the order of their\n"
    "                /dev/serial/by-path names (--list-ports shows the mapping). The port\n"
    "                is held for exclusive use; opening it needs read and write access\n"
    "                (on most systems membership of the dialout group).\n"
    "#end\n"
    "                Given more than once, every port is upgraded at the same time, each by\n"
    "                a process of its own, and a summary table ends the run.\n"
    "  --watch       keep running and upgrade each serial device that appears, once, in a\n"
    "#windows\n"
    "                process of its own as with several ports: a COM port the system adds\n"
    "                (an adapter plugged in), seen by the system's device notifications and\n"
    "                by reading the COM ports again every second. Devices present at the\n"
    "                start are left alone; a device that stays is not upgraded again until\n"
    "                it has gone and come back. Ctrl-C takes no new device, stops the\n"
    "                running upgrades, prints the summary and exits with 130.\n"
    "#end\n"
    "#linux\n"
    "                process of its own as with several ports: a new entry in\n"
    "                /dev/serial/by-id, a new or changed COMn link in the ports folder, or\n"
    "                a tty that udev adds. Devices present at the start are left alone; a\n"
    "                device that stays is not upgraded again until it has gone and come\n"
    "                back. Ctrl-C takes no new device, stops the running upgrades, prints\n"
    "                the summary and exits with 130.\n"
    "#end\n"
    "  --match PATTERN\n"
    "#windows\n"
    "                with --watch, only the devices that match: the name the Device\n"
    "                Manager shows, as a pattern with the wildcards * ? [...] (e.g.\n"
    "                \"USB Serial Port*\"), or a USB vendor:product (e.g. 0403:6001). Given\n"
    "                more than once, any one matches.\n"
    "#end\n"
    "#linux\n"
    "                with --watch, only the devices that match: a /dev/serial/by-id name\n"
    "                pattern with shell wildcards (e.g. 'usb-FTDI_*') or a USB\n"
    "                vendor:product (e.g. 0403:6001). Given more than once, any one matches.\n"
    "#end\n"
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
    "  --json        one JSON object per line on standard output (start, progress, status,\n"
    "                end, result); the text meant for people goes to standard error\n"
    "#linux\n"
    "                (the fields: vantor2-cli(1))\n"
    "#end\n"
    "  --log FILE    append each port's result record (the JSON result line) to FILE, which\n"
    "                several stations may share; the other output goes on as chosen. Only\n"
    "                whole records: a record the disk takes only in part is taken back, and a\n"
    "                last line without its line end is ended first. FILE must be a regular\n"
    "#windows\n"
    "                file (or NUL); a pipe or a device is refused (exit code 2)\n"
    "#end\n"
    "#linux\n"
    "                file (or /dev/null); a pipe or a device is refused (exit code 2)\n"
    "#end\n"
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
    "#windows\n"
    "  --list-ports  list the machine's serial ports: COM name, the name the Device Manager\n"
    "                shows, maker, driver, and for USB adapters the vendor and product ids\n"
    "                and serial number\n"
    "#end\n"
    "#linux\n"
    "  --list-ports  list the machine's serial ports and the COM names mapped to devices\n"
    "#end\n"
    "  --help        show this text and exit\n"
    "  --version     print the version and exit\n"
    "  --hex-from-stdin CRC\n"
    "                internal, given by vantor2-cli to the processes it starts for several\n"
    "                ports: FILE's bytes come on standard input, with this CRC-32; refused\n"
    "#windows\n"
    "                from a console\n"
    "#end\n"
    "#linux\n"
    "                from a terminal\n"
    "#end\n"
    "  --run-id ID   internal, likewise: the run id the port's record carries\n"
    "\n"
    "Output: the status texts as the window shows them (\"Programming            \",\n"
    "\"Programming error\", \"Programming Succesfull\"), one line each, and a progress bar\n"
    "with the percent of the exchanges done, the pass's percent, the repeats (requests sent\n"
    "again after a time-out or a bad checksum), elapsed time and an estimate of the time\n"
    "#windows\n"
    "left. In a console window the bar is redrawn on one line; in a file or a pipe a line\n"
    "#end\n"
    "#linux\n"
    "left. On a terminal the bar is redrawn on one line; in a file or a pipe a line\n"
    "#end\n"
    "that starts with the elapsed seconds is printed at each quarter of each pass, and at\n"
    "least every 10 s. More repeats than 1% of the exchanges are named in the result\n"
    "(\"line quality\").\n"
    "\n"
    "#windows\n"
    "Exit codes (%ERRORLEVEL% in a batch file, $LASTEXITCODE in PowerShell):\n"
    "#end\n"
    "#linux\n"
    "Exit codes:\n"
    "#end\n"
    "  0    \"Programming Succesfull\": the image is installed (on every port)\n"
    "  1    \"Programming error\": a request failed; the message names the step and the\n"
    "       link code. The device may hold a partial image: run the upgrade again.\n"
    "       Also an image the upgrade refuses before sending anything (the message\n"
    "       names the reason, the first address and its line).\n"
    "       With several ports: any port failed, its port included that cannot be opened.\n"
    "  2    usage error, the port cannot be opened (\"Wrong COM Settings\"), or the HEX\n"
    "       file is refused; nothing was sent\n"
    "#windows\n"
    "  130  interrupted (Ctrl-C, Ctrl-Break, or the console window closed); the device may\n"
    "       hold a partial image (before the first byte is sent: nothing was sent)\n"
    "#end\n"
    "#linux\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP); the device may hold a partial image\n"
    "       (before the first byte is sent: nothing was sent)\n"
    "#end\n";

}  // namespace

// Gives either platform's text on either system, as nothing in it depends on the build. For Linux
// the source begins like this: "#windows" switches keep off, the COMn usage line is dropped,
// "#end" switches keep on, "#linux" leaves it on, the NAME usage line is kept, and after the next
// "#end" the shared "[--station NAME]" line follows. A misspelt marker raises no error; it is
// handled as a line of text.
std::string HelpTextFor(HelpPlatform platform) {
  // Every value other than Windows gives "#linux", so a further HelpPlatform value would get the
  // Linux text until this choice is extended. The marker test in the loop spells out its two
  // markers separately and would need the new one too.
  const std::string own = platform == HelpPlatform::Windows ? "#windows" : "#linux";
  // The stream works on its own copy of the string, so HelpSource stays as it is and can be
  // filtered again for the other platform.
  std::istringstream source(HelpSource);
  std::string text;
  // Starts on, so that lines ahead of the first marker would count as shared. One flag cannot
  // remember an outer paragraph, which is why paragraphs must not be nested.
  bool keep = true;
  // getline takes off the line feed, which lets the comparisons below match whole lines. A blank
  // line still counts as a line, so the gaps between sections survive. After the last "#end"
  // nothing is left to read, the call fails and no extra blank line is added.
  for (std::string line; std::getline(source, line);) {
    // Both markers are tested whatever the platform, so the other platform's marker is recognised
    // and removed as well. The match is exact: a space before or after the word makes the line
    // ordinary text, which would then show in the help.
    if (line == "#windows" || line == "#linux") {
      // Set from this marker alone and not combined with the old value, so a paragraph that
      // follows another without an "#end" between them still comes out right: for Linux,
      // "#windows" then "#linux" gives false, then true.
      keep = line == own;
      // Passes over the append below, so that a marker stays out of the text even when its
      // paragraph is kept.
      continue;
    }
    if (line == "#end") {
      // Returns to shared text whichever paragraph was open. If the "#end" of a Windows paragraph
      // were lost, the Linux text would lack the shared lines after it up to the next marker,
      // while the Windows text would still look complete; a moved marker therefore has to be
      // checked in both texts.
      keep = true;
      continue;
    }
    // Puts back the line feed that getline removed, so the result ends in one whenever a line is
    // kept, even if the source's last line had none.
    if (keep) text += line + "\n";
  }
  return text;
}

// The reference stays valid until static objects are destroyed at the end of the program, so a
// caller need not copy the text. The string is built on the first call rather than at start-up,
// and since C++11 a local static is initialised just once even when several threads make that
// first call together.
const std::string &HelpText() {
#ifdef _WIN32
  // Compilers define _WIN32 for 32-bit and 64-bit Windows alike, so both take this branch.
  static const std::string text = HelpTextFor(HelpPlatform::Windows);
#else
  // Taken by every build without _WIN32, not by Linux alone.
  static const std::string text = HelpTextFor(HelpPlatform::Linux);
#endif
  return text;
}

#ifdef _WIN32
// A const variable at namespace scope is private to its source file by default; the extern
// declaration in help_text.h is what lets other files link to this one. The text asks for Enter,
// but nothing here waits for the key: that is left to the code that prints it.
const char *const OwnConsoleText =
    "\n"
    "vantor2-cli is a console program. Open a Command Prompt or PowerShell window in this\n"
    "program's folder and run it there, for example:  vantor2-cli --port COM3\n"
    "\n"
    "Press Enter to close this window.\n";
#else
// Defined in this branch too because the header declares the name without any #ifdef, so code that
// uses it has to link on both platforms.
const char *const OwnConsoleText = "";
#endif
