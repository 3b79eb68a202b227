// vantor2-cli.exe --watch under Wine: virtual devices on pseudo-terminals that appear and go
// as the prefix's dosdevices/comN links are made and removed while the watch runs. Wine's own
// lists of COM ports do not change while a program runs (every name of the prefix's registry
// is listed, linked or not, and no device notification comes), so what these cases drive is
// the watch's reading of the ports once a second. The verdict is each device's memory, the
// records as python's json and jsonschema read them, and the summary; Ctrl-C with an upgrade
// running.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/records/json_text.h"
#include "devsim/virtual_device.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/support/record_check.h"
#include "tests/upgrade/test_support.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

constexpr uint8_t ClosingRequest = 0x06;
// Long enough for the watch's reading once a second to have seen a change.
constexpr auto SeenByTheRescan = std::chrono::milliseconds(2200);

std::vector<FlatJson> ResultRecords(const std::string &text) {
  std::vector<FlatJson> results;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FlatJson object;
    if (ParseFlatJson(line, object) != 0) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    if (JsonText(object, "event") == "result") results.push_back(object);
  }
  return results;
}

size_t ResultsFor(const std::string &out, const std::string &port) {
  size_t count = 0;
  std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    FlatJson object;
    if (ParseFlatJson(line, object) == 0 && JsonText(object, "event") == "result" && JsonText(object, "port") == port)
      ++count;
  }
  return count;
}

// The summary's rows that name `port`.
std::vector<std::string> SummaryRows(const std::string &human, const std::string &port) {
  const size_t table = human.rfind("\nPort ");
  if (table == std::string::npos) return {};
  return LinesWith(human.substr(table), port + "  ");
}

class WineWatch : public WineTest {
protected:
  void SetUp() override {
    WineTest::SetUp();
    ImageTable.RecordCount = 0;
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    char pattern[] = "/tmp/vantor2-wine-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    WineTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  devsim::VirtualDevice &NewDevice() {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(devsim::Options{}));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    return device;
  }

  void Unlink(int com) {
    std::error_code ignored;
    std::filesystem::remove(Env("WINEPREFIX") + "/dosdevices/com" + std::to_string(com), ignored);
  }

  void Import(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    const Outcome o = RunWine("regedit", {"/S", WindowsPath(dir_ + "/" + name)});
    ASSERT_EQ(o.exitCode, 0) << name << ": " << o.err;
  }

  static bool Watching(const WineProcess &cli) {
    return WaitUntil([&] { return Contains(cli.Err(), "vantor2-cli: watching "); }, 60000);
  }
  static bool Results(const WineProcess &cli, const std::string &port, size_t count) {
    return WaitUntil([&] { return ResultsFor(cli.Out(), port) >= count; }, 60000);
  }

  static int WrongBytes(const devsim::VirtualDevice &device) {
    int wrong = 0;
    testsupport::CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
    return wrong;
  }
  static uint32_t Upgrades(const devsim::VirtualDevice &device) {
    return device.GetSummary().requestsByCommand[ClosingRequest];
  }

  std::string dir_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;  // after the session: see WineTest
};

