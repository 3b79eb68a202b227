// Intel HEX loader.
//
// One algorithm (LoadImageFromLines) over two line sources: the memo's list of lines and a
// text file's bytes, read whole (regular_file.h) and cut into lines as fgets cuts a file.
// Fields sit at fixed character positions: byte count 1-2, load offset 3-6, record type
// 7-8, upper address digits 9-12 of a type-4 record, data pairs from 9 on. Each field is
// copied out on its own and converted like "%x". Checksums are not read.
//
// What a line is: the text read, up to its first NUL, at most 399 characters (the line
// buffer), without a trailing "\n" or "\r\n". A memo line longer than 399 characters is cut
// to its first 399; the rest of it is dropped. (A file line that long leaves its rest for the
// next line, which then fails the start-code check, as with fgets.)
//
// Malformed lines (too short for their fields, fields that are not hex, byte counts asking
// for more characters than the line holds):
//   - A field is the characters at its positions that exist in the line: a line that ends
//     inside a field gives the shorter text, a line that ends before it gives an empty one.
//     Nothing is ever taken from beyond the line.
//   - A field with no leading hex digit fails to convert (as "%x" would); conversion stops at
//     the first character that is not a hex digit, again as "%x" does.
//   - A line whose record type does not convert is skipped. Otherwise the type is acted on:
//     type 1 ends the load whatever its other fields hold; type 4 takes as upper address
//     digits the characters 9-12 it holds (possibly fewer than four) and reads its following
//     line at once.
//   - A data line (type 0, or the line after a type-4 record) whose byte count or load
//     offset does not convert, or whose address text (upper digits + offset) does not,
//     stores nothing.
//   - Data pairs are taken from the left while all four of their characters are in the line
//     and both bytes convert; the first pair that is cut short or does not convert ends the
//     record there. The pairs before it stay stored. A byte is stored as the low 8 bits of
//     its conversion, so Value is always 0..255.
//
// Failed loads keep what the table held: a load that fails (a file line without ':', the
// capacity limit, or an end-of-file record / end of file with an empty table) sets
// RecordCount back to what it was when the load began and returns -1. The entries it had
// appended stop counting; those of earlier loads - the embedded image's included - stay.
// One wrong file must not throw away the image the tool carries.
//
// Two failures empty the table instead, on purpose, because the file would install
// something other than what it says and keeping the earlier entries would let the next
// upgrade report success with an image nobody chose:
//   - data after an extended segment address record (type 2) whose base, segment × 16, is
//     not the one the upper address digits give. The standard takes the later of the two
//     records as the base; this loader ignores type 2 and keeps the upper digits. A type-2
//     record that agrees with them, or that no data follows before the next type-4 record,
//     changes nothing.
//   - a file that changed while it was read (LoadImageFromFile).
// ImageTable.EmptiedFor then holds the reason, and the upgrade, which refuses an empty
// table, names it.

#include "image/hex_loader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "image/hex_loader_internal.h"
#include "image/hex_text_lines.h"
#include "image/image_table.h"
#include "image/regular_file.h"

namespace {

constexpr size_t kMaxLineLength = HexLineBufferSize - 1;

constexpr size_t kCountPos = 1, kCountWidth = 2;
constexpr size_t kOffsetPos = 3, kOffsetWidth = 4;
constexpr size_t kTypePos = 7, kTypeWidth = 2;
constexpr size_t kDataPos = 9;
constexpr size_t kUpperWidth = 4;
constexpr uint32_t kSkippedAddress = 0x30000;

// The characters [pos, pos + width) that exist in the line.
std::string_view Field(std::string_view line, size_t pos, size_t width) {
  if (pos >= line.size()) return {};
  return line.substr(pos, width);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The line as the loader sees it (see the top of this file).
std::string_view TrimLine(std::string_view raw) {
  if (raw.empty()) return raw;
  if (const void *nul = std::memchr(raw.data(), '\0', raw.size())) {
    raw = raw.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - raw.data()));
  }
  if (raw.size() > kMaxLineLength) raw = raw.substr(0, kMaxLineLength);
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

bool Append(uint32_t address, uint32_t value, int32_t line) {
  const int32_t index = ImageTable.RecordCount;
  if (index < 0 || index >= ImageCapacity) return false;
  ImageRecord &record = ImageTable.Records[index];
  record.Address = address;
  record.Value = static_cast<int16_t>(value & 0xFFu);
  record.SourceLine = line;
  ImageTable.RecordCount = index + 1;
  ImageTable.EmptiedFor = ImageEmptying{};  // the table holds an image again
  return true;
}

// Empties the table on purpose and says why (see the top of this file). Returns -1.
int Discard(const char *reason, uint32_t address, int32_t line) {
  ImageTable.RecordCount = 0;
  ImageTable.EmptiedFor = ImageEmptying{reason, address, line};
  return -1;
}

class MemoSource : public HexLineSource {
public:
  explicit MemoSource(const MemoLines &memo) : memo_(memo), count_(memo.LineCount()) {}
  bool NextLine(std::string_view &line) override {
    if (next_ >= count_) return false;
    current_ = memo_.LineAt(next_++);
    line = current_;
    return true;
  }

private:
  const MemoLines &memo_;
  int count_;
  int next_ = 0;
  std::string current_;
};

}  // namespace

