// The result record's parts that need no port: every kind of record against the installed
// JSON Schema (with python3-jsonschema), the record an interrupt puts together without
// allocating, the CRC-32 of what is sent, and the adapter found for a device.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/records/image_digest.h"
#include "cli/records/interrupt_record.h"
#include "cli/records/json_events.h"
#include "cli/records/json_text.h"
#include "tests/support/json_lines.h"
#include "tests/support/record_check.h"
#include "cli/records/run_report.h"
#include "tests/upgrade/test_support.h"

using namespace testsupport;

namespace {

RunReport SampleReport() {
  RunReport report;
  report.identity.host = "station-4";
  report.identity.runId = "0123456789abcdef0123456789abcdef";
  report.port = "COM3";
  report.device = "/dev/ttyUSB0";
  report.adapterKnown = true;
  report.adapter.path = "/dev/ttyUSB0";
  report.adapter.stableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  report.adapter.usbVendor = "0403";
  report.adapter.usbProduct = "6001";
  report.adapter.usbSerial = "A1B2C3";
  report.adapter.manufacturer = "FTDI";
  report.adapter.productName = "FT232R USB UART";
  report.image.loaded = true;
  report.image.source = "fw.hex";
  report.image.origin = "/srv/line/fw.hex";
  report.image.fromFile = true;
  report.image.records = 64;
  report.image.runs = 8;
  report.image.programBlocks = 8;
  report.image.exchanges = 250;
  report.image.textCrc32 = report.image.fileCrc32 = 0x12345678;
  report.image.textSize = report.image.fileSize = 210;
  report.startTime = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000);
  report.endTime = report.startTime + std::chrono::seconds(21);
  report.durationSeconds = 21;
  return report;
}

// Each way a port's upgrade can end gives a record that the schema takes, and the fields
// that name what happened hold it.
TEST(ResultRecord, EveryKindValidatesAgainstTheSchema) {
  std::vector<RunReport> reports;
  RunReport success = SampleReport();
  success.result = "Programming Succesfull";
  success.versionReply = {0x05, 0x04, 0x0F, 0x21, 0xC7};
  success.counters.exchanges = success.exchangesDone = 250;
  success.passReached = "closing request";
  reports.push_back(success);
  RunReport failure = SampleReport();
  failure.result = "Programming error";
  failure.exitCode = 1;
  failure.failedStep = "erase request";
  failure.code = -5;
  failure.counters.exchanges = 4;
  failure.counters.repeats = 3;
  failure.exchangesDone = 3;
  failure.passReached = "erase";
  failure.reason = "failed step: erase request 4 of 240 (address 0x000380): link code -5 (no valid reply in any "
                   "attempt); the device may hold a partial image; run the upgrade again";
  reports.push_back(failure);
  RunReport refusedImage = SampleReport();
  refusedImage.image = ImageFacts{};
  refusedImage.image.source = refusedImage.image.origin = "/srv/line/bad.hex";
  refusedImage.adapterKnown = false;
  refusedImage.result = "Image refused";
  refusedImage.reason = "line 3: odd byte count";
  refusedImage.exitCode = 2;
  reports.push_back(refusedImage);
  RunReport noResult = SampleReport();
  noResult.result = "No result";
  noResult.countersKnown = false;
  noResult.exitCode = 137;
  noResult.reason = "No result (the upgrade process ended with signal 9)";
  reports.push_back(noResult);

  std::string lines;
  for (const RunReport &report : reports) lines += ResultJson(report) + "\n";
  EXPECT_EQ(recordcheck::RecordFaults(lines, true), "") << lines;

  FlatJson record;
  ASSERT_EQ(ParseFlatJson(ResultJson(success), record), 0);
  EXPECT_EQ(JsonText(record, "image_crc32"), "12345678");
  EXPECT_EQ(JsonText(record, "image_source"), "/srv/line/fw.hex");
  EXPECT_EQ(JsonText(record, "usb_product_name"), "FT232R USB UART");
  ASSERT_EQ(ParseFlatJson(ResultJson(refusedImage), record), 0);
  EXPECT_EQ(record.at("image_crc32").kind, JsonValue::Kind::Null);  // not 00000000: nothing was loaded
  EXPECT_EQ(record.at("usb_vendor").kind, JsonValue::Kind::Null);

  // A record that contradicts itself is refused: the schema is not a formality. So is a
  // failure that does not say why, and a tag the command line would refuse.
  RunReport contradictory = success;
  contradictory.exitCode = 1;
  EXPECT_NE(recordcheck::RecordFaults(ResultJson(contradictory) + "\n", true), "");
  RunReport unexplained = failure;
  unexplained.reason.clear();
  EXPECT_NE(recordcheck::RecordFaults(ResultJson(unexplained) + "\n", true), "");
  RunReport badTag = success;
  badTag.identity.tags["9lot"] = "A12";
  EXPECT_NE(recordcheck::RecordFaults(ResultJson(badTag) + "\n", true), "");

  // The station and the tags: the host name stands for a station not named.
  RunReport tagged = success;
  tagged.identity.tags = {{"lot", "A12"}, {"serial", "SN-0042 \"x\""}};
  ASSERT_EQ(ParseFlatJson(ResultJson(tagged), record), 0);
  EXPECT_EQ(JsonText(record, "station"), "station-4");
  ASSERT_EQ(record.at("tags").kind, JsonValue::Kind::Strings);
  EXPECT_EQ(record.at("tags").strings, tagged.identity.tags);
  tagged.identity.station = "line 2, bench 3";
  ASSERT_EQ(ParseFlatJson(ResultJson(tagged), record), 0);
  EXPECT_EQ(JsonText(record, "station"), "line 2, bench 3");
  EXPECT_EQ(recordcheck::RecordFaults(ResultJson(tagged) + "\n", true), "");
}

