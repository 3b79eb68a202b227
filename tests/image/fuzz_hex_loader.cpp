// libFuzzer target for the Intel HEX loader, through the memo path and the file path.
//
// Input: the first byte picks how full the table is before the load (see kStarts), the rest
// is the HEX text. For the memo path every line sits in a heap buffer of exactly its size,
// so AddressSanitizer reports any read past a line. After each load:
//   - the result is 0 or -1, and a failed load leaves RecordCount where it started, unless
//     it emptied the table on purpose (data that a segment record moves): then the result is
//     -1, RecordCount 0, and the reason names a line of the text;
//   - otherwise RecordCount is even, below 64,000, and never below where it started;
//   - the entries before the starting count are untouched; new entries hold bytes 0..255
//     and a line number of the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "image/hex_loader.h"
#include "tests/image/exact_lines.h"
#include "image/hex_loader_internal.h"
#include "image/image_table.h"

namespace {

constexpr int32_t kStarts[] = {0, 2, 33024, ImageCapacity - 6, ImageCapacity - 4, ImageCapacity - 2};


void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "hex loader fuzz: %s\n", what);
    std::abort();
  }
}

void Prepare(int32_t start) {
  if (start > 0) ImageTable.Records[start - 1] = {0xDEADBEEFu, 0x5A, -3};
  ImageTable.RecordCount = start;
  ImageTable.EmptiedFor = ImageEmptying{};
}

void CheckAfter(int result, int32_t start, int32_t lineCount) {
  const int32_t count = ImageTable.RecordCount;
  Require(result == 0 || result == -1, "result other than 0 or -1");
  if (const ImageEmptying &emptied = ImageTable.EmptiedFor; emptied.reason != nullptr) {
    Require(result == -1 && count == 0, "the table was emptied on purpose by a load that did not fail");
    Require(emptied.sourceLine >= 1 && emptied.sourceLine <= lineCount, "emptied for a line outside the text");
    return;
  }
  Require(count % 2 == 0, "odd RecordCount");
  Require(count < ImageCapacity, "RecordCount at capacity");
  Require(count >= start, "RecordCount below its start");
  Require(result == 0 || count == start, "failed load changed RecordCount");
  if (start > 0) {
    const ImageRecord &before = ImageTable.Records[start - 1];
    Require(before.Address == 0xDEADBEEFu && before.Value == 0x5A && before.SourceLine == -3,
            "entry of an earlier load changed");
  }
  for (int32_t i = start; i < count; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    Require(r.Value >= 0 && r.Value <= 0xFF, "Value outside 0..255");
    Require(r.SourceLine >= 1 && r.SourceLine <= lineCount, "SourceLine outside the text");
  }
}

const std::string &TempPath() {
  static const std::string path = [] {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string p = std::string(dir ? dir : "/tmp") + "/vantor2_fuzz_hex_XXXXXX";
    const int fd = mkstemp(p.data());
    Require(fd >= 0, "cannot create the temporary file");
    close(fd);
    std::atexit([] { std::remove(TempPath().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int32_t start = kStarts[data[0] % (sizeof kStarts / sizeof kStarts[0])];
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(from));
      break;
    }
    lines.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }
  const auto lineCount = static_cast<int32_t>(lines.size());

  Prepare(start);
  ExactLines memo(std::move(lines));
  CheckAfter(LoadImageFromLines(memo, HexInput::Memo), start, lineCount);

  // The file path: fgets may split long lines, so a line number can run up to one per
  // 399 characters beyond the text's own lines.
  std::FILE *file = std::fopen(TempPath().c_str(), "wb");
  Require(file != nullptr, "cannot write the temporary file");
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  Prepare(start);
  CheckAfter(LoadImageFromFile(TempPath().c_str()), start,
             lineCount + static_cast<int32_t>(text.size() / (HexLineBufferSize - 1)) + 1);
  return 0;
}