bool ConvertHexField(std::string_view field, uint32_t &value) {
  size_t i = 0;
  while (i < field.size() && IsSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  if (i >= field.size() || HexDigit(field[i]) < 0) return false;
  // "0x" is a prefix; the 0 alone already counts as a digit.
  if (field[i] == '0' && i + 1 < field.size() && (field[i + 1] == 'x' || field[i + 1] == 'X')) {
    i += 2;
  }
  uint32_t result = 0;
  while (i < field.size()) {
    const int digit = HexDigit(field[i]);
    if (digit < 0) break;
    result = (result << 4) | static_cast<uint32_t>(digit);
    ++i;
  }
  value = negative ? 0u - result : result;
  return true;
}

int LoadImageFromLines(HexLineSource &source, HexInput input) {
  const int32_t countAtStart = ImageTable.RecordCount;
  const auto fail = [&] {
    ImageTable.RecordCount = countAtStart;
    return -1;
  };
  const auto resultForTable = [&] { return ImageTable.RecordCount > 0 ? 0 : fail(); };

  char upper[kUpperWidth] = {'0', '0', '0', '0'};
  size_t upperLength = kUpperWidth;
  uint32_t upperValue = 0;  // the base the upper digits give the data: upperValue << 16
  // Set by an extended segment address record whose base (segment × 16) is not the one the
  // upper digits give: data read while it is set would be installed elsewhere than the file
  // says. An extended linear address record ends it.
  bool segmentMoves = false;
  uint32_t segmentBase = 0;
  int32_t lineNumber = 0;
  std::string_view line;

  for (;;) {
    if (!source.NextLine(line)) return input == HexInput::Memo ? 0 : resultForTable();
    ++lineNumber;
    line = TrimLine(line);
    if (input == HexInput::File && (line.empty() || line.front() != ':')) return fail();

    uint32_t type = 0;
    if (!ConvertHexField(Field(line, kTypePos, kTypeWidth), type)) continue;

    if (type == 4) {
      // Extended linear address: its upper digits as text; the next line is its data.
      const std::string_view digits = Field(line, kDataPos, kUpperWidth);
      upperLength = digits.size();
      if (upperLength > 0) std::memcpy(upper, digits.data(), upperLength);
      if (upperLength == 0 || !ConvertHexField(std::string_view(upper, upperLength), upperValue)) upperValue = 0;
      segmentMoves = false;
      if (!source.NextLine(line)) return input == HexInput::Memo ? 0 : resultForTable();
      ++lineNumber;
      line = TrimLine(line);
    }

    if (type == 1) return resultForTable();
    if (type == 2) {
      // Extended segment address: stores nothing and leaves the upper digits as they are.
      uint32_t segment = 0;
      const bool known = ConvertHexField(Field(line, kDataPos, kUpperWidth), segment);
      segmentBase = (segment & 0xFFFFu) << 4;
      segmentMoves = !known || segmentBase != upperValue << 16;
      continue;
    }

    uint32_t byteCount = 0, offset = 0, address = 0;
    const std::string_view offsetText = Field(line, kOffsetPos, kOffsetWidth);
    if (!ConvertHexField(Field(line, kCountPos, kCountWidth), byteCount)) continue;
    if (!ConvertHexField(offsetText, offset)) continue;
    char addressText[kUpperWidth + kOffsetWidth];
    if (upperLength > 0) std::memcpy(addressText, upper, upperLength);
    std::memcpy(addressText + upperLength, offsetText.data(), offsetText.size());  // not empty
    if (!ConvertHexField(std::string_view(addressText, upperLength + offsetText.size()),
                         address)) {
      continue;
    }

    if (address == kSkippedAddress) continue;
    if (type != 0 && type != 4) continue;

    uint32_t running = address;
    const uint32_t pairs = byteCount / 2;
    for (uint32_t p = 0; p < pairs; ++p) {
      const size_t pos = kDataPos + 4 * static_cast<size_t>(p);
      if (pos + 4 > line.size()) break;
      uint32_t first = 0, second = 0;
      if (!ConvertHexField(line.substr(pos, 2), first) ||
          !ConvertHexField(line.substr(pos + 2, 2), second)) {
        break;
      }
      if (segmentMoves) {
        return Discard("this data record follows an extended segment address record that gives it another base "
                       "than the extended linear address in force; the tool would install it elsewhere than the "
                       "file says (the address given is where the standard puts it)",
                       segmentBase + (offset & 0xFFFFu), lineNumber);
      }
      // The pair goes into the next two entries; there must be room for both.
      if (ImageTable.RecordCount > ImageCapacity - 2) return fail();
      Append(running++, first, lineNumber);
      Append(running++, second, lineNumber);
      if (ImageTable.RecordCount >= ImageCapacity) return fail();
    }
  }
}

int LoadImageFromMemo(const MemoLines &memo) {
  MemoSource source(memo);
  return LoadImageFromLines(source, HexInput::Memo);
}

int LoadImageFromFileBytes(std::string_view bytes) {
  HexTextLines lines(bytes);
  return LoadImageFromLines(lines, HexInput::File);
}

int LoadImageFromFile(const char *path) {
  if (path == nullptr) return -1;
  // A regular file only (nothing that blocks), read whole and refused if it changed meanwhile.
  std::string text, problem;
  const int read = ReadRegularTextFile(path, text, problem);
  if (read == RegularFileChanged) {
    return Discard("the file changed while it was read (a build or a copy still writing it?); load it again "
                   "once it is complete",
                   0, 0);
  }
  if (read != 0) return -1;
  return LoadImageFromFileBytes(text);
}
