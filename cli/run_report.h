// What one port's upgrade was and how it ended: the record the console, the JSON events
// and the multi-port summary are made from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "image_load.h"
#include "progress.h"

// The image about to go in.
struct ImageFacts {
  std::string source;        // "built-in" or the HEX file's path
  int32_t records = 0;
  int32_t runs = 0;
  int32_t programBlocks = 0;
  int32_t eepromBlocks = 0;
  int32_t exchanges = 0;     // planned for a whole upgrade
  uint32_t crc32 = 0;        // ImageCrc32()
  bool fromFile = false;     // a --hex file, not the built-in image
  uint32_t fileCrc32 = 0;    // the CRC-32 of the file's bytes, read and checked once per run
};

// Results other than the status texts of the sequence.
inline constexpr const char *WrongComSettingsText = "Wrong COM Settings";
inline constexpr const char *ImageRefusedText = "Image refused";
inline constexpr const char *InterruptedText = "Interrupted";

struct RunReport {
  std::string port;                  // as given
  std::string device;                // the device path it maps to
  ImageFacts image;
  std::vector<uint8_t> versionReply; // empty when the bootloader did not answer
  std::string result;                // "Programming Succesfull", "Programming error", or one of the texts above
  std::string reason;                // why the port or the image was refused
  const char *failedStep = nullptr;  // LastUpgradeFailure().step
  int32_t code = 0;                  // its code
  int32_t index = -1;
  uint32_t address = 0;
  LinkCounters counters;
  std::string lineQuality;           // "line quality: N repeats" when repeats exceed 1% of exchanges
  std::chrono::system_clock::time_point startTime{};
  std::chrono::system_clock::time_point endTime{};
  double durationSeconds = 0;
  int exitCode = 0;
};

// The facts of the image in ImageTable, loaded as `image` says, with the plan worked out for it.
ImageFacts DescribeImage(const RunImage &image, const UpgradePlan &plan);

// "line quality: N repeats" when the repeats exceed 1% of the exchanges, else "". The
// repeats of a failed run's last exchange belong to its failure, not to the line's
// quality: pass them as `failedExchangeRepeats` and they are not counted.
std::string LineQualityRemark(const LinkCounters &counters, uint64_t failedExchangeRepeats = 0);

// A time as ISO 8601 UTC with milliseconds, "2026-12-15T09:44:24.123Z".
std::string IsoUtc(std::chrono::system_clock::time_point when);

// Where an upgrade is, as the front ends show it.
struct ProgressNote {
  ProgressFigures figures;
  double elapsedSeconds = 0;  // since the upgrade started
  double leftSeconds = -1;    // estimate of the time left; negative while unknown
  uint64_t repeats = 0;
};

// What follows one port's upgrade: the human console and the JSON events each implement
// it. Progress comes at every exchange that ends and every request sent; each receiver
// decides how often it shows anything.
class RunSink {
public:
  virtual ~RunSink() = default;
  virtual void Started(const RunReport &report) = 0;
  virtual void Status(const std::string &text, double elapsedSeconds) = 0;
  virtual void Progress(const ProgressNote &note) = 0;
  virtual void Finished(const RunReport &report) = 0;
};
