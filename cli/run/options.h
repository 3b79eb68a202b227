// The command line of vantor2-cli: what it asks for, read from argv (the help text is
// help_text.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What one run of the tool was asked to do.
struct CliOptions {
  std::vector<std::string> ports;  // --port NAME, in the order given; several run at once
  std::string hexPath;             // --hex FILE; empty for the built-in image
  // --hex-from-stdin CRC (internal): FILE's bytes come on standard input, as the process
  // that started this one read and checked them, with this CRC-32.
  bool hexFromStdin = false;
  uint32_t hexCrc32 = 0;
  bool json = false;               // --json: events on stdout, human output on stderr
  std::string logPath;             // --log FILE: each port's result record appended to FILE
                                   // (or odbc:CONNECTION: inserted into the line's database)
  bool report = false;             // --report: the upgrades of a time window, read from --log
  std::string since;               // --since SPAN|TIME: the report's window; empty for 24 h
  // --station NAME: the place the records name; empty for the host name.
  std::string station;
  // --tag KEY=VALUE, given any number of times: what ties a record to the unit, the lot, the
  // order, the operator. Every record carries them.
  std::map<std::string, std::string> tags;
  // --run-id ID (internal): the run id of the several-port runner that started this process,
  // for its record; empty for a new one.
  std::string runId;
  bool dryRun = false;             // --dry-run: the plan only, nothing opened or sent
  bool quiet = false;              // --quiet: only the result lines
  bool verbose = false;            // --verbose: every request and reply on stderr
  bool listPorts = false;          // --list-ports
  bool watch = false;              // --watch: upgrade each device that appears, until interrupted
  std::vector<std::string> matches;  // --match PATTERN: with --watch, only the devices that match one
  bool help = false;               // --help / -h
  bool version = false;            // --version
};

// Reads the arguments into `options`. Returns 0, or ExitUsage after saying on stderr what is
// wrong. --help and --version end the reading at once (the rest is not examined).
int ParseOptions(int argc, char **argv, CliOptions &options);

// Why KEY=VALUE cannot be a --tag ("" when it can): a KEY of 1 to 32 letters, digits, '_',
// '-' or '.', beginning with a letter; a VALUE of at most 256 bytes without control characters.
std::string TagProblem(const std::string &keyValue);

// The arguments that make this program upgrade `port` alone with the same image and
// output choices, speaking JSON: what the multi-port runner gives each child. With a --hex
// file, the child takes the file's bytes from its standard input (--hex-from-stdin) and
// checks them against `fileCrc32`, their CRC-32. The child's record carries the runner's
// `runId` and goes to the same --log file.
std::vector<std::string> ChildArguments(const CliOptions &options, const std::string &port, uint32_t fileCrc32,
                                        const std::string &runId);
