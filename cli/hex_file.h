// The console's --hex file: read once into memory, checked as standard Intel HEX against
// what the tool's loader will make of it (hex_check.h), then loaded from those same bytes
// through the loader. A file is never read twice, so one still being written, or swapped
// meanwhile, cannot install something other than what was checked.
#pragma once

#include <string>
#include <vector>

struct HexFileReport {
  std::string problem;                // why the file is refused; empty when it was loaded
  std::vector<std::string> warnings;  // what the user should know, loaded all the same
  // One line for the user to check the file against its source: records, data bytes, the
  // address ranges and the CRC-32 of the file's bytes.
  std::string summary;
};

// Empties ImageTable and fills it with the file's data. Returns 0, or -1 with
// `report.problem` (the table is then empty). Messages name the path and, where one line is
// at fault, its number.
int LoadHexFileStrictly(const std::string &path, HexFileReport &report);
