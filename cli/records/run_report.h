// What one port's upgrade was and how it ended: the record the console, the JSON events
// and the multi-port summary are made from.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/codec.h"
#include "cli/run/image_load.h"
#include "cli/run/progress.h"
#include "link/serial_devices.h"

// The image about to go in. Its CRC-32s are described in image_digest.h.
struct ImageFacts {
  bool loaded = false;       // false when the image was refused: its figures are unknown
  std::string source;        // "built-in" or the HEX file's path as given
  std::string origin;        // "built-in" or the HEX file's absolute path
  int32_t records = 0;
  int32_t runs = 0;
  int32_t programBlocks = 0;
  int32_t eepromBlocks = 0;
  int32_t exchanges = 0;     // planned for a whole upgrade
  uint32_t textCrc32 = 0;    // the HEX text's bytes: the file's, or the built-in image's
  uint64_t textSize = 0;     // their count
  uint32_t tableCrc32 = 0;   // ImageCrc32()
  uint32_t sentCrc32 = 0;    // SentCrc32()
  bool fromFile = false;     // a --hex file, not the built-in image
  uint32_t fileCrc32 = 0;    // the CRC-32 of the file's bytes, read and checked once per run
  uint64_t fileSize = 0;     // their count
};

// Who wrote a record and where: the same for every port of one invocation.
struct RunIdentity {
  std::string host;
  std::string runId;
  std::string station;                      // --station, else the host name
  std::map<std::string, std::string> tags;  // --tag KEY=VALUE
};

// Results other than the status texts of the sequence.
inline constexpr const char *WrongComSettingsText = "Wrong COM Settings";
inline constexpr const char *ImageRefusedText = "Image refused";
inline constexpr const char *InterruptedText = "Interrupted";
// The reason an Interrupted record gives.
inline constexpr const char *InterruptedReason = "interrupted; the device may hold a partial image, run the upgrade again";
inline constexpr const char *InterruptedBeforeSendingReason = "interrupted before anything was sent; nothing was sent";
inline constexpr const char *NotStartedReason =
    "not started: the run was interrupted before this port's upgrade began; nothing was sent";

struct RunReport {
  RunIdentity identity;
  std::string upgradeId;             // this record's own, random as the run id
  std::string port;                  // as given
  std::string device;                // the device path it maps to
  bool adapterKnown = false;         // the device is a serial port the system lists
  SerialDevice adapter;              // its by-id name and USB facts, where it has them
  ImageFacts image;
  std::vector<uint8_t> versionReply; // empty when the bootloader did not answer
  std::string result;                // "Programming Succesfull", "Programming error", or one of the texts above
  std::string reason;                // why the port or the image was refused
  const char *failedStep = nullptr;  // LastUpgradeFailure().step
  int32_t code = 0;                  // its code
  int32_t index = -1;
  uint32_t address = 0;
  LinkCounters counters;
  bool countersKnown = true;         // false for a record of a process that said nothing
  int32_t exchangesDone = 0;         // exchanges that ended with a reply
  uint64_t wakeupBytes = 0;          // of counters.bytesSent, the wake-up lines' bytes
  uint64_t lineRepeats = 0;          // the repeats the line's quality is judged by (LineQualityRepeats)
  const char *passReached = nullptr; // the pass of the last request sent; nullptr when none was
  std::string lineQuality;           // "line quality: N repeats" when repeats exceed 1% of exchanges
  std::chrono::system_clock::time_point startTime{};
  std::chrono::system_clock::time_point endTime{};
  double durationSeconds = 0;
  int exitCode = 0;
};

// The facts of the image in ImageTable, loaded as `image` says, with the plan worked out for it.
ImageFacts DescribeImage(const RunImage &image, const UpgradePlan &plan);

// The device the port name leads to, links followed; the mapped path when it leads nowhere.
std::string PortDevice(const std::string &portName);

// "built-in", or the absolute path of the HEX file `path` (made so from the working folder),
// its folder's links resolved.
std::string ImageOrigin(const std::string &path);

// The adapter behind `device` among the machine's serial ports (as --list-ports lists them),
// matched by device path. Returns false when the device is not among them (a
// pseudo-terminal, a port gone away, a listing that failed).
bool FindAdapter(const std::string &device, const std::vector<SerialDevice> &devices, SerialDevice &adapter);

// "line quality: N repeats" when the repeats exceed 1% of the exchanges, else "". The
// repeats of a failed run's last exchange belong to its failure, not to the line's
// quality: pass them as `failedExchangeRepeats` and they are not counted.
std::string LineQualityRemark(const LinkCounters &counters, uint64_t failedExchangeRepeats = 0);
// The repeats that remark judges: all of them, less those of a failed run's last exchange.
uint64_t LineQualityRepeats(const LinkCounters &counters, uint64_t failedExchangeRepeats = 0);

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
