// --log under Wine: vantor2-cli.exe keeps a log of whole records, as on Linux. A last line
// found without its line end is ended before the next record; a record the disk takes only
// in part is cut off again. Every line is read with python's json and validated against the
// schema (record_check.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/records/json_text.h"
#include "tests/support/record_check.h"
#include "tests/support/small_disk.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

std::string ReadWhole(const std::string &path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

size_t Lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class WineLog : public WineTest {
protected:
  void SetUp() override {
    WineTest::SetUp();
    char dir[] = "/tmp/vantor2-wine-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Quick records: the ports name no device and are refused.
    session_->LinkCom(9, dir_ + "/no-such-device");
    session_->LinkCom(10, dir_ + "/no-such-device-either");
  }
  void TearDown() override {
    WineTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Outcome Run(const std::string &log, const std::vector<std::string> &ports) {
    std::vector<std::string> args{"--quiet", "--log", WindowsPath(log)};
    for (const std::string &port : ports) args.insert(args.end(), {"--port", port});
    return RunWine(Env("VANTOR2_WIN_CLI"), args);
  }
  std::string dir_;
};

// A log whose last line has no line end (left by a crash or another program) is ended before
// the next record, with one port and with a process per port appending at once: the torn
// line stays as it was, on a line of its own, and every record after it is whole.
TEST_F(WineLog, TornLastLineIsEndedBeforeTheNextRecord) {
  const std::string log = dir_ + "/torn.jsonl";
  const std::string torn = "{\"event\":\"result\",\"tool\":\"vantor2-cli\",\"tool_ver";
  for (const std::vector<std::string> &ports : {std::vector<std::string>{"COM9"}, {"COM9", "COM10"}}) {
    SCOPED_TRACE(ports.size());
    std::ofstream(log, std::ios::binary) << torn;
    const Outcome run = Run(log, ports);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.err, "log")) << run.err;
    const std::string logged = ReadWhole(log);
    ASSERT_EQ(logged.rfind(torn + "\n", 0), 0u) << logged;
    const std::string records = logged.substr(torn.size() + 1);
    EXPECT_EQ(recordcheck::RecordFaults(records, true), "") << logged;
    EXPECT_EQ(Lines(records), ports.size()) << logged;
  }
}

// NUL takes the records and throws them away, without a word about the log (it cannot be
// flushed, locked or read back, and none of that is a fault).
TEST_F(WineLog, NulTakesTheRecordsSilently) {
  for (const char *name : {"NUL", "nul"}) {
    SCOPED_TRACE(name);
    const Outcome run = RunWine(Env("VANTOR2_WIN_CLI"), {"--quiet", "--log", name, "--port", "COM9"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_FALSE(Contains(run.err, "log")) << run.err;
  }
}

// The record of an upgrade cut short by Ctrl-C, which the console control handler's thread
// appends, keeps the same rule: the torn last line is ended first.
TEST_F(WineLog, InterruptRecordEndsATornLineFirst) {
  StartDevice(devsim::Options{});
  const std::string log = dir_ + "/torn.jsonl";
  const std::string torn = "{\"event\":\"result\",\"tool\":\"vantor2-cli\",\"tool_ver";
  std::ofstream(log, std::ios::binary) << torn;
  WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--port", "COM5", "--log", WindowsPath(log)});
  ASSERT_TRUE(cli.WaitForOut("Programming            \r\n", 30000)) << cli.Out();  // the wake-up half
  cli.Signal(SIGINT);
  const Outcome o = cli.Wait(30000);
  EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
  const std::string logged = ReadWhole(log);
  ASSERT_EQ(logged.rfind(torn + "\n", 0), 0u) << logged;
  const std::string records = logged.substr(torn.size() + 1);
  EXPECT_EQ(recordcheck::RecordFaults(records, true), "") << logged;
  EXPECT_EQ(Lines(records), 1u) << logged;
  FlatJson record;
  ASSERT_EQ(ParseFlatJson(records.substr(0, records.find('\n')), record), 0) << records;
  EXPECT_EQ(JsonText(record, "result"), "Interrupted") << records;
}

// A record the disk takes only in part (a small file system, nearly full, under the Z:
// drive) is taken back: the log is cut back to where the record began and the warning says
// so; once space is freed the next record is a whole line of its own.
TEST_F(WineLog, RecordCutShortByAFullDiskIsTakenBack) {
  testsupport::SmallDisk disk(dir_ + "/small");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root and a tmpfs mount";
  const std::string log = dir_ + "/small/log.jsonl";
  ASSERT_EQ(Run(log, {"COM9"}).exitCode, 2);
  const std::string record = ReadWhole(log);
  ASSERT_EQ(recordcheck::RecordFaults(record, true), "") << record;
  // Copies of that record until the last page of the file has less room than a record, then
  // the rest of the disk filled: the next record fits only in part.
  std::string lines = record;
  while ((lines.size() % 4096) <= 4096 - record.size() || lines.size() % 4096 == 0) lines += record;
  std::ofstream(log, std::ios::binary) << lines;
  ASSERT_GT(disk.Fill(), 0u);
  const Outcome full = Run(log, {"COM9"});
  EXPECT_EQ(full.exitCode, 2) << full.err;
  EXPECT_TRUE(Contains(full.err, "the result record was not written to the log")) << full.err;
  EXPECT_TRUE(Contains(full.err, "the part written was taken back")) << full.err;
  EXPECT_EQ(ReadWhole(log), lines);
  disk.Free();
  const Outcome after = Run(log, {"COM9"});
  EXPECT_EQ(after.exitCode, 2) << after.err;
  EXPECT_FALSE(Contains(after.err, "log")) << after.err;
  const std::string logged = ReadWhole(log);
  EXPECT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  EXPECT_EQ(Lines(logged), Lines(lines) + 1);
}

}  // namespace
