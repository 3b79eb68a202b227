// Runs the built vantor2-cli as a production line would: arguments, stdout a pipe or a
// raw pseudo-terminal, stderr a pipe, and a watcher that may send a signal once the output
// shows something.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "cli/records/json_text.h"
#include "tests/support/json_lines.h"

namespace clitest {

using ProgramRun = CliOutcome;

struct RunControl {
  bool terminal = false;  // stdout on a raw pseudo-terminal instead of a pipe
  unsigned short columns = 0;        // its width at the start (see CliRun)
  unsigned short resizeColumns = 0;  // its width once whenOutput returns SIGWINCH
  // Called with stdout and stderr so far; a signal number it returns is sent (once).
  std::function<int(const std::string &out, const std::string &err)> whenOutput;
};

ProgramRun RunProgram(const std::vector<std::string> &args, const RunControl &control = {});

// Every line of `text` as a flat JSON object, checked (tests/support/json_lines.h).
using testsupport::JsonLines;
using testsupport::LinesRead;

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string &text, const std::string &part);

}  // namespace clitest

namespace clitest {

// An Intel HEX data record at `offset`.
std::string HexRecord(uint16_t offset, const std::vector<uint8_t> &data);

}  // namespace clitest
