// What one port's upgrade was and how it ended.
#include "run_report.h"

#include <algorithm>
#include <cstdio>

#include "image_digest.h"
#include "image_table.h"

// Turns an upgrade's raw figures into report material: the image's facts, a remark on a poor line
// and a UTC timestamp. DescribeImage also reads the global ImageTable, so the image must be loaded
// and the plan made from it before the call.
ImageFacts DescribeImage(const RunImage &image, const UpgradePlan &plan) {
  ImageFacts facts;
  facts.source = image.source;
  facts.fromFile = image.fromFile;
  facts.fileCrc32 = image.fileCrc32;
  facts.records = ImageTable.RecordCount;
  facts.runs = plan.runs;
  facts.programBlocks = plan.programWrites;
  facts.eepromBlocks = plan.eepromWrites;
  facts.exchanges = plan.exchanges;
  facts.crc32 = ImageCrc32();
  return facts;
}

std::string LineQualityRemark(const LinkCounters &counters, uint64_t failedExchangeRepeats) {
  // Capped with min so that the unsigned subtraction cannot wrap: 3 repeats less 5 gives 0.
  const uint64_t repeats = counters.repeats - std::min(counters.repeats, failedExchangeRepeats);
  // In whole numbers, at 500 exchanges 5 repeats stay silent and 6 are reported.
  if (repeats * 100 <= counters.exchanges) return "";
  return "line quality: " + std::to_string(repeats) + " repeats";
}

std::string IsoUtc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down keeps the time of day from going negative, even before 1970.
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
