// --dry-run: the plan it prints for the built-in image and for a small file, that it
// touches no port, and that its figures are what a real upgrade then puts on the line: the
// requests the device sees (their kinds in order, counts, addresses and data), its wake-up
// lines, the progress the upgrade reports and the words for a failed erase request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/crc32.h"
#include "tests/support/frame.h"
#include "tests/support/hex_record.h"
#include "link/port.h"
#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

struct PlanCase {
  const char *name;
  std::string hexText;  // empty: the built-in image
  int records;
  int programBlocks;
  int eepromBlocks;
  int exchanges;
};

void PrintTo(const PlanCase &c, std::ostream *out) { *out << c.name; }

const std::vector<PlanCase> &PlanCases() {
  static const std::vector<PlanCase> cases{
      {"BuiltInImage", "", 33024, 1177, 16, 1435},
      // Bytes that the frame must escape (0x04, 0x05, 0x0F), and a block in the data-EEPROM
      // window, which both write passes send.
      {"SmallFile",
       HexRecord(0x0200, {0x04, 0x05, 0x0F, 0x0F, 0x12, 0x34, 0x56, 0x78}) + "\n:0200000400F00A\n" +
           HexRecord(0x0080, {0x0F, 0x0F, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04}) + "\n:00000001FF\n",
       16, 2, 1, 245},
  };
  return cases;
}

class DryRun : public ::testing::TestWithParam<PlanCase> {
protected:
  std::vector<std::string> ImageArgs() {
    const PlanCase &c = GetParam();
    if (c.hexText.empty()) return {};
    const std::string file = ports_.root() + "/image.hex";
    std::ofstream(file) << c.hexText;
    return {"--hex", file};
  }
  static devsim::Options FramesOnly() {
    devsim::Options options;
    options.firmwareAnswers = false;
    return options;
  }
  // A real upgrade of the image, with --json, on a device that answers nothing but the frames.
  ProgramRun Upgrade(const std::vector<std::string> &image) {
    if (!device_.Start()) {
      ADD_FAILURE() << device_.Error();
      return {};
    }
    ports_.Map("COM7", device_.PortPath());
    std::vector<std::string> args{"--port", "COM7", "--json"};
    args.insert(args.end(), image.begin(), image.end());
    return RunProgram(args);
  }
  PortMap ports_;
  devsim::VirtualDevice device_{FramesOnly()};
};

TEST_P(DryRun, PlansWithoutTouchingTheLineAndTheUpgradeKeepsToThePlan) {
  const PlanCase &c = GetParam();
  ScriptedPeer silent({.answer = false});
  ports_.Map("COM5", silent.PortPath());
  std::vector<std::string> args{"--dry-run", "--json", "--port", "COM5"};
  const std::vector<std::string> image = ImageArgs();
  args.insert(args.end(), image.begin(), image.end());
  const ProgramRun dry = RunProgram(args);
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_TRUE(Contains(dry.err, "Exchanges:      " + std::to_string(c.exchanges))) << dry.err;
  EXPECT_TRUE(Contains(dry.err, "Nothing is sent (dry run)")) << dry.err;
  silent.WaitQuiet(200);
  EXPECT_TRUE(silent.Received().empty());

  // The plan, then the port's check: opened and closed again.
  const std::vector<FlatJson> lines = JsonLines(dry.out);
  ASSERT_EQ(lines.size(), 2u) << dry.out;
  EXPECT_EQ(JsonText(lines[1], "event"), "port_check");
  EXPECT_EQ(JsonText(lines[1], "port"), "COM5");
  EXPECT_TRUE(lines[1].at("ok").boolean) << dry.out;
  const FlatJson &plan = lines[0];
  EXPECT_EQ(JsonText(plan, "event"), "plan");
  EXPECT_EQ(JsonNumber(plan, "image_records"), c.records);
  EXPECT_EQ(JsonNumber(plan, "program_blocks"), c.programBlocks);
  EXPECT_EQ(JsonNumber(plan, "eeprom_blocks"), c.eepromBlocks);
  EXPECT_EQ(JsonNumber(plan, "planned_exchanges"), c.exchanges);
  EXPECT_EQ(JsonNumber(plan, "wake_up_lines"), 10);
  EXPECT_EQ(JsonNumber(plan, "wake_up_bytes"), 140);
  EXPECT_NEAR(JsonNumber(plan, "wake_up_s"), 3.0, 1e-9);
  const double lineBytes = JsonNumber(plan, "bytes_sent") + JsonNumber(plan, "bytes_received");
  EXPECT_NEAR(JsonNumber(plan, "line_s"), lineBytes * 10 / 19200, 0.001);

  // A real upgrade of the same image on a device that answers nothing but the frames.
  const ProgramRun real = Upgrade(image);
  ASSERT_EQ(real.exitCode, 0) << real.err;
  const std::vector<FlatJson> events = JsonLines(real.out);
  ASSERT_FALSE(events.empty());
  const FlatJson &result = events.back();
  ASSERT_EQ(JsonText(result, "event"), "result");
  EXPECT_EQ(JsonNumber(result, "repeats"), 0);
  EXPECT_EQ(JsonNumber(result, "exchanges"), JsonNumber(plan, "planned_exchanges"));
  EXPECT_EQ(JsonNumber(result, "bytes_sent"), JsonNumber(plan, "bytes_sent") + JsonNumber(plan, "wake_up_bytes"));
  // The plan cannot know the values of the version reply; this device's (05 04 0F 21)
  // holds three bytes that its frame escapes. Every other reply is as planned.
  EXPECT_EQ(JsonNumber(result, "bytes_received"), JsonNumber(plan, "bytes_received") + 3);
  EXPECT_EQ(JsonText(result, "image_crc32"), JsonText(plan, "image_crc32"));
}

