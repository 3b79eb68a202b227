// The command line of vantor2-cli: what it asks for, read from argv, and the help text.
#pragma once

#include <string>

// What one run of the tool was asked to do.
struct CliOptions {
  std::string portName;  // --port NAME
  bool portGiven = false;
  std::string hexPath;   // --hex FILE; empty for the built-in image
  bool help = false;     // --help / -h
  bool version = false;  // --version
};

// Reads the arguments into `options`. Returns 0, or ExitUsage after saying on stderr what is
// wrong. --help and --version end the reading at once (the rest is not examined).
int ParseOptions(int argc, char **argv, CliOptions &options);

// The text --help prints.
extern const char *const HelpText;
