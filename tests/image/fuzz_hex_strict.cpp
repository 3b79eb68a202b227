// libFuzzer target for the strict Intel HEX check. Input: the text. After each check:
//   - the result is 0 or -1; a refusal has a reason and a line within the text (or 0);
//   - an accepted text has at least one and at most 63,998 data bytes, and its ranges
//     cover them in order;
//   - an accepted text, loaded from its bytes by the file loader into an empty table,
//     gives exactly the bytes the check read: address, value and line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "image/hex_strict.h"
#include "image/hex_loader_internal.h"
#include "image/hex_text_lines.h"
#include "image/image_table.h"

namespace {

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "hex check fuzz: %s\n", what);
    std::abort();
  }
}

int32_t Lines(std::string_view text) {
  int32_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

void CheckRanges(const HexCheck &check) {
  size_t next = 0;
  for (const HexRange &r : check.ranges) {
    Require(r.first <= r.last, "range ends before it starts");
    for (uint32_t a = r.first;; ++a) {
      Require(next < check.bytes.size() && check.bytes[next].address == a, "range does not match the bytes");
      ++next;
      if (a == r.last) break;
    }
  }
  Require(next == check.bytes.size(), "ranges leave bytes out");
}

void CheckLoaderAgrees(std::string_view text, const HexCheck &check) {
  ImageTable.RecordCount = 0;
  HexTextLines lines(text);
  Require(LoadImageFromLines(lines, HexInput::File) == 0, "the loader refused an accepted text");
  Require(ImageTable.RecordCount == static_cast<int32_t>(check.bytes.size()), "the loader stored another count");
  for (size_t i = 0; i < check.bytes.size(); ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const HexByte &b = check.bytes[i];
    Require(r.Address == b.address && r.Value == b.value && r.SourceLine == b.line, "the loader stored another byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  HexCheck check;
  const int result = CheckHexText(text, check);
  Require(result == 0 || result == -1, "result other than 0 or -1");
  if (result != 0) {
    Require(!check.reason.empty(), "refusal without a reason");
    Require(check.refusedLine >= 0 && check.refusedLine <= Lines(text), "refusal line outside the text");
    return 0;
  }
  Require(check.reason.empty() && check.refusedLine == 0, "accepted with a reason");
  Require(!check.bytes.empty() && check.bytes.size() <= ImageCapacity - 2, "accepted data count out of range");
  CheckRanges(check);
  CheckLoaderAgrees(text, check);
  return 0;
}