// The plan's shape as the dry run prints it for people.
struct PlanText {
  int exchanges = -1, version = -1, erase = -1, programWrites = -1, eepromWrites = -1, closing = -1;
  int wakeUpLines = -1, wakeUpLineBytes = -1, pauseMs = -1;
};

PlanText ReadPlanText(const std::string &text) {
  PlanText plan;
  for (const std::string &line : LinesWith(text, "Exchanges:"))
    std::sscanf(line.c_str(), "Exchanges: %d (%d version, %d erase, %d + %d writes, %d closing)", &plan.exchanges,
                &plan.version, &plan.erase, &plan.programWrites, &plan.eepromWrites, &plan.closing);
  for (const std::string &line : LinesWith(text, "Wake-up:"))
    std::sscanf(line.c_str(), "Wake-up: %d lines of %d bytes, %d ms apart", &plan.wakeUpLines, &plan.wakeUpLineBytes,
                &plan.pauseMs);
  return plan;
}

// The request kinds by their command byte, as the bootloader tells them apart.
constexpr uint8_t VersionCommand = 0x00, ProgramWriteCommand = 0x02, EraseCommand = 0x03, EepromWriteCommand = 0x05,
                  ClosingCommand = 0x06;

// What the device's transcript holds of an upgrade.
struct Seen {
  std::vector<devsim::Event> wakeUpLines;
  std::vector<devsim::Event> requests;
};

Seen SeenBy(const devsim::VirtualDevice &device) {
  Seen seen;
  for (const devsim::Event &e : device.Transcript()) {
    if (e.kind == devsim::Event::WakeUpLine) seen.wakeUpLines.push_back(e);
    if (e.kind == devsim::Event::Request) seen.requests.push_back(e);
  }
  return seen;
}

uint32_t RequestAddress(const std::vector<uint8_t> &payload) {
  return payload.size() < 5 ? 0 : payload[2] | payload[3] << 8 | payload[4] << 16;
}

