// Strict loading of the console's --hex file.
#include "cli/run/hex_file.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "image/hex_strict.h"
#include "image/hex_loader.h"
#include "upgrade/upgrade_fit.h"
#include "image/image_table.h"
#include "image/regular_file.h"
#include "upgrade/upgrade.h"

namespace {

// Address ranges named in the summary; the rest are counted.
constexpr size_t kRangesShown = 6;
// Program memory below this is the bootloader's; the upgrade never writes it.
constexpr uint32_t kBootloaderAreaEnd = 0x200;

// snprintf into a string of the size it needs (paths can be long).
std::string Printf(const char *format, auto... values) {
  const int length = std::snprintf(nullptr, 0, format, values...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

int Refuse(HexFileReport &report, std::string problem) {
  ImageTable.RecordCount = 0;
  report.problem = std::move(problem);
  return -1;
}

// The first table entry that differs from what the check read, or -1 when all agree.
int32_t FirstDifference(const HexCheck &check) {
  const auto expected = static_cast<int32_t>(check.bytes.size());
  const int32_t count = std::min(ImageTable.RecordCount, expected);
  for (int32_t i = 0; i < count; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const HexByte &b = check.bytes[static_cast<size_t>(i)];
    if (r.Address != b.address || (r.Value & 0xFF) != b.value || r.SourceLine != b.line) return i;
  }
  return ImageTable.RecordCount == expected ? -1 : count;
}

std::string Ranges(const HexCheck &check) {
  std::string text;
  const size_t shown = std::min(check.ranges.size(), kRangesShown);
  for (size_t i = 0; i < shown; ++i) {
    const HexRange &r = check.ranges[i];
    text += Printf("%s0x%06X-0x%06X", i == 0 ? "" : ", ", r.first, r.last);
  }
  if (check.ranges.size() > shown) text += Printf(" and %zu more ranges", check.ranges.size() - shown);
  return text;
}

// The data bytes whose address `picks` takes: how many, their lowest and highest address, and
// how many are not 0xFF.
struct Stretch {
  size_t bytes = 0;
  size_t notErased = 0;
  uint32_t lowest = UINT32_MAX;
  uint32_t highest = 0;
  std::string Which() const {
    return notErased == 0 ? std::string("all of them 0xFF") : Printf("%zu of them not 0xFF", notErased);
  }
};

Stretch Within(const HexCheck &check, auto picks) {
  Stretch stretch;
  for (const HexByte &b : check.bytes) {
    if (!picks(b.address)) continue;
    ++stretch.bytes;
    stretch.notErased += b.value != 0xFF;
    stretch.lowest = std::min(stretch.lowest, b.address);
    stretch.highest = std::max(stretch.highest, b.address);
  }
  return stretch;
}

void Warn(const std::string &path, const HexCheck &check, HexFileReport &report) {
  if (check.badChecksums > 0) {
    report.warnings.push_back(Printf("%s: %d of %d records have a checksum that does not match their bytes "
                                     "(the first on line %d); they are installed as they are",
                                     path.c_str(), static_cast<int>(check.badChecksums),
                                     static_cast<int>(check.records), static_cast<int>(check.firstBadChecksumLine)));
  }
  // The program-memory pass never writes below 0x200 (the bootloader's area), by design.
  if (const Stretch below = Within(check, [](uint32_t address) { return address < kBootloaderAreaEnd; }); below.bytes > 0) {
    report.warnings.push_back(Printf("%s: %zu data bytes at 0x%06X-0x%06X lie below 0x200, the bootloader's area, "
                                     "which the upgrade never writes (%s); the device keeps what it holds there",
                                     path.c_str(), below.bytes, below.lowest, below.highest, below.Which().c_str()));
  }
  // The data-EEPROM pass writes only the EEPROM's upper half (0xF00080..0xF000FF); the lower
  // half's blocks go out in the program-memory pass alone, with the program-memory request.
  const auto lowerHalf = [](uint32_t address) {
    return address >= EepromStart && address <= EepromEnd && !EepromPassSends(address);
  };
  if (const Stretch lower = Within(check, lowerHalf); lower.bytes > 0) {
    report.warnings.push_back(Printf(
        "%s: %zu data bytes at 0x%06X-0x%06X lie in 0xF00000-0xF0007F, the lower half of the data EEPROM, which "
        "the data-EEPROM pass never writes (%s); the program-memory pass sends their blocks that are not all "
        "0xFF as program-memory writes at 0xF000xx, which a bootloader that keeps this half for the device's own "
        "data does not store",
        path.c_str(), lower.bytes, lower.lowest, lower.highest, lower.Which().c_str()));
  }
  if (!check.endRecord) {
    report.warnings.push_back(path + " has no end-of-file record; if it should have one, it may be cut short: "
                                     "compare its CRC-32 with the source's");
  }
}

}  // namespace

int LoadHexFileStrictly(const std::string &path, HexFileReport &report) {
  report = HexFileReport{};
  ImageTable.RecordCount = 0;  // the file replaces whatever the table held
  std::string bytes;
  std::string problem;
  if (ReadRegularFile(path, bytes, problem) != 0) return Refuse(report, problem);
  return LoadHexTextStrictly(path, std::move(bytes), report);
}

int LoadHexTextStrictly(const std::string &path, std::string bytes, HexFileReport &report) {
  report = HexFileReport{};
  ImageTable.RecordCount = 0;  // the file replaces whatever the table held
  ImageTable.EmptiedFor = ImageEmptying{};

  HexCheck check;
  if (CheckHexText(bytes, check) != 0) {
    if (check.refusedLine > 0) return Refuse(report, Printf("%s, line %d: ", path.c_str(), static_cast<int>(check.refusedLine)) + check.reason);
    return Refuse(report, path + ": " + check.reason);
  }

  // The same bytes through the loader the window uses; what it stores must be what the
  // check read, entry for entry.
  if (LoadImageFromFileBytes(bytes) != 0) return Refuse(report, path + ": the tool's loader refused the file");
  const int32_t differs = FirstDifference(check);
  if (differs >= 0) {
    const int line = differs < static_cast<int32_t>(check.bytes.size()) ? check.bytes[static_cast<size_t>(differs)].line
                                                                        : ImageTable.Records[differs].SourceLine;
    return Refuse(report, Printf("%s, line %d: the tool's loader reads this record differently from what it says",
                                 path.c_str(), line));
  }

  Warn(path, check, report);
  report.summary = Printf("%s: %d records (%d data), %zu data bytes at ", path.c_str(), static_cast<int>(check.records),
                          static_cast<int>(check.dataRecords), check.bytes.size()) +
                   Ranges(check) + Printf("; CRC-32 of the file's bytes %08x", check.crc32);
  if (!report.warnings.empty()) report.summary += Printf("; warnings: %zu", report.warnings.size());
  report.crc32 = check.crc32;
  report.text = std::move(bytes);
  return 0;
}
