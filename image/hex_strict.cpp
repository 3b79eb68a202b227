// Strict Intel HEX check: one pass over the text, line by line, stopping at the first
// line the tool would read differently from what it says.
#include "image/hex_strict.h"

#include <cstdio>
#include <cstring>

#include "image/crc32.h"
#include "image/hex_loader_internal.h"
#include "image/image_table.h"

namespace {

// The loader reads a line with fgets into a 400-character buffer: 399 characters, line
// end included, come in as one line; a longer one is cut in two.
constexpr size_t kMaxRawLine = HexLineBufferSize - 1;
constexpr size_t kFieldDigits = 10;  // byte count, load offset, record type, checksum
constexpr uint32_t kSkippedAddress = 0x30000;
// A load that succeeds leaves room for at least one more pair.
constexpr size_t kMaxDataBytes = ImageCapacity - 2;

enum RecordType : uint8_t {
  Data = 0x00,
  EndOfFile = 0x01,
  ExtendedSegment = 0x02,
  StartSegment = 0x03,
  ExtendedLinear = 0x04,
  StartLinear = 0x05,
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The messages are fixed texts with numbers and at most one character in them.
std::string Printf(const char *format, auto... values) {
  char text[400];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// How a character is named in a message.
std::string CharacterName(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == ' ') return "a space";
  if (c == '\t') return "a tab";
  if (c == '\r') return "a carriage return";
  if (u >= 0x21 && u < 0x7F) return Printf("'%c'", c);
  return Printf("the byte 0x%02X", u);
}

const char *TypeName(uint8_t type) {
  switch (type) {
  case Data: return "a data record";
  case EndOfFile: return "an end-of-file record";
  case ExtendedSegment: return "an extended segment address record";
  case StartSegment: return "a start segment address record";
  case ExtendedLinear: return "an extended linear address record";
  case StartLinear: return "a start linear address record";
  default: return "a record of unknown type";
  }
}

// One line of the text: its characters without the line end, and how it ended.
struct Line {
  std::string_view text;
  size_t rawLength;  // characters the loader reads for it, line end included
  bool cutShort;     // the text ends in this line, without a line end
};

// One record's fields, once its characters have been checked.
struct Record {
  uint8_t count;
  uint16_t offset;
  uint8_t type;
  std::vector<uint8_t> data;
  bool checksumMatches;
};

class Checker {
public:
  Checker(std::string_view text, HexCheck &check) : text_(text), check_(check) {}