// The record an interrupt writes: the fixed fields as kept, and the counters, the exchanges
// done, the pass and the end time as they are at the interrupt.
TEST(InterruptRecord, CarriesTheCountersAndTheTimeOfTheInterrupt) {
  RunReport report = SampleReport();
  const int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(report.startTime.time_since_epoch()).count();
  size_t length = 0;
  ClearInterruptRecord();
  EXPECT_EQ(ComposeInterruptRecord(start, length), nullptr);
  ASSERT_TRUE(SetInterruptRecordText(InterruptedResultJson(report), start));
  LinkCounters counters;
  counters.exchanges = 462;
  counters.repeats = 2;
  counters.bytesSent = 7000;
  counters.bytesReceived = 3000;
  NoteInterruptProgress(counters, 460, "program memory");
  const char *text = ComposeInterruptRecord(start + 12345, length);
  ASSERT_NE(text, nullptr);
  const std::string line(text, length);
  ClearInterruptRecord();
  EXPECT_EQ(recordcheck::RecordFaults(line, true), "") << line;
  ASSERT_EQ(line.back(), '\n');
  FlatJson record;
  ASSERT_EQ(ParseFlatJson(line.substr(0, line.size() - 1), record), 0) << line;
  EXPECT_EQ(JsonText(record, "result"), "Interrupted");
  EXPECT_EQ(JsonNumber(record, "exit_code"), 130);
  EXPECT_EQ(JsonNumber(record, "exchanges"), 462);
  EXPECT_EQ(JsonNumber(record, "exchanges_done"), 460);
  EXPECT_EQ(JsonNumber(record, "repeats"), 2);
  EXPECT_EQ(JsonNumber(record, "bytes_sent"), 7000);
  EXPECT_EQ(JsonText(record, "pass_reached"), "program memory");
  EXPECT_EQ(JsonText(record, "end_time"), IsoUtc(report.startTime + std::chrono::milliseconds(12345)));
  EXPECT_EQ(record.at("duration_s").text, "12.345");
  EXPECT_EQ(JsonText(record, "run_id"), report.identity.runId);
}

