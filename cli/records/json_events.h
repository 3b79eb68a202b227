// The upgrade as JSON events, one object per line, for a production line's records and
// for the multi-port runner: "start", "progress" (at most four a second, and at each
// new pass and quarter of a pass), "status", "end",
// and last "result" with everything a record of the upgrade holds. Every field is
// described in the manual page vantor2-cli(1).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/records/json_text.h"
#include "cli/records/run_report.h"

// The image's fields ("image", "image_source", "image_records", ... "image_crc32",
// "file_crc32", "sent_crc32") added to an object.
void AddImageFields(JsonObject &object, const ImageFacts &image);

// The "result" object of a report: the record of one port's upgrade. Its fields are
// described in the manual page and in the JSON Schema result-record.schema.json; names stay,
// new fields are only added.
std::string ResultJson(const RunReport &report);

// The "result" object of an upgrade cut short by an interrupt, as the interrupt handler
// completes it (interrupt_record.h): result "Interrupted", exit code 130, and in place of
// the counters, the pass reached, the end time and the duration the marker that the
// handler replaces with their values at the interrupt.
// `reason` says whether anything had been sent (InterruptedReason, InterruptedBeforeSendingReason).
std::string InterruptedResultJson(const RunReport &report, const std::string &reason = InterruptedReason);

class JsonEvents : public RunSink {
public:
  explicit JsonEvents(std::FILE *out) : out_(out) {}

  void Started(const RunReport &report) override;
  void Status(const std::string &text, double elapsedSeconds) override;
  void Progress(const ProgressNote &note) override;
  void Finished(const RunReport &report) override;

private:
  void Emit(const JsonObject &object);

  std::FILE *out_;
  std::string port_;
  std::chrono::steady_clock::time_point lastProgress_{};
  int lastPercent_ = -1;
  int lastPass_ = -1;
  int lastQuarter_ = -1;
};
