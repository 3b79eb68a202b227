// --dry-run: the plan it prints for the built-in image and for a small file, that it
// touches no port, and that its figures are what a real upgrade then puts on the line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
  PortMap ports_;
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
  devsim::Options options;
  options.firmwareAnswers = false;
  devsim::VirtualDevice device(options);
  ASSERT_TRUE(device.Start()) << device.Error();
  ports_.Map("COM7", device.PortPath());
  args = {"--port", "COM7", "--json"};
  args.insert(args.end(), image.begin(), image.end());
  const ProgramRun real = RunProgram(args);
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
