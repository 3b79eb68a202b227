// The upgrade as JSON events.
#include "cli/records/json_events.h"

#include <algorithm>

#include "cli/records/image_digest.h"
#include "cli/records/interrupt_record.h"
#include "cli/records/run_identity.h"
#include "upgrade/upgrade.h"

namespace {

// Turns the reports of a running upgrade into JSON objects, each written as one line and flushed
// at once. Started remembers the port, which the later events repeat and which tells Finished
// whether an end event is due. Progress thins out its notes by comparing them with the last one
// written. ResultText builds the final record for both a normal end and an interrupt; for an
// interrupt it leaves a marker where the interrupt handler puts the changing figures.
constexpr auto ProgressInterval = std::chrono::milliseconds(250);  // at most four a second

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // The space goes before every byte but the first, giving "1F 02"; four characters hold the
    // space, two digits and the NUL.
    std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", b);
    text += byte;
  }
  return text;
}

void TextOrNull(JsonObject &object, const char *key, const std::string &value) {
  // The key is written even without a value, so a record has the same fields whatever is known.
  if (value.empty()) object.AddNull(key);
  else object.Add(key, value);
}

// The adapter behind the port, as --list-ports names it; nulls for what it does not have.
void AddAdapterFields(JsonObject &object, const RunReport &report) {
  // An empty device stands in when the adapter is unknown, so the lines below need no second
  // branch.
  const SerialDevice none;
  const SerialDevice &a = report.adapterKnown ? report.adapter : none;
  TextOrNull(object, "by_id", a.stableName);
  TextOrNull(object, "usb_vendor", a.usbVendor);
  TextOrNull(object, "usb_product", a.usbProduct);
  TextOrNull(object, "usb_serial", a.usbSerial);
  // Without a USB vendor these two names are written as null, even if the device carries some text
  // for them.
  TextOrNull(object, "usb_manufacturer", a.usbVendor.empty() ? "" : a.manufacturer);
  TextOrNull(object, "usb_product_name", a.usbVendor.empty() ? "" : a.productName);
}

// The fields that change while the upgrade runs, in the order the interrupt handler
// writes them too (interrupt_record.cpp).
void AddChangingFields(JsonObject &object, const RunReport &report) {
  if (report.countersKnown) {
    // Keeps frame_bytes_sent from wrapping below zero, by the same limit as in the interrupt
    // handler.
    const uint64_t wakeup = std::min(report.wakeupBytes, report.counters.bytesSent);
    object.Add("exchanges", report.counters.exchanges)
        .Add("exchanges_done", report.exchangesDone)
        .Add("repeats", report.counters.repeats)
        .Add("bytes_sent", report.counters.bytesSent)
        .Add("bytes_received", report.counters.bytesReceived)
        .Add("wake_up_bytes_sent", wakeup)
        .Add("frame_bytes_sent", report.counters.bytesSent - wakeup)
        .Add("line_repeats", report.lineRepeats);
  } else {
    // Must list the same names in the same order as the branch above; a field added there is
    // needed here and in ComposeInterruptRecord too.
    for (const char *unknown : {"exchanges", "exchanges_done", "repeats", "bytes_sent", "bytes_received",
                                "wake_up_bytes_sent", "frame_bytes_sent", "line_repeats"})
      object.AddNull(unknown);
  }
  object.Add("pass_reached", report.passReached)
      .Add("end_time", IsoUtc(report.endTime))
      .Add("duration_s", report.durationSeconds);
}

// `interrupted` changes only how the changing fields are written. The rest comes from the report,
// so InterruptedResultJson adjusts a report first and then calls this.
std::string ResultText(const RunReport &report, bool interrupted) {
  JsonObject object;
  object.Add("event", "result")
      .Add("tool", ToolName)
      .Add("tool_version", ToolVersion());
  TextOrNull(object, "host", report.identity.host);
  TextOrNull(object, "run_id", report.identity.runId);
  TextOrNull(object, "upgrade_id", report.upgradeId);
  // The host stands in for a station that was not given; with neither, the field is null.
  TextOrNull(object, "station", report.identity.station.empty() ? report.identity.host : report.identity.station);
  // The tags are already a JSON object, so they go in as JSON text; Add would make them one quoted
  // string.
  object.AddJsonText("tags", JsonStringsObject(report.identity.tags));
  object.Add("port", report.port).Add("device", report.device);
  AddAdapterFields(object, report);
  AddImageFields(object, report.image);
  if (report.versionReply.empty()) object.AddNull("bootloader_version");
  else object.Add("bootloader_version", HexBytes(report.versionReply));
  object.Add("result", report.result).Add("ok", report.exitCode == 0);
  object.Add("failed_step", report.failedStep);
  // A code has a meaning only together with the step that failed.
  if (report.failedStep != nullptr) object.Add("code", report.code);
  else object.AddNull("code");
  if (report.reason.empty()) object.AddNull("reason");
  else object.Add("reason", report.reason);
  if (report.lineQuality.empty()) object.AddNull("line_quality");
  else object.Add("line_quality", report.lineQuality);
  // A non-empty line quality text counts as a poor line. Without counters nothing can be said, so
  // the field is null and not false.
  if (report.countersKnown) object.Add("poor_line", !report.lineQuality.empty());
  else object.AddNull("poor_line");
  if (report.image.loaded) object.Add("planned_exchanges", report.image.exchanges);
  else object.AddNull("planned_exchanges");
  object.Add("start_time", IsoUtc(report.startTime));
  // The marker has to go in unquoted: quoting would turn it into an escape sequence, and
  // SetInterruptRecordText would no longer find it.
  if (interrupted) object.AddJsonText("exchanges", ChangingFieldsMarker);  // filled in by the handler
  else AddChangingFields(object, report);
  // Follows the changing fields, so in an interrupted record it belongs to the tail kept after the
  // marker.
  object.Add("exit_code", static_cast<int32_t>(report.exitCode));
  return object.Text();
}

}  // namespace