// A device linked before the watch starts is left alone. COM6 is linked while the watch runs
// and upgraded; it stays while COM7 comes and is upgraded, and is not upgraded again. Its
// link removed and made again: it came back and is upgraded a second time. Ctrl-C ends the
// watch with 130 and the summary of the three upgrades; every record is on standard output
// and in the --log file, whose --report counts them.
TEST_F(WineWatch, EachComNameThatAppearsIsUpgradedOnce) {
  devsim::VirtualDevice &there = NewDevice();
  session_->LinkCom(5, there.PortPath());
  devsim::VirtualDevice &first = NewDevice();
  devsim::VirtualDevice &second = NewDevice();
  const std::string log = dir_ + "/records.jsonl";

  WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--watch", "--json", "--log", WindowsPath(log)});
  ASSERT_TRUE(Watching(cli)) << cli.Err();
  EXPECT_TRUE(Contains(cli.Err(), "present at the start left alone")) << cli.Err();
  session_->LinkCom(6, first.PortPath());
  ASSERT_TRUE(Results(cli, "COM6", 1)) << cli.Out() << cli.Err();
  session_->LinkCom(7, second.PortPath());
  ASSERT_TRUE(Results(cli, "COM7", 1)) << cli.Out() << cli.Err();
  std::this_thread::sleep_for(SeenByTheRescan);  // COM6 stays through rescans: not upgraded again
  EXPECT_EQ(Upgrades(first), 1u);
  Unlink(6);
  std::this_thread::sleep_for(SeenByTheRescan);
  session_->LinkCom(6, first.PortPath());
  ASSERT_TRUE(Results(cli, "COM6", 2)) << cli.Out() << cli.Err();
  cli.Signal(SIGINT);
  const Outcome o = cli.Wait(60000);
  EXPECT_EQ(o.exitCode, 130) << o.err;

  EXPECT_EQ(there.GetSummary().wakeUpLines, 0u);
  EXPECT_EQ(Upgrades(first), 2u);
  EXPECT_EQ(Upgrades(second), 1u);
  EXPECT_EQ(WrongBytes(first), 0);
  EXPECT_EQ(WrongBytes(second), 0);

  EXPECT_EQ(recordcheck::RecordFaults(o.out), "") << o.out;
  const std::vector<FlatJson> records = ResultRecords(o.out);
  ASSERT_EQ(records.size(), 3u) << o.out;
  const char *order[] = {"COM6", "COM7", "COM6"};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(JsonText(records[i], "port"), order[i]);
    EXPECT_EQ(JsonText(records[i], "result"), "Programming Succesfull");
    EXPECT_EQ(JsonNumber(records[i], "exit_code"), 0);
  }
  EXPECT_EQ(JsonText(records[0], "run_id"), JsonText(records[2], "run_id"));
  EXPECT_NE(JsonText(records[0], "upgrade_id"), JsonText(records[2], "upgrade_id"));

  std::stringstream logged;
  logged << std::ifstream(log, std::ios::binary).rdbuf();
  EXPECT_EQ(recordcheck::RecordFaults(logged.str(), true), "") << logged.str();
  const std::vector<FlatJson> logRecords = ResultRecords(logged.str());
  ASSERT_EQ(logRecords.size(), 3u) << logged.str();
  for (size_t i = 0; i < logRecords.size(); ++i)
    EXPECT_EQ(JsonText(logRecords[i], "upgrade_id"), JsonText(records[i], "upgrade_id"));

  EXPECT_EQ(SummaryRows(o.err, "COM6").size(), 2u) << o.err;
  EXPECT_EQ(SummaryRows(o.err, "COM7").size(), 1u) << o.err;
  EXPECT_TRUE(LinesWith(o.err, ": interrupted").empty()) << o.err;

  // The Windows program's --report of that log, as python's json reads it.
  const Outcome report = RunWine(Env("VANTOR2_WIN_CLI"), {"--report", "--json", "--since", "2000-01-01", "--log",
                                                          WindowsPath(log)});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  std::ofstream(dir_ + "/report.json", std::ios::binary) << report.out;
  const std::string check =
      std::string("'") + VANTOR2_SYSTEM_PYTHON + "' -c \"import json,sys; a=json.load(open(sys.argv[1])); "
      "assert a['upgrades']==3 and a['succeeded']==3, a; "
      "assert a['by_port']==[{'port':'COM6','upgrades':2,'succeeded':2},{'port':'COM7','upgrades':1,'succeeded':1}], a; "
      "assert a['failures']==[] and a['unreadable_lines']==0, a\" '" + dir_ + "/report.json' >'" + dir_ +
      "/report.said' 2>&1";
  std::stringstream said;
  const int status = std::system(check.c_str());
  said << std::ifstream(dir_ + "/report.said").rdbuf();
  EXPECT_EQ(status, 0) << said.str() << report.out;
}

