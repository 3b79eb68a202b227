// What one port's upgrade was and how it ended.
#include "cli/records/run_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "cli/records/image_digest.h"
#include "image/image_table.h"
#include "link/port.h"

// Records and the table's CRC-32 come from the shared ImageTable, not from `image`, so call this
// while the table still holds that image.
ImageFacts DescribeImage(const RunImage &image, const UpgradePlan &plan) {
  ImageFacts facts;
  facts.loaded = true;
  facts.source = image.source;
  facts.origin = image.fromFile ? ImageOrigin(image.source) : "built-in";
  facts.fromFile = image.fromFile;
  facts.fileCrc32 = image.fileCrc32;
  facts.fileSize = image.fromFile ? image.fileBytes.size() : 0;
  if (image.fromFile) {
    // For a file, the HEX text is the file itself, so the figures taken at loading are reused and
    // nothing is read again.
    facts.textCrc32 = image.fileCrc32;
    facts.textSize = facts.fileSize;
  } else {
    facts.textCrc32 = BuiltInImageTextCrc32(facts.textSize);
  }
  facts.records = ImageTable.RecordCount;
  facts.runs = plan.runs;
  facts.programBlocks = plan.programWrites;
  facts.eepromBlocks = plan.eepromWrites;
  facts.exchanges = plan.exchanges;
  facts.tableCrc32 = ImageCrc32();
  facts.sentCrc32 = SentCrc32();
  return facts;
}

std::string PortDevice(const std::string &portName) {
  const std::string mapped = PortDevicePath(portName);
  std::error_code error;
  // Given an error_code, canonical reports a device that does not exist through `error` instead of
  // throwing.
  const std::filesystem::path device = std::filesystem::canonical(mapped, error);
  return error ? mapped : device.string();
}

std::string ImageOrigin(const std::string &path) {
  if (path.empty()) return "built-in";
  // The folder with its links and ".." resolved (a ".." after a link leads to the link
  // target's parent, which no lexical reading knows); the file keeps the name it was given.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  // weakly_canonical also accepts a folder that does not exist. From /w, with fw a link to
  // /data/x/fw, "fw/../a.hex" has the folder /w/fw/.., which becomes /data/x, and the result is
  // /data/x/a.hex.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), error);
  if (error) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).string();
}

bool FindAdapter(const std::string &device, const std::vector<SerialDevice> &devices, SerialDevice &adapter) {
  // Windows names devices in any letter case (\\.\com3 is \\.\COM3); Linux paths are exact.
#ifdef _WIN32
  const auto same = [](const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // toupper is undefined for negative values, which a plain char can hold, hence the
             // casts.
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
#else
  const auto same = [](const std::string &a, const std::string &b) { return a == b; };
#endif
  for (const SerialDevice &candidate : devices) {
    // An empty device matches nothing, not even a listed port whose path is empty. Without a match
    // `adapter` is left as it was.
    if (device.empty() || !same(candidate.path, device)) continue;
    adapter = candidate;
    return true;
  }
  return false;
}

uint64_t LineQualityRepeats(const LinkCounters &counters, uint64_t failedExchangeRepeats) {
  // The min keeps the unsigned subtraction from wrapping: 3 repeats less 5 gives 0.
  return counters.repeats - std::min(counters.repeats, failedExchangeRepeats);
}

std::string LineQualityRemark(const LinkCounters &counters, uint64_t failedExchangeRepeats) {
  const uint64_t repeats = LineQualityRepeats(counters, failedExchangeRepeats);
  // Multiplying avoids a division that would round. With 500 exchanges, 5 repeats give 500 <= 500
  // and no remark, while 6 give 600 and a remark. With no exchanges, a single repeat is enough.
  if (repeats * 100 <= counters.exchanges) return "";
  return "line quality: " + std::to_string(repeats) + " repeats";
}

std::string IsoUtc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the clock fields stay non-negative before 1970 too: one
  // millisecond before the epoch gives 1969-12-31T23:59:59.999Z. Date and clock both come from
  // `millis`, so they cannot disagree.
  const auto millis = floor<milliseconds>(when);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{millis - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}
