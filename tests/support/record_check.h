// Checks the JSON lines of vantor2-cli with real tools: python's json module parses every
// line and Debian's python3-jsonschema validates every result record against the schema
// the program installs (check_records.py). For the suites that read the program's JSON.
// The target defines VANTOR2_SYSTEM_PYTHON (the system's python3, where Debian's
// python3-jsonschema lives), VANTOR2_RECORD_CHECK (check_records.py) and
// VANTOR2_RECORD_SCHEMA (the schema file).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace recordcheck {

// The faults check_records.py finds in `lines` (one JSON object per line); "" when there
// are none. With `allResults` every line must be a result record, as in a --log file.
inline std::string RecordFaults(const std::string &lines, bool allResults = false) {
  char input[] = "/tmp/vantor2-records-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) return "cannot make a temporary file";
  close(fd);
  std::ofstream(input, std::ios::binary) << lines;
  const std::string output = std::string(input) + ".out";
  const std::string command = std::string("'") + VANTOR2_SYSTEM_PYTHON + "' '" + VANTOR2_RECORD_CHECK + "' '" +
                              VANTOR2_RECORD_SCHEMA + "' '" + input + "'" + (allResults ? " --all-results" : "") +
                              " >'" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream said;
  said << std::ifstream(output).rdbuf();
  std::remove(input);
  std::remove(output.c_str());
  if (status == 0) return "";
  return said.str().empty() ? "check_records.py failed to run" : said.str();
}

}  // namespace recordcheck