// --match by a USB vendor:product and by the device's description (the name the Device
// Manager shows), from device nodes the test enters in the prefix's registry: the two that
// match are upgraded, the third is named once and left alone - no byte reaches it.
TEST_F(WineWatch, MatchByUsbIdsAndByDescription) {
  const char Enum[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\";
  const char PortsClass[] = "{4d36e978-e325-11ce-bfc1-08002be10318}";
  const struct {
    const char *id, *friendlyName, *portName;
  } nodes[] = {{"USB\\VID_0403&PID_6001\\VT000006", "USB Serial Port (COM6)", "COM6"},
               {"ACPI\\PNP0501\\VANTOR7", "Bench Adapter (COM7)", "COM7"},
               {"USB\\VID_067B&PID_2303\\VT000008", "Prolific USB-to-Serial Comm Port (COM8)", "COM8"}};
  std::ostringstream reg, cleanUp;
  reg << "Windows Registry Editor Version 5.00\n\n";
  cleanUp << "Windows Registry Editor Version 5.00\n\n";
  for (const auto &n : nodes) {
    reg << "[" << Enum << n.id << "]\n\"ClassGUID\"=\"" << PortsClass << "\"\n\"FriendlyName\"=\"" << n.friendlyName
        << "\"\n\"Service\"=\"Serial\"\n\n[" << Enum << n.id << "\\Device Parameters]\n\"PortName\"=\"" << n.portName
        << "\"\n\n";
    cleanUp << "[-" << Enum << n.id << "]\n\n";
  }
  Import("nodes.reg", reg.str());
  struct CleanUp {
    std::function<void()> run;
    ~CleanUp() { run(); }
  } cleaning{[&] { Import("clean-up.reg", cleanUp.str()); }};

  devsim::VirtualDevice &byIds = NewDevice();
  devsim::VirtualDevice &byDescription = NewDevice();
  devsim::VirtualDevice &neither = NewDevice();
  WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--watch", "--json", "--match", "0403:6001", "--match", "Bench*"});
  ASSERT_TRUE(Watching(cli)) << cli.Err();
  EXPECT_TRUE(Contains(cli.Err(), "that match 0403:6001 or Bench*")) << cli.Err();
  session_->LinkCom(6, byIds.PortPath());
  session_->LinkCom(7, byDescription.PortPath());
  session_->LinkCom(8, neither.PortPath());
  ASSERT_TRUE(Results(cli, "COM6", 1) && Results(cli, "COM7", 1)) << cli.Out() << cli.Err();
  ASSERT_TRUE(WaitUntil([&] { return Contains(cli.Err(), "COM8  matches no --match pattern, left alone"); }, 10000))
      << cli.Err();
  cli.Signal(SIGINT);
  const Outcome o = cli.Wait(60000);
  EXPECT_EQ(o.exitCode, 130) << o.err;

  EXPECT_EQ(Upgrades(byIds), 1u);
  EXPECT_EQ(Upgrades(byDescription), 1u);
  EXPECT_EQ(WrongBytes(byIds), 0);
  EXPECT_EQ(WrongBytes(byDescription), 0);
  EXPECT_EQ(neither.GetSummary().wakeUpLines, 0u);
  EXPECT_TRUE(neither.Transcript().empty());
  EXPECT_EQ(LinesWith(o.err, "COM8  matches no --match pattern").size(), 1u) << o.err;

  EXPECT_EQ(recordcheck::RecordFaults(o.out), "") << o.out;
  const std::vector<FlatJson> records = ResultRecords(o.out);
  ASSERT_EQ(records.size(), 2u) << o.out;
  for (const FlatJson &record : records) {
    EXPECT_NE(JsonText(record, "port"), "COM8");
    EXPECT_EQ(JsonText(record, "result"), "Programming Succesfull");
  }
  EXPECT_EQ(SummaryRows(o.err, "COM8").size(), 0u) << o.err;
}

// Ctrl-C while a device's upgrade runs on a paced line: the watch stops that upgrade (its
// process puts the port back and writes its "Interrupted" record), names it cut short, and
// ends with 130 and the summary; the device never got its closing request.
TEST_F(WineWatch, InterruptCutsTheRunningUpgradeShort) {
  devsim::Options paced;
  paced.baud = 19200;
  devices_.push_back(std::make_unique<devsim::VirtualDevice>(paced));
  devsim::VirtualDevice &device = *devices_.back();
  ASSERT_TRUE(device.Start()) << device.Error();
  WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--watch", "--json"});
  ASSERT_TRUE(Watching(cli)) << cli.Err();
  session_->LinkCom(6, device.PortPath());
  ASSERT_TRUE(cli.WaitForOut("{\"event\":\"progress\",\"port\":\"COM6\"", 60000)) << cli.Out() << cli.Err();
  cli.Signal(SIGINT);
  const Outcome o = cli.Wait(60000);
  EXPECT_EQ(o.exitCode, 130) << o.err;
  EXPECT_TRUE(WaitUntil([] { return PrefixProcesses("vantor2-cli.exe").empty(); }, 20000));
  EXPECT_FALSE(device.WaitForClosingRequest(0));
  EXPECT_EQ(LinesWith(o.err, "vantor2-cli: COM6: interrupted").size(), 1u) << o.err;
  EXPECT_EQ(recordcheck::RecordFaults(o.out), "") << o.out;
  const std::vector<FlatJson> records = ResultRecords(o.out);
  ASSERT_EQ(records.size(), 1u) << o.out;
  EXPECT_EQ(JsonText(records[0], "result"), "Interrupted");
  EXPECT_EQ(JsonNumber(records[0], "exit_code"), 130);
  const std::vector<std::string> rows = SummaryRows(o.err, "COM6");
  ASSERT_EQ(rows.size(), 1u) << o.err;
  EXPECT_TRUE(Contains(rows[0], "Interrupted")) << o.err;
}

}  // namespace
