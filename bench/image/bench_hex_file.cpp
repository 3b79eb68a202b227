// What reading a --hex file strictly costs the console, against the window's file loader:
// the committed firmware.hex (2,067 lines, 33,024 data bytes) through
//   LoadImageFromFile    - the window's reader (read whole, fixed fields, no checks),
//   CheckHexText         - the strict check alone, on the bytes already in memory,
//   LoadHexFileStrictly  - the console's whole path: read once, check, load, compare.
// Prints the median, fastest and slowest of the runs for each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/hex_strict.h"
#include "cli/run/hex_file.h"
#include "image/hex_loader.h"
#include "image/image_table.h"

namespace {

bool Time(const char *name, int runs, const std::function<bool()> &once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "%s failed\n", name);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-20s median %.3f ms, min %.3f ms, max %.3f ms\n", name, ms[ms.size() / 2], ms.front(), ms.back());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const std::string path = VANTOR2_FIRMWARE_HEX;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::printf("firmware.hex (%zu bytes), %d runs each:\n", text.size(), runs);
  const bool ok =
      Time("LoadImageFromFile", runs,
           [&] {
             ImageTable.RecordCount = 0;
             return LoadImageFromFile(path.c_str()) == 0 && ImageTable.RecordCount == 33024;
           }) &&
      Time("CheckHexText", runs,
           [&] {
             HexCheck check;
             return CheckHexText(text, check) == 0 && check.bytes.size() == 33024;
           }) &&
      Time("LoadHexFileStrictly", runs, [&] {
        HexFileReport report;
        return LoadHexFileStrictly(path, report) == 0 && ImageTable.RecordCount == 33024;
      });
  return ok ? 0 : 1;
}