void AddImageFields(JsonObject &object, const ImageFacts &image) {
  // Without a separate origin both fields hold the same text.
  object.Add("image", image.source).Add("image_source", image.origin.empty() ? image.source : image.origin);
  if (!image.loaded) {
    // Has to match the names written below for a loaded image, so that both kinds of record have
    // the same keys.
    for (const char *unknown : {"image_records", "image_runs", "program_blocks", "eeprom_blocks", "image_crc32",
                                "image_size", "file_crc32", "file_size", "table_crc32", "sent_crc32"})
      object.AddNull(unknown);
    return;
  }
  object.Add("image_records", image.records)
      .Add("image_runs", image.runs)
      .Add("program_blocks", image.programBlocks)
      .Add("eeprom_blocks", image.eepromBlocks)
      .Add("image_crc32", Crc32Text(image.textCrc32))
      .Add("image_size", image.textSize);
  // A built-in image has no file, so these are null while image_crc32 and image_size are still
  // given.
  if (image.fromFile) object.Add("file_crc32", Crc32Text(image.fileCrc32)).Add("file_size", image.fileSize);
  else object.AddNull("file_crc32").AddNull("file_size");
  object.Add("table_crc32", Crc32Text(image.tableCrc32)).Add("sent_crc32", Crc32Text(image.sentCrc32));
}

std::string ResultJson(const RunReport &report) { return ResultText(report, false); }

std::string InterruptedResultJson(const RunReport &report, const std::string &reason) {
  // Works on a copy, so the caller's report keeps its own result and can go on being filled in.
  RunReport cut = report;
  cut.result = InterruptedText;
  // 130 is the shell's usual status for a process ended by SIGINT: 128 + 2.
  cut.exitCode = 130;
  // An interrupt is not a failed step; clearing this also makes "code" null.
  cut.failedStep = nullptr;
  cut.reason = reason;
  cut.lineQuality.clear();
  return ResultText(cut, true);
}

void JsonEvents::Started(const RunReport &report) {
  // Set before any other event, since Status, Progress and Finished read it.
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

// At most four a second, but always at a new pass or quarter of a pass, and at the end.
// A new quarter goes out even when the overall percent has not moved since the last record
// (a quarter of the erase pass is about 4 % of the whole).
void JsonEvents::Progress(const ProgressNote &note) {
  const ProgressFigures &f = note.figures;
  const auto now = std::chrono::steady_clock::now();
  const int pass = static_cast<int>(f.pass);
  // 0 to 24 percent is quarter 0, 25 to 49 is quarter 1, and a finished pass is 4, so the end of a
  // pass counts as a new quarter too.
  const int quarter = f.passPercent / 25;
  // Both remembered values start at -1, so the first note goes out whatever its figures are.
  const bool newQuarter = pass != lastPass_ || quarter != lastQuarter_;
  if (!newQuarter && f.percent == lastPercent_) return;
  // With 40 % just written, 41 % coming 100 ms later in the same quarter is dropped.
  if (!newQuarter && f.percent != 100 && now - lastProgress_ < ProgressInterval) return;
  // The remembered values change only when an event is written. A dropped 41 % therefore still
  // differs from the last 40 % and can go out once the interval has passed.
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
  // A negative figure means there is no estimate of the time left.
  if (note.leftSeconds < 0) object.AddNull("left_s");
  else object.Add("left_s", note.leftSeconds);
  Emit(object);
}

void JsonEvents::Finished(const RunReport &report) {
  // An upgrade that never reached Started gives the result record alone.
  if (!port_.empty()) {  // the upgrade started: its end, then the record
    JsonObject end;
    end.Add("event", "end").Add("port", port_).Add("time", IsoUtc(report.endTime)).Add("elapsed_s", report.durationSeconds);
    Emit(end);
  }
  std::fprintf(out_, "%s\n", ResultJson(report).c_str());
  std::fflush(out_);
}

void JsonEvents::Emit(const JsonObject &object) {
  // JsonQuote escapes line feeds inside values, so an object can't spread over two lines.
  std::fprintf(out_, "%s\n", object.Text().c_str());
  // Flushed for each event, so that a program reading through a pipe sees it while the upgrade
  // runs.
  std::fflush(out_);
}