// The dry run and the upgrade of the same image, each run as a station would run it: what
// the plan says the upgrade will send is what the device then sees, request by request.
// The figures are read from the plan, never written here, so a front end that planned or
// counted an upgrade of another shape than the one the sequence sends fails.
TEST_P(DryRun, ThePlanIsTheUpgradeTheDeviceSees) {
  const std::vector<std::string> image = ImageArgs();
  std::vector<std::string> args{"--dry-run"};
  args.insert(args.end(), image.begin(), image.end());
  const ProgramRun text = RunProgram(args);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  args.push_back("--json");
  const ProgramRun json = RunProgram(args);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::vector<FlatJson> lines = JsonLines(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  const FlatJson &plan = lines[0];
  const PlanText shape = ReadPlanText(text.out);
  ASSERT_GE(shape.closing, 0) << text.out;
  ASSERT_GE(shape.pauseMs, 0) << text.out;

  const ProgramRun real = Upgrade(image);
  ASSERT_EQ(real.exitCode, 0) << real.err;
  ASSERT_TRUE(device_.WaitForClosingRequest(5000));
  const Seen seen = SeenBy(device_);

  // The requests' kinds, in the order and the numbers the plan gives.
  EXPECT_EQ(shape.exchanges, JsonNumber(plan, "planned_exchanges"));
  EXPECT_EQ(shape.programWrites, JsonNumber(plan, "program_blocks"));
  EXPECT_EQ(shape.eepromWrites, JsonNumber(plan, "eeprom_blocks"));
  EXPECT_EQ(shape.version + shape.erase + shape.programWrites + shape.eepromWrites + shape.closing, shape.exchanges);
  std::vector<uint8_t> planned;
  for (const auto &[command, count] : {std::pair{VersionCommand, shape.version}, std::pair{EraseCommand, shape.erase},
                                       std::pair{ProgramWriteCommand, shape.programWrites},
                                       std::pair{EepromWriteCommand, shape.eepromWrites},
                                       std::pair{ClosingCommand, shape.closing}})
    planned.insert(planned.end(), static_cast<size_t>(count), command);
  std::vector<uint8_t> kinds;
  for (const devsim::Event &request : seen.requests) kinds.push_back(request.bytes.at(0));
  EXPECT_EQ(Hex(kinds), Hex(planned));

  // The frames the plan counts are the requests' frames, byte for byte.
  uint64_t frameBytes = 0;
  for (const devsim::Event &request : seen.requests) frameBytes += Frame(request.bytes).size();
  EXPECT_EQ(frameBytes, JsonNumber(plan, "bytes_sent"));

  // The blocks both write passes send, with their addresses as sent, are the plan's.
  uint32_t sentCrc = 0;
  for (const devsim::Event &request : seen.requests) {
    const std::vector<uint8_t> &p = request.bytes;
    if (p[0] != ProgramWriteCommand && p[0] != EepromWriteCommand) continue;
    ASSERT_EQ(p.size(), 13u) << Hex(p);
    const std::vector<uint8_t> block{p[0], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12]};
    sentCrc = Crc32(sentCrc, std::string_view(reinterpret_cast<const char *>(block.data()), block.size()));
  }
  char crcText[16];
  std::snprintf(crcText, sizeof crcText, "%08x", static_cast<unsigned>(sentCrc));
  EXPECT_EQ(JsonText(plan, "sent_crc32"), crcText);

  // The erase requests go up in equal steps from the first.
  std::vector<uint32_t> erased;
  for (const devsim::Event &request : seen.requests)
    if (request.bytes[0] == EraseCommand) erased.push_back(RequestAddress(request.bytes));
  ASSERT_GE(erased.size(), 2u);
  for (size_t i = 1; i < erased.size(); ++i)
    EXPECT_EQ(erased[i] - erased[i - 1], erased[1] - erased[0]) << "erase request " << i;

  // The wake-up lines: as many and as long as planned, and the version request not before
  // all of them and their pauses.
  EXPECT_EQ(shape.wakeUpLines, JsonNumber(plan, "wake_up_lines"));
  ASSERT_EQ(static_cast<int>(seen.wakeUpLines.size()), shape.wakeUpLines);
  uint64_t wakeUpBytes = 0;
  for (const devsim::Event &line : seen.wakeUpLines) {
    EXPECT_EQ(static_cast<int>(line.bytes.size()), shape.wakeUpLineBytes);
    wakeUpBytes += line.bytes.size();
  }
  EXPECT_EQ(wakeUpBytes, JsonNumber(plan, "wake_up_bytes"));
  EXPECT_NEAR(JsonNumber(plan, "wake_up_s"), shape.wakeUpLines * shape.pauseMs / 1000.0, 1e-9);
  ASSERT_FALSE(seen.requests.empty());
  EXPECT_GE(seen.requests.front().firstByteSeconds - seen.wakeUpLines.front().firstByteSeconds,
            JsonNumber(plan, "wake_up_s") - 0.05);
  // Their pace: the median time from one line to the next is the planned pause (a line of
  // 14 bytes unpaced takes no time; the margin is a loaded machine's).
  std::vector<double> gapsMs;
  for (size_t i = 1; i < seen.wakeUpLines.size(); ++i)
    gapsMs.push_back((seen.wakeUpLines[i].firstByteSeconds - seen.wakeUpLines[i - 1].firstByteSeconds) * 1000);
  ASSERT_FALSE(gapsMs.empty());
  std::sort(gapsMs.begin(), gapsMs.end());
  EXPECT_NEAR(gapsMs[gapsMs.size() / 2], shape.pauseMs, 30);

  // The progress counts the exchanges the device answered: each pass's last report at the
  // exchanges that pass ended with, and the last at all of them.
  std::map<std::string, double> passEnds;
  double lastDone = -1;
  for (const FlatJson &event : JsonLines(real.out)) {
    if (JsonText(event, "event") != "progress") continue;
    if (JsonNumber(event, "pass_percent") == 100) passEnds[JsonText(event, "pass")] = JsonNumber(event, "exchanges_done");
    lastDone = JsonNumber(event, "exchanges_done");
  }
  EXPECT_EQ(lastDone, static_cast<double>(seen.requests.size()));
  ASSERT_FALSE(passEnds.empty()) << real.out;
  for (const auto &[pass, done] : passEnds) {
    SCOPED_TRACE(pass);
    ASSERT_GE(done, 1);
    ASSERT_LE(done, static_cast<double>(seen.requests.size()));
    // The last request of the pass is the one before the next kind begins.
    const size_t last = static_cast<size_t>(done) - 1;
    EXPECT_TRUE(last + 1 == seen.requests.size() || seen.requests[last].bytes[0] != seen.requests[last + 1].bytes[0])
        << "the pass " << pass << " reported its end at exchange " << done;
  }
}

