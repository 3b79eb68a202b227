// --dry-run: the plan it prints for the built-in image and for a small file, that it
// touches no port, and that its figures are what a real upgrade then puts on the line.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"
#include "virtual_device.h"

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
  EXPECT_TRUE(Contains(dry.err, "Nothing was opened or sent")) << dry.err;
  silent.WaitQuiet(200);
  EXPECT_TRUE(silent.Bytes().empty());

  const std::vector<FlatJson> lines = JsonLines(dry.out);
  ASSERT_EQ(lines.size(), 1u) << dry.out;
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

INSTANTIATE_TEST_SUITE_P(Table, DryRun, ::testing::ValuesIn(PlanCases()),
                         [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

}  // namespace
