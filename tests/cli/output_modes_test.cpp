// One port's output in each mode against the virtual device: plain lines with their times
// and exchange-counted quarters, --quiet, --verbose, --json, and the line-quality remark.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hex_record.h"
#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

class OutputMode : public ::testing::Test {
protected:
  ProgramRun Run(const std::vector<std::string> &extra, devsim::Options options = {}) {
    device_ = std::make_unique<devsim::VirtualDevice>(options);
    EXPECT_TRUE(device_->Start()) << device_->Error();
    ports_.Map("COM7", device_->PortPath());
    std::vector<std::string> args{"--port", "COM7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  }
  PortMap ports_;
  std::unique_ptr<devsim::VirtualDevice> device_;
};

// Plain lines start with the elapsed seconds and come at each quarter of each pass as the
// exchanges count it, the program-memory pass included (most of its table runs send
// nothing); the last one shows 100% after the closing reply.
TEST_F(OutputMode, PlainLinesCarryTimeAndQuartersOfExchanges) {
  const ProgramRun run = Run({});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::regex timed(R"(^\[ *\d+\.\d s\] \[[#-]{24}\] +\d+%  .* pass +\d+%  repeats \d+  elapsed \d+:\d\d  left ~.*$)");
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> progress;
  while (std::getline(lines, line))
    if (line.rfind("[", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, timed)) << line;
      progress.push_back(line);
    }
  for (const char *quarter : {"erase pass  25%", "erase pass 100%", "program memory pass  25%",
                              "program memory pass  50%", "program memory pass  75%", "program memory pass 100%",
                              "data EEPROM pass 100%"})
    EXPECT_EQ(LinesWith(run.out, quarter).size(), 1u) << quarter << "\n" << run.out;
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(Contains(progress.back(), "] 100%  closing request pass 100%")) << progress.back();
  EXPECT_TRUE(LinesWith(run.out, "] 100%").size() == 1u) << run.out;
  EXPECT_LT(run.out.find("Programming Succesfull"), run.out.find("] 100%"));
}

TEST_F(OutputMode, QuietShowsOnlyTheResult) {
  const ProgramRun run = Run({"--quiet"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Programming Succesfull\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(OutputMode, QuietFailureStillSaysWhy) {
  devsim::Options options;
  options.faults.ignoreWakeUp = true;
  const ProgramRun run = Run({"--quiet"}, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Programming error\n");
  EXPECT_TRUE(Contains(run.err, "version request")) << run.err;
}

// Every request and reply in hex with its time, on stderr; stdout as without it.
TEST_F(OutputMode, VerboseLogsEveryRequestAndReply) {
  const ProgramRun run = Run({"--verbose"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> requests = LinesWith(run.err, " > ");
  const std::vector<std::string> replies = LinesWith(run.err, " < ");
  EXPECT_EQ(requests.size(), 1435u);
  EXPECT_EQ(replies.size(), 1435u);
  const std::regex request(R"(^ *\d+\.\d{3} COM7 > [0-9A-F]{2}( [0-9A-F]{2})*(  \(.*\))?$)");
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(std::regex_match(requests.front(), request)) << requests.front();
  EXPECT_TRUE(Contains(requests.front(), "> 00 02")) << requests.front();
  // The firmware's answer to the wake-up lines is dropped before the version request.
  EXPECT_TRUE(Contains(requests.front(), "(27 bytes waiting dropped)")) << requests.front();
  EXPECT_TRUE(Contains(replies.front(), "< 05 04 0F 21")) << replies.front();
  EXPECT_TRUE(Contains(requests.back(), "> 06 01 00 00 00 FF")) << requests.back();
  EXPECT_TRUE(Contains(run.out, "\nProgramming Succesfull\n"));
}

// A repeated request is logged with its attempt, the receive that gave nothing with what it
// saw, and the wait for the line to fall quiet after the repeat.
TEST_F(OutputMode, VerboseShowsRepeatsAndTimeOuts) {
  devsim::Options options;
  options.faults.dropReplyNth = 3;
  const ProgramRun run = Run({"--verbose"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LinesWith(run.err, "(attempt 2)").size(), 1u) << run.err.substr(0, 2000);
  EXPECT_EQ(LinesWith(run.err, "< no reply: silence, no byte within 280 ms (-2)").size(), 1u);
  EXPECT_EQ(LinesWith(run.err, " . line quiet again after a repeat; 0 late bytes dropped").size(), 1u);
}

// JSON on stdout, one object per line, the text for people on stderr.
TEST_F(OutputMode, JsonEventsOnStdout) {
  const ProgramRun run = Run({"--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<FlatJson> events = JsonLines(run.out);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(JsonText(events.front(), "event"), "start");
  EXPECT_EQ(JsonText(events.back(), "event"), "result");
  EXPECT_EQ(JsonText(events[events.size() - 2], "event"), "end");
  std::vector<std::string> statuses;
  double lastPercent = -1;
  int progressEvents = 0;
  for (const FlatJson &e : events) {
    EXPECT_EQ(JsonText(e, "port"), "COM7");
    if (JsonText(e, "event") == "status") statuses.push_back(JsonText(e, "text"));
    if (JsonText(e, "event") != "progress") continue;
    ++progressEvents;
    EXPECT_GE(JsonNumber(e, "percent"), lastPercent);
    lastPercent = JsonNumber(e, "percent");
  }
  EXPECT_EQ(lastPercent, 100);
  // A few per pass and quarter, not one per exchange.
  EXPECT_LT(progressEvents, 60);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Programming            ", "Programming Succesfull"}));
  EXPECT_TRUE(Contains(run.err, "\nProgramming Succesfull\n")) << run.err;
}

// More repeats than 1% of the exchanges are named in the result: replies lost (each costs
// a read time-out) or damaged on the way.
struct PoorLineCase {
  const char *name;
  double dropRate;
  double corruptRate;
};

void PrintTo(const PoorLineCase &c, std::ostream *out) { *out << c.name; }

class PoorLine : public OutputMode, public ::testing::WithParamInterface<PoorLineCase> {};

TEST_P(PoorLine, IsNamedInTheResult) {
  devsim::Options options;
  options.faults.dropReplyRate = GetParam().dropRate;
  options.faults.corruptChecksumRate = GetParam().corruptRate;
  options.seed = 7;
  // A small image: the erase pass and one block are exchanges enough, and each lost reply
  // costs the wait for its late copies.
  const std::string hex = ports_.root() + "/small.hex";
  std::ofstream(hex) << HexRecordText(0x00, 0x0200, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}) << "\n:00000001FF\n";
  const ProgramRun run = Run({"--json", "--hex", hex}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const FlatJson result = JsonLines(run.out).back();
  const double repeats = JsonNumber(result, "repeats");
  EXPECT_GT(repeats * 100, JsonNumber(result, "exchanges"));
  EXPECT_EQ(JsonText(result, "line_quality"), "line quality: " + std::to_string(static_cast<int>(repeats)) + " repeats");
  EXPECT_EQ(LinesWith(run.err, "vantor2-cli: line quality: ").size(), 1u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Table, PoorLine,
                         ::testing::Values(PoorLineCase{"RepliesLost", 0.02, 0}, PoorLineCase{"RepliesDamaged", 0, 0.03}),
                         [](const ::testing::TestParamInfo<PoorLineCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Interrupted with --json: the last line is still a result record, "Interrupted".
TEST_F(OutputMode, JsonInterruptEndsWithAResult) {
  device_ = std::make_unique<devsim::VirtualDevice>(devsim::Options{});
  ASSERT_TRUE(device_->Start()) << device_->Error();
  ports_.Map("COM7", device_->PortPath());
  RunControl control;
  control.whenOutput = [](const std::string &out, const std::string &) {
    return Contains(out, "\"event\":\"status\"") ? SIGINT : 0;  // during the wake-up half
  };
  const ProgramRun run = RunProgram({"--port", "COM7", "--json"}, control);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const std::vector<FlatJson> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  const FlatJson &last = events.back();
  EXPECT_EQ(JsonText(last, "event"), "result");
  EXPECT_EQ(JsonText(last, "result"), "Interrupted");
  EXPECT_EQ(JsonNumber(last, "exit_code"), 130);
  // Cut short in the wake-up half: the counters say that nothing was exchanged yet.
  EXPECT_EQ(JsonNumber(last, "exchanges", -1), 0);
  EXPECT_EQ(JsonNumber(last, "exchanges_done", -1), 0);
  if (last.at("pass_reached").kind != JsonValue::Kind::Null) {  // null before the first wake-up line
    EXPECT_EQ(JsonText(last, "pass_reached"), "wake-up");
  }
  EXPECT_EQ(LinesWith(run.err, "interrupted").size(), 1u) << run.err;
}

}  // namespace