// Progress records: at most four a second, but one at each new pass and quarter of a pass,
// also when the overall percent has not moved since the last record (a quarter of the erase
// pass is about 4 % of the whole), and none for a note that changes nothing. The erase
// pass's first quarter used to be left out when a record had gone out at 24 %, so a reader
// waiting for it waited in vain.
TEST(JsonProgress, EveryNewPassAndQuarterIsWritten) {
  enum Written { No, Yes, OnlyIfLate };  // OnlyIfLate: a stall of 250 ms before it writes it
  const struct {
    bool pauseFirst;  // 260 ms after the last note, so that a record is due by time
    UpgradePass pass;
    int32_t passPercent;
    int32_t percent;
    Written written;
  } notes[] = {
      {false, UpgradePass::Version, 100, 0, Yes},       // a new pass
      {false, UpgradePass::Erase, 0, 0, Yes},           // a new pass at the same percent
      {false, UpgradePass::Erase, 10, 1, OnlyIfLate},   // within 250 ms of the last record
      {true, UpgradePass::Erase, 24, 4, Yes},           // due by time
      {false, UpgradePass::Erase, 25, 4, Yes},          // first quarter, overall still 4 %
      {false, UpgradePass::Erase, 25, 4, No},           // the same figures again (the next request)
      {false, UpgradePass::Erase, 49, 8, OnlyIfLate},
      {false, UpgradePass::Erase, 100, 16, Yes},        // straight to the fourth quarter
      {false, UpgradePass::ProgramMemory, 0, 16, Yes},
      {false, UpgradePass::Closing, 100, 100, Yes},     // the end
      {false, UpgradePass::Closing, 100, 100, No},      // ... once
  };
  const auto Name = [](const std::string &pass, int percent) { return pass + " " + std::to_string(percent); };
  char *text = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  std::vector<std::string> expected, late;
  {
    JsonEvents events(out);
    for (const auto &n : notes) {
      if (n.pauseFirst) std::this_thread::sleep_for(std::chrono::milliseconds(260));
      ProgressNote note;
      note.figures.pass = n.pass;
      note.figures.passPercent = n.passPercent;
      note.figures.percent = n.percent;
      events.Progress(note);
      if (n.written == Yes) expected.push_back(Name(PassName(n.pass), n.passPercent));
      if (n.written == OnlyIfLate) late.push_back(Name(PassName(n.pass), n.passPercent));
    }
  }
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  EXPECT_EQ(recordcheck::RecordFaults(lines), "") << lines;
  std::vector<std::string> written;
  std::istringstream stream(lines);
  for (std::string line; std::getline(stream, line);) {
    FlatJson record;
    ASSERT_EQ(ParseFlatJson(line, record), 0) << line;
    EXPECT_EQ(JsonText(record, "event"), "progress");
    const std::string name = Name(JsonText(record, "pass"), static_cast<int>(JsonNumber(record, "pass_percent")));
    if (std::find(late.begin(), late.end(), name) == late.end()) written.push_back(name);
  }
  EXPECT_EQ(written, expected) << lines;
}

// The handler's time stamps are IsoUtc's, across month, leap-day and century edges.
TEST(InterruptRecord, TimeStampsMatchIsoUtc) {
  using namespace std::chrono;
  const sys_days days[] = {sys_days{year{1970} / January / 1},  sys_days{year{2000} / February / 29},
                           sys_days{year{2024} / December / 31}, sys_days{year{2100} / March / 1},
                           sys_days{year{2026} / December / 15}};
  for (const sys_days day : days) {
    const system_clock::time_point when = day + hours{23} + minutes{59} + seconds{58} + milliseconds{7};
    char text[25];
    FormatUnixMillis(duration_cast<milliseconds>(when.time_since_epoch()).count(), text);
    EXPECT_EQ(std::string(text), IsoUtc(when));
  }
}

// The CRC-32 of what is sent covers the blocks the passes send, not the table: a byte below
// 0x200, which is never written, changes the table's figure only; a byte of a block that
// goes out changes both.
TEST(SentCrc, CoversTheBlocksThatGoOut) {
  TableGuard guard;
  const auto image = [](uint8_t low, uint8_t program) {
    return Join({Consecutive(0x100, 8, low), Consecutive(0x200, 16, program), Consecutive(0xF00080, 8, 0x33)});
  };
  FillTable(image(0x11, 0x22));
  const uint32_t table = ImageCrc32(), sent = SentCrc32();
  FillTable(image(0x12, 0x22));
  EXPECT_NE(ImageCrc32(), table);
  EXPECT_EQ(SentCrc32(), sent);
  FillTable(image(0x11, 0x23));
  EXPECT_NE(SentCrc32(), sent);
}

