// The upgrade as JSON events.
#include "json_events.h"

#include "image_digest.h"
#include "upgrade.h"

namespace {

// Writes a run as JSON, one object per line, each flushed at once so that a reader on a pipe sees
// it as it happens. Started stores the port that the later events repeat, and Finished takes an
// empty port_ to mean that no upgrade began. Progress thins its events by comparing each note with
// the last one it wrote. ResultJson builds the closing record, and InterruptedResultJson the same
// record for a run that is cut short.
constexpr auto ProgressInterval = std::chrono::milliseconds(250);  // at most four a second

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // The space goes before each byte but the first, so 3 and 10 give "03 0A"; a space, two digits
    // and the NUL just fill the four chars.
    std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", b);
    text += byte;
  }
  return text;
}

}  // namespace

// The start event, the result and the dry run's plan share these keys, so a change here reaches
// all three.
void AddImageFields(JsonObject &object, const ImageFacts &image) {
  object.Add("image", image.source)
      .Add("image_records", image.records)
      .Add("image_runs", image.runs)
      .Add("program_blocks", image.programBlocks)
      .Add("eeprom_blocks", image.eepromBlocks)
      .Add("image_crc32", Crc32Text(image.crc32));
  if (image.fromFile) object.Add("file_crc32", Crc32Text(image.fileCrc32));
  else object.AddNull("file_crc32");
}

// A value that is missing is written as null and its key stays, so both branches below yield the
// same keys in the same order.
std::string ResultJson(const RunReport &report) {
  JsonObject object;
  object.Add("event", "result").Add("port", report.port).Add("device", report.device);
  AddImageFields(object, report.image);
  if (report.versionReply.empty()) object.AddNull("bootloader_version");
  else object.Add("bootloader_version", HexBytes(report.versionReply));
  object.Add("result", report.result).Add("ok", report.exitCode == 0);
  object.Add("failed_step", report.failedStep);
  if (report.failedStep != nullptr) object.Add("code", report.code);
  else object.AddNull("code");
  if (report.reason.empty()) object.AddNull("reason");
  else object.Add("reason", report.reason);
  if (report.lineQuality.empty()) object.AddNull("line_quality");
  else object.Add("line_quality", report.lineQuality);
  object.Add("planned_exchanges", report.image.exchanges);
  if (report.result == InterruptedText) {
    // Written in advance for the interrupt handler: what it would count is not known.
    for (const char *unknown : {"exchanges", "repeats", "bytes_sent", "bytes_received"}) object.AddNull(unknown);
    object.Add("start_time", IsoUtc(report.startTime)).AddNull("end_time").AddNull("duration_s");
  } else {
    object.Add("exchanges", report.counters.exchanges)
        .Add("repeats", report.counters.repeats)
        .Add("bytes_sent", report.counters.bytesSent)
        .Add("bytes_received", report.counters.bytesReceived)
        .Add("start_time", IsoUtc(report.startTime))
        .Add("end_time", IsoUtc(report.endTime))
        .Add("duration_s", report.durationSeconds);
  }
  object.Add("exit_code", static_cast<int32_t>(report.exitCode));
  return object.Text();
}

std::string InterruptedResultJson(const RunReport &report) {
  // Works on a copy, so the caller's report stays as it was. The result text must be set before
  // ResultJson runs, because that is what selects the null counters there.
  RunReport cut = report;
  cut.result = InterruptedText;
  cut.exitCode = 130;
  return ResultJson(cut);
}

void JsonEvents::Started(const RunReport &report) {
  port_ = report.port;
  JsonObject object;
  object.Add("event", "start").Add("port", report.port).Add("device", report.device);
  AddImageFields(object, report.image);
  object.Add("planned_exchanges", report.image.exchanges).Add("time", IsoUtc(report.startTime));
  Emit(object);
}

void JsonEvents::Status(const std::string &text, double elapsedSeconds) {
  JsonObject object;
  object.Add("event", "status").Add("port", port_).Add("text", text).Add("elapsed_s", elapsedSeconds);
  Emit(object);
}

// At most four a second, but always when the pass changes and at the end.
void JsonEvents::Progress(const ProgressNote &note) {
  const ProgressFigures &f = note.figures;
  const auto now = std::chrono::steady_clock::now();
  const int pass = static_cast<int>(f.pass);
  // 49 percent gives quarter 1, 50 gives 2, and only 100 gives 4.
  const int quarter = f.passPercent / 25;
  const bool changed = pass != lastPass_ || quarter != lastQuarter_ || f.percent == 100;
  // Tested before `changed`, so a repeated 100 percent in the same pass is written once, not at
  // every call.
  if (f.percent == lastPercent_ && pass == lastPass_) return;
  if (!changed && now - lastProgress_ < ProgressInterval) return;
  // Only a written event updates these fields. After 40 percent, a 41 that comes 100 ms later in
  // the same quarter is dropped, and the next note is still timed against the 40.
  lastProgress_ = now;
  lastPercent_ = f.percent;
  lastPass_ = pass;
  lastQuarter_ = quarter;
  JsonObject object;
  object.Add("event", "progress")
      .Add("port", port_)
      .Add("pass", PassName(f.pass))
      .Add("pass_percent", f.passPercent)
      .Add("percent", f.percent)
      .Add("exchanges_done", f.exchangesDone)
      .Add("repeats", note.repeats)
      .Add("elapsed_s", note.elapsedSeconds);
  // A negative figure means there is no estimate to give, so readers get null and not a negative
  // time.
  if (note.leftSeconds < 0) object.AddNull("left_s");
  else object.Add("left_s", note.leftSeconds);
  Emit(object);
}

void JsonEvents::Finished(const RunReport &report) {
  if (!port_.empty()) {  // the upgrade started: its end, then the record
    JsonObject end;
    end.Add("event", "end").Add("port", port_).Add("time", IsoUtc(report.endTime)).Add("elapsed_s", report.durationSeconds);
    Emit(end);
  }
  // The result is the last line in either case; a run refused before Started gets this line alone.
  std::fprintf(out_, "%s\n", ResultJson(report).c_str());
  std::fflush(out_);
}

void JsonEvents::Emit(const JsonObject &object) {
  std::fprintf(out_, "%s\n", object.Text().c_str());
  std::fflush(out_);
}
