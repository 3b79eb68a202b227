// Time to load the embedded image with LoadImageFromMemo, as the window does at start-up.
// Prints the median and the fastest of the runs; the table is emptied before each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const EmbeddedImageMemo memo;
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    ImageTable.RecordCount = 0;
    const auto begin = std::chrono::steady_clock::now();
    const int result = LoadImageFromMemo(memo);
    const auto end = std::chrono::steady_clock::now();
    if (result != 0 || ImageTable.RecordCount != 33024) {
      std::fprintf(stderr, "load failed: result %d, RecordCount %d\n", result, ImageTable.RecordCount);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("LoadImageFromMemo, embedded image (2,067 lines, 33,024 records), %d runs:\n", runs);
  std::printf("  median %.3f ms, min %.3f ms, max %.3f ms\n", ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