// The adapter is the listed port with the device's path; none for a pseudo-terminal.
TEST(AdapterLookup, MatchesTheDevicePath) {
  std::vector<SerialDevice> devices(2);
  devices[0].path = "/dev/ttyS0";
  devices[1].path = "/dev/ttyUSB0";
  devices[1].usbSerial = "A1B2C3";
  SerialDevice found;
  ASSERT_TRUE(FindAdapter("/dev/ttyUSB0", devices, found));
  EXPECT_EQ(found.usbSerial, "A1B2C3");
  EXPECT_FALSE(FindAdapter("/dev/pts/3", devices, found));
  EXPECT_FALSE(FindAdapter("", devices, found));
}

// The one device looked up on its own gives what the whole listing gives for it, field by
// field, for every port of this machine; a pseudo-terminal, another character device, a
// file and a missing path are no port of the listing.
TEST(AdapterLookup, OneDeviceAsTheListingHasIt) {
  std::vector<SerialDevice> listed;
  std::string problem;
  ASSERT_EQ(ListSerialDevices(listed, problem), 0) << problem;
  for (const SerialDevice &d : listed) {
    SerialDevice found;
    ASSERT_EQ(FindSerialDevice(d.path, found, problem), 1) << d.path;
    EXPECT_EQ(found.path, d.path);
    EXPECT_EQ(found.stableName, d.stableName) << d.path;
    EXPECT_EQ(found.driver, d.driver) << d.path;
    EXPECT_EQ(found.usbVendor, d.usbVendor) << d.path;
    EXPECT_EQ(found.usbProduct, d.usbProduct) << d.path;
    EXPECT_EQ(found.usbSerial, d.usbSerial) << d.path;
    EXPECT_EQ(found.description, d.description) << d.path;
    EXPECT_EQ(found.manufacturer, d.manufacturer) << d.path;
    EXPECT_EQ(found.productName, d.productName) << d.path;
  }
  int master = -1, slave = -1;
  char pty[256] = {};
  ASSERT_EQ(openpty(&master, &slave, pty, nullptr, nullptr), 0);
  char file[] = "/tmp/vantor2-not-a-port-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  for (const std::string path : {std::string(pty), std::string("/dev/null"), std::string(file),
                                 std::string("/dev/ttyUSB-none"), std::string()}) {
    SerialDevice found;
    found.path = "untouched";
    EXPECT_EQ(FindSerialDevice(path, found, problem), 0) << path;
    EXPECT_EQ(found.path, "untouched") << path;
  }
  close(fd);
  unlink(file);
  close(master);
  close(slave);
}

// The tests' one reader of the program's JSON lines: it reads every line the tool's way and
// fails the test on a line python's json module refuses and on a result record the schema
// refuses, in a finished output and in a stream still being written alike (whose last,
// unfinished line is left for later, not failed).
TEST(TestJsonLines, FailsOnWhatTheSchemaOrPythonRefusesInEveryWayOfReading) {
  RunReport success = SampleReport();
  success.result = "Programming Succesfull";
  success.versionReply = {0x05, 0x04, 0x0F, 0x21, 0xC7};
  success.counters.exchanges = success.exchangesDone = 250;
  success.passReached = "closing request";
  RunReport contradictory = success;
  contradictory.exitCode = 1;
  const std::string good = ResultJson(success) + "\n";
  const std::string bad = ResultJson(contradictory) + "\n";
  const std::string progress = "{\"event\":\"progress\",\"percent\":50}\n";
  struct Case {
    const char *what;
    std::string text;
    LinesRead read;
    bool fails;
    size_t objects;
  } cases[] = {
      {"good output", progress + good, LinesRead::All, false, 2},
      {"good stream, last line unfinished", progress + good + "{\"event\":\"prog", LinesRead::EndedSoFar, false, 2},
      {"record the schema refuses", progress + bad, LinesRead::All, true, 2},
      {"record the schema refuses, in a stream", progress + bad + "{\"ev", LinesRead::EndedSoFar, true, 2},
      {"a line that is no JSON", progress + "not json\n", LinesRead::All, true, 1},
      {"a line that is no JSON, in a stream", "not json\n" + progress, LinesRead::EndedSoFar, true, 1},
      {"output whose last line has no end", progress + "{\"event\":\"progress\"}", LinesRead::All, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::TestPartResultArray failures;
    std::vector<FlatJson> objects;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      objects = JsonLines(c.text, c.read);
    }
    EXPECT_EQ(failures.size() > 0, c.fails) << c.text;
    EXPECT_EQ(objects.size(), c.objects) << c.text;
  }
}

}  // namespace