// The words for a failed erase request count the erase requests as the plan does: the last
// one the plan lists fails, and its number, the count and the address it carried are said.
TEST(DryRunPlan, FailedEraseRequestIsCountedAsPlanned) {
  PortMap ports;
  const ProgramRun text = RunProgram({"--dry-run"});
  const PlanText shape = ReadPlanText(text.out);
  ASSERT_GT(shape.erase, 0) << text.out;

  devsim::Options options;
  options.firmwareAnswers = false;
  options.faults.stopAtEraseNth = static_cast<uint32_t>(shape.erase);
  devsim::VirtualDevice device(options);
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM3", device.PortPath());
  const ProgramRun run = RunProgram({"--port", "COM3"});
  EXPECT_EQ(run.exitCode, 1) << run.err;

  std::vector<uint32_t> erased;
  for (const devsim::Event &request : SeenBy(device).requests)
    if (request.bytes[0] == EraseCommand) erased.push_back(RequestAddress(request.bytes));
  ASSERT_FALSE(erased.empty());
  for (uint32_t address : erased) EXPECT_LE(address, erased.back()) << "no erase request after the one that failed";
  const std::vector<std::string> said = LinesWith(run.err, "failed step: erase request ");
  ASSERT_EQ(said.size(), 1u) << run.err;
  int number = 0, of = 0;
  unsigned address = 0;
  ASSERT_EQ(std::sscanf(said[0].c_str() + said[0].find("failed step:"), "failed step: erase request %d of %d (address 0x%x)",
                        &number, &of, &address),
            3)
      << said[0];
  EXPECT_EQ(number, shape.erase);
  EXPECT_EQ(of, shape.erase);
  EXPECT_EQ(address, erased.back());
}

// Whether python3's json module reads every line of `text` as one object.
bool PythonReadsEveryLine(const std::string &text, const std::string &folder) {
  const std::string file = folder + "/out.jsonl";
  std::ofstream(file) << text;
  const std::string command = "python3 -c 'import json, sys\n"
                              "for line in open(sys.argv[1]):\n"
                              "    assert isinstance(json.loads(line), dict)' " + file;
  return std::system(command.c_str()) == 0;
}