  int Run() {
    Line line;
    while (NextLine(line)) {
      if (!TakeLine(line)) return -1;
    }
    if (check_.bytes.empty()) return Refuse(0, "the file holds no data bytes");
    Ranges();
    return 0;
  }

private:
  bool NextLine(Line &line) {
    if (pos_ >= text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    const bool hasEnd = end != std::string_view::npos;
    std::string_view raw = text_.substr(pos_, hasEnd ? end - pos_ : std::string_view::npos);
    pos_ = hasEnd ? end + 1 : text_.size();
    line.rawLength = raw.size() + (hasEnd ? 1 : 0);
    line.cutShort = !hasEnd;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.text = raw;
    ++lineNumber_;
    return true;
  }

  int Refuse(int32_t line, std::string reason) {
    check_.refusedLine = line;
    check_.reason = std::move(reason);
    return -1;
  }

  bool TakeLine(const Line &line) {
    if (endLine_ != 0) return AfterEnd(line);
    Record record{};
    if (!ReadRecord(line, record)) return false;
    ++check_.records;
    if (!record.checksumMatches && check_.badChecksums++ == 0) check_.firstBadChecksumLine = lineNumber_;
    if (extendedLine_ != 0 && record.type != Data) {
      Refuse(lineNumber_, Printf("this line follows the extended linear address record of line %d but is %s; "
                                 "the tool's loader takes the line after such a record as data",
                                 static_cast<int>(extendedLine_), TypeName(record.type)));
      return false;
    }
    extendedLine_ = 0;
    return ActOn(record);
  }

  // Only empty lines may follow the end-of-file record: the loader reads nothing after it.
  bool AfterEnd(const Line &line) {
    if (line.text.empty()) return true;
    Refuse(lineNumber_, Printf("this line comes after the end-of-file record of line %d; the tool's loader "
                               "stops reading there", static_cast<int>(endLine_)));
    return false;
  }

  // Checks that the line is one whole record and takes its fields apart.
  bool ReadRecord(const Line &line, Record &record) {
    const std::string_view text = line.text;
    if (line.rawLength > kMaxRawLine) {
      Refuse(lineNumber_, Printf("the line is %zu characters long; the tool reads at most %zu, line end "
                                 "included, as one line", line.rawLength, kMaxRawLine));
      return false;
    }
    if (text.empty()) {
      Refuse(lineNumber_, "the line is empty; every line must be one record");
      return false;
    }
    if (const void *nul = std::memchr(text.data(), '\0', text.size())) {
      const size_t column = static_cast<size_t>(static_cast<const char *>(nul) - text.data()) + 1;
      Refuse(lineNumber_, Printf("the line holds a NUL byte at column %zu", column));
      return false;
    }
    if (text.front() != ':') {
      Refuse(lineNumber_, "the line does not begin with ':', so it is not an Intel HEX record");
      return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
      if (HexValue(text[i]) >= 0) continue;
      Refuse(lineNumber_, CharacterName(text[i]) + Printf(" at column %zu is not a hex digit", i + 1));
      return false;
    }
    const size_t digits = text.size() - 1;
    if (digits < kFieldDigits || digits % 2 != 0) return RefuseLength(line, digits);

    const auto byteAt = [&](size_t k) {
      return static_cast<uint8_t>(HexValue(text[1 + 2 * k]) * 16 + HexValue(text[2 + 2 * k]));
    };
    record.count = byteAt(0);
    if (digits != kFieldDigits + 2u * record.count) return RefuseLength(line, digits);
    record.offset = static_cast<uint16_t>(byteAt(1) << 8 | byteAt(2));
    record.type = byteAt(3);
    unsigned sum = 0;
    for (size_t k = 0; k < digits / 2; ++k) sum += byteAt(k);
    for (size_t k = 0; k < record.count; ++k) record.data.push_back(byteAt(4 + k));
    record.checksumMatches = (sum & 0xFFu) == 0;
    return true;
  }

  bool RefuseLength(const Line &line, size_t digits) {
    if (line.cutShort) {
      Refuse(lineNumber_, "the file ends inside this record: the line is cut short");
      return false;
    }
    if (digits < kFieldDigits) {
      Refuse(lineNumber_, Printf("the line is too short for a record: %zu hex digits after ':', a record has "
                                 "at least %zu", digits, kFieldDigits));
      return false;
    }
    if (digits % 2 != 0) {
      Refuse(lineNumber_, Printf("the line holds an odd number of hex digits (%zu), so it is not whole bytes",
                                 digits));
      return false;
    }
    const unsigned count = static_cast<unsigned>(HexValue(line.text[1]) * 16 + HexValue(line.text[2]));
    Refuse(lineNumber_, Printf("the byte count says %u data bytes but the line holds %zu", count,
                               (digits - kFieldDigits) / 2));
    return false;
  }

  bool NeedCount(const Record &record, unsigned count) {
    if (record.count == count) return true;
    Refuse(lineNumber_, Printf("%s must have a byte count of %u, this one has %u", TypeName(record.type), count,
                               static_cast<unsigned>(record.count)));
    return false;
  }

  bool ActOn(const Record &record) {
    switch (record.type) {
    case Data: return TakeData(record);
    case EndOfFile:
      if (!NeedCount(record, 0)) return false;
      endLine_ = lineNumber_;
      check_.endRecord = true;
      return true;
    case ExtendedSegment: {
      if (!NeedCount(record, 2)) return false;
      const unsigned segment = static_cast<unsigned>(record.data[0] << 8 | record.data[1]);
      // By the standard the later of the two address records sets the base; the loader
      // keeps the extended linear address. Data after this record is refused while they
      // differ (TakeData).
      if (segment == 0) {
        if (upper_ != 0) segmentLine_ = lineNumber_;
        return true;
      }
      Refuse(lineNumber_, Printf("an extended segment address record (segment 0x%04X); the tool's loader "
                                 "ignores it and would place the data that follows at other addresses",
                                 segment));
      return false;
    }
    case StartSegment: return NeedCount(record, 4);  // means nothing to the device
    case ExtendedLinear:
      if (!NeedCount(record, 2)) return false;
      upper_ = static_cast<uint32_t>(record.data[0] << 8 | record.data[1]) << 16;
      extendedLine_ = lineNumber_;
      linearLine_ = lineNumber_;
      segmentLine_ = 0;
      return true;
    case StartLinear:
      Refuse(lineNumber_, "a start linear address record (type 05); the device takes no start address and "
                          "the tool's loader would ignore it");
      return false;
    default:
      Refuse(lineNumber_, Printf("record type %02X is not an Intel HEX record type",
                                 static_cast<unsigned>(record.type)));
      return false;
    }
  }

  bool TakeData(const Record &record) {
    ++check_.dataRecords;
    const uint32_t address = upper_ + record.offset;
    if (record.count % 2 != 0) {
      Refuse(lineNumber_, Printf("the record holds an odd number of data bytes (%u); the tool's loader stores "
                                 "bytes in pairs and would drop the last one (at 0x%06X)",
                                 static_cast<unsigned>(record.count), address + record.count - 1));
      return false;
    }
    if (record.count > 0 && segmentLine_ != 0) {
      Refuse(lineNumber_, Printf("this record follows the extended segment address record of line %d (segment 0), "
                                 "which by the standard puts its data at 0x%06X; the tool's loader ignores that "
                                 "record and keeps the extended linear address of line %d, so it would put the "
                                 "data at 0x%06X",
                                 static_cast<int>(segmentLine_), static_cast<unsigned>(record.offset),
                                 static_cast<int>(linearLine_), address));
      return false;
    }
    if (record.count > 0 && address == kSkippedAddress) {
      Refuse(lineNumber_, "the record's data starts at 0x030000, where the tool's loader skips a record");
      return false;
    }
    if (check_.bytes.size() + record.count > kMaxDataBytes) {
      Refuse(lineNumber_, Printf("the file holds more data bytes than the %zu the tool can hold", kMaxDataBytes));
      return false;
    }
    for (size_t k = 0; k < record.count; ++k) {
      check_.bytes.push_back({address + static_cast<uint32_t>(k), record.data[k], lineNumber_});
    }
    return true;
  }

  void Ranges() {
    for (const HexByte &b : check_.bytes) {
      if (!check_.ranges.empty() && check_.ranges.back().last + 1 == b.address) {
        check_.ranges.back().last = b.address;
        continue;
      }
      check_.ranges.push_back({b.address, b.address});
    }
  }

  std::string_view text_;
  HexCheck &check_;
  size_t pos_ = 0;
  int32_t lineNumber_ = 0;
  uint32_t upper_ = 0;
  int32_t extendedLine_ = 0;  // the extended linear address record just read, if any
  int32_t linearLine_ = 0;    // the extended linear address record in force, if any
  // A segment record (segment 0) read while a non-zero extended linear address is in force;
  // 0 when there is none or a later extended linear address record ended it.
  int32_t segmentLine_ = 0;
  int32_t endLine_ = 0;       // the end-of-file record, once read
};

}  // namespace

int CheckHexText(std::string_view text, HexCheck &check) {
  check = HexCheck{};
  check.crc32 = Crc32(text);
  return Checker(text, check).Run();
}
