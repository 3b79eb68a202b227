// The console's --hex file: read into memory (a file that changes meanwhile is refused, see
// regular_file.h), checked as standard Intel HEX against what the tool's loader will make
// of it (hex_strict.h), then loaded from those same bytes through the loader. Nothing reads
// the file again afterwards, so one swapped meanwhile cannot install something other than
// what was checked; with several ports, the children get these bytes from the first process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HexFileReport {
  std::string problem;                // why the file is refused; empty when it was loaded
  std::vector<std::string> warnings;  // what the user should know, loaded all the same
  // One line for the user to check the file against its source: records, data bytes, the
  // address ranges and the CRC-32 of the file's bytes.
  std::string summary;
  std::string text;    // the file's bytes as read, checked and loaded
  uint32_t crc32 = 0;  // their CRC-32, the summary's figure
};

// Empties ImageTable and fills it with the file's data. Returns 0, or -1 with
// `report.problem` (the table is then empty). Messages name the path and, where one line is
// at fault, its number.
int LoadHexFileStrictly(const std::string &path, HexFileReport &report);

// The same for the bytes of the file at `path` that are already in memory (read once by
// the process that started this one); the messages name `path`.
int LoadHexTextStrictly(const std::string &path, std::string text, HexFileReport &report);