// A line station's preflight: --dry-run with its ports opens each one as an upgrade would
// and closes it again, and sends nothing. A live device, a port another program holds, a
// COM name without a device and a device path given directly: each is named with what is
// behind it or why it cannot be opened, the exit code says whether all can, no byte reaches
// any line, and every port is free again afterwards.
TEST(DryRunPreflight, OpensEachPortSendsNothingAndNamesWhatIsBehindIt) {
  PortMap ports;
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM1", device.PortPath());
  ScriptedPeer held({.answer = false});
  ports.Map("COM2", held.PortPath());
  ports.Map("COM3", ports.root() + "/no-such-device");
  ScriptedPeer direct({.answer = false});
  SelectPort("COM2");  // this process holds COM2, as a terminal program would
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();

  const ProgramRun run = RunProgram(
      {"--dry-run", "--json", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--port", direct.PortPath()});
  SelectPort("");
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;  // not every port can be opened

  EXPECT_TRUE(PythonReadsEveryLine(run.out, ports.root())) << run.out;
  const std::vector<FlatJson> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(JsonText(lines[0], "event"), "plan");
  const struct {
    std::string port;
    bool ok;
    std::string said;  // in "behind" when it opens, else in "reason"
  } expected[] = {{"COM1", true, device.PortPath()},
                  {"COM2", false, "in use"},
                  {"COM3", false, "no such device"},
                  {direct.PortPath(), true, direct.PortPath()}};
  for (size_t i = 0; i < 4; ++i) {
    const auto &e = expected[i];
    SCOPED_TRACE(e.port);
    const FlatJson &check = lines[i + 1];
    EXPECT_EQ(JsonText(check, "event"), "port_check");
    EXPECT_EQ(JsonText(check, "port"), e.port);
    EXPECT_EQ(check.at("ok").boolean, e.ok);
    EXPECT_TRUE(Contains(JsonText(check, e.ok ? "behind" : "reason"), e.said)) << run.out;
    if (e.ok) EXPECT_EQ(check.at("reason").kind, JsonValue::Kind::Null);
    else EXPECT_FALSE(JsonText(check, "remedy").empty());
    // The console's remedy, not the window's (which speaks of choosing entries and tooltips).
    if (!e.ok) EXPECT_FALSE(Contains(JsonText(check, "remedy"), "choose")) << JsonText(check, "remedy");
    if (!e.ok) EXPECT_FALSE(Contains(JsonText(check, "remedy"), "tooltip")) << JsonText(check, "remedy");
    const std::vector<std::string> rows = LinesWith(run.err, e.port + "  ");
    ASSERT_EQ(rows.size(), 1u) << run.err;
    EXPECT_TRUE(Contains(rows[0], e.ok ? "can be opened: " : "cannot be opened (Wrong COM Settings): ")) << rows[0];
  }

  // Who holds COM2 (this process), and where to look for the device that COM3 lacks.
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  EXPECT_TRUE(Contains(JsonText(lines[2], "remedy"), "held by " + self + " (process " + std::to_string(getpid()) + ")"))
      << run.out;
  EXPECT_TRUE(Contains(JsonText(lines[3], "remedy"), "vantor2-cli --list-ports")) << run.out;

  // Nothing reached any line, and every port is free again.
  held.WaitQuiet(200);
  direct.WaitQuiet(0);
  EXPECT_TRUE(held.Received().empty());
  EXPECT_TRUE(direct.Received().empty());
  const devsim::Summary summary = device.GetSummary();
  EXPECT_EQ(summary.wakeUpLines, 0u);
  EXPECT_EQ(summary.malformedFrames, 0u);
  EXPECT_EQ(summary.repliesSent, 0u);
  for (const std::string &port : {std::string("COM1"), std::string("COM2"), direct.PortPath()}) {
    SelectPort(port);
    EXPECT_GE(PortHandle, 0) << port << ": " << LastPortErrorText();
    SelectPort("");
  }
}

// A station's preflight decides what its devices will get: every file the upgrade refuses
// before sending anything, the dry run refuses too, with the same words and the same exit
// code, and a file the upgrade takes the dry run takes. Each file goes through the dry run,
// the upgrade of one port and the upgrade of two ports, each against virtual devices that
// must see nothing at all of a refused file.
struct PreflightCase {
  const char *name;
  std::vector<std::string> records;  // before the end-of-file record
  int exitCode;                      // of all three runs: 1 the upgrade's check, 2 the file's
};
void PrintTo(const PreflightCase &c, std::ostream *out) { *out << c.name; }

std::string Data(uint16_t offset, const std::vector<uint8_t> &bytes) { return HexRecordText(0x00, offset, bytes); }
std::string Upper(uint16_t upper) { return HexRecordText(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}); }
const std::vector<uint8_t> Eight{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

const std::vector<PreflightCase> &PreflightCases() {
  static const std::vector<PreflightCase> cases{
      {"Accepted", {Data(0x0200, Eight), Upper(0x00F0), Data(0x0080, Eight)}, 0},
      {"AddressTwiceWithOtherValues", {Data(0x0200, Eight), Data(0x0204, {0x99, 0x99})}, 1},
      {"ApplicationOffAnEightByteBoundary", {Data(0x0204, Eight)}, 1},
      {"EepromDataOnly", {Upper(0x00F0), Data(0x0080, Eight)}, 1},
      {"DataBelow200Only", {Data(0x0100, Eight)}, 1},
      {"BlockOutsideTheErasedArea", {Data(0x0200, Eight), Data(0x3E00, Eight)}, 1},
      {"RunFromBelow200IntoTheApplication", {Data(0x01FC, Eight)}, 1},
      {"AddressAbove24Bits", {Data(0x0200, Eight), Upper(0x0100), Data(0x0000, Eight)}, 1},
      {"EepromBlockPastItsEnd", {Data(0x0200, Eight), Upper(0x00F0), Data(0x00FC, Eight)}, 1},
      // The strict reading of the file refuses it before the upgrade's check (exit 2).
      {"OddByteCount", {Data(0x0200, Eight), Data(0x0208, {0x99})}, 2},
  };
  return cases;
}

// The one line that says why the image was refused; empty when there is none.
std::string RefusalLine(const std::string &err) {
  const std::vector<std::string> lines = LinesWith(err, "; nothing was sent");
  return lines.size() == 1 ? lines[0] : std::string();
}

bool DeviceSawNothing(const devsim::VirtualDevice &device) {
  const devsim::Summary summary = device.GetSummary();
  uint32_t requests = 0;
  for (uint32_t count : summary.requestsByCommand) requests += count;
  return summary.wakeUpLines == 0 && requests == 0 && summary.malformedFrames == 0 && summary.repliesSent == 0;
}

class Preflight : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(Preflight, RefusesWhatTheUpgradeRefusesInItsWords) {
  const PreflightCase &c = GetParam();
  PortMap ports;
  const std::string file = ports.root() + "/image.hex";
  {
    std::ofstream text(file);
    for (const std::string &record : c.records) text << record << "\n";
    text << ":00000001FF\n";
  }
  const ProgramRun dry = RunProgram({"--dry-run", "--hex", file});
  EXPECT_EQ(dry.exitCode, c.exitCode) << dry.out << dry.err;

  devsim::Options options;
  options.firmwareAnswers = false;
  devsim::VirtualDevice one(options), two(options), three(options);
  ASSERT_TRUE(one.Start() && two.Start() && three.Start()) << one.Error() << two.Error() << three.Error();
  ports.Map("COM1", one.PortPath());
  ports.Map("COM2", two.PortPath());
  ports.Map("COM3", three.PortPath());
  const ProgramRun single = RunProgram({"--port", "COM1", "--hex", file});
  EXPECT_EQ(single.exitCode, c.exitCode) << single.out << single.err;
  const ProgramRun several = RunProgram({"--port", "COM2", "--port", "COM3", "--hex", file});
  EXPECT_EQ(several.exitCode, c.exitCode) << several.out << several.err;

  if (c.exitCode == 0) {
    EXPECT_EQ(RefusalLine(dry.err), "") << dry.err;
    EXPECT_TRUE(Contains(dry.out, "Nothing was opened or sent (dry run).")) << dry.out;
    return;
  }
  const std::string said = RefusalLine(single.err);
  ASSERT_FALSE(said.empty()) << single.err;
  EXPECT_EQ(Contains(said, "failed step: image: "), c.exitCode == 1) << said;
  EXPECT_EQ(RefusalLine(dry.err), said) << dry.out << dry.err;
  EXPECT_EQ(RefusalLine(several.err), said) << several.err;
  // Neither a plan nor a port's check follows a refusal.
  EXPECT_FALSE(Contains(dry.out, "Exchanges:")) << dry.out;
  one.WaitForClosingRequest(0);
  EXPECT_TRUE(DeviceSawNothing(one));
  EXPECT_TRUE(DeviceSawNothing(two));
  EXPECT_TRUE(DeviceSawNothing(three));
  EXPECT_EQ(one.ProgramMemory(), one.InitialProgramMemory());
  EXPECT_EQ(one.Eeprom(), one.InitialEeprom());
}

INSTANTIATE_TEST_SUITE_P(Table, Preflight, ::testing::ValuesIn(PreflightCases()),
                         [](const ::testing::TestParamInfo<PreflightCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, DryRun, ::testing::ValuesIn(PlanCases()),
                         [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

}  // namespace
