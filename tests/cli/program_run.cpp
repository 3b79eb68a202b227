/*
 * Copies a test's arguments and terminal settings into one CliRun for RunCliProcess, and holds
 * small helpers for searching captured output and building HEX input.
 */
#include "tests/cli/program_run.h"

#include "tests/support/hex_record.h"

#include <gtest/gtest.h>


#include <sstream>

namespace clitest {

ProgramRun RunProgram(const std::vector<std::string> &args, const RunControl &control) {
  CliRun run;
  run.args = args;
  run.terminal = control.terminal;
  run.columns = control.columns;
  run.resizeColumns = control.resizeColumns;
  run.whenOutput = control.whenOutput;
  return RunCliProcess(run);
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  // getline drops the newline and also yields an unterminated last line; an empty `part` matches
  // every line.
  while (std::getline(lines, line))
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace clitest

namespace clitest {

std::string HexRecord(uint16_t offset, const std::vector<uint8_t> &data) {
  // Type 0x00 marks data in Intel HEX.
  return testsupport::HexRecordText(0x00, offset, data);
}

}  // namespace clitest
