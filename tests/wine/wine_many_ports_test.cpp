// Several ports in one run of vantor2-cli.exe under Wine: a process per port started with
// CreateProcess, against virtual devices behind the prefix's dosdevices/comN. Every port's
// result, the devices' memory against the image, an interrupt and the death of the first
// process (every child goes with it), and port names that need quoting on a command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "tests/support/hex_record.h"
#include "image/image_table.h"
#include "cli/records/json_text.h"
#include "tests/support/json_lines.h"
#include "tests/support/record_check.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

using testsupport::JsonLines;
using testsupport::ResultsByPort;

// Loads a HEX text into the image table, to compare a device's memory with it.
void LoadText(const std::string &text) {
  ImageTable.RecordCount = 0;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(LoadImageFromMemo(VectorLines(lines)), 0);
}

class WineManyPorts : public WineTest {
protected:
  devsim::VirtualDevice &AddDevice(int com, const devsim::Options &options) {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    session_->LinkCom(com, device.PortPath());
    return device;
  }

  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

// Two good devices, one that stops answering from its 10th erase request, and a COM name
// whose link leads nowhere; the image a --hex file in a folder whose name has a space, which
// the first process reads once and hands to every port's process on its standard input.
TEST_F(WineManyPorts, FourPortsEachGetTheirOwnResult) {
  char pattern[] = "/tmp/vantor2 wine ports-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
  } removeAtEnd{dir};
  const std::string text = testsupport::FirmwareLikeText(0x33);
  std::ofstream(dir + "/image.hex", std::ios::binary) << text;
  const std::string hex = WindowsPath(dir + "/image.hex");

  devsim::VirtualDevice &good1 = AddDevice(5, {});
  devsim::VirtualDevice &good2 = AddDevice(6, {});
  devsim::Options stopping;
  stopping.faults.stopAtEraseNth = 10;
  devsim::VirtualDevice &stops = AddDevice(7, stopping);
  session_->LinkCom(8, Env("WINEPREFIX") + "/no-such-device");

  const std::string log = dir + "/records.jsonl";
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5", "--port", "COM6", "--port", "COM7", "--port",
                                                     "COM8", "--hex", hex, "--json", "--log", WindowsPath(log)});
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;

  // The file's bytes went into the good devices, and only there.
  LoadText(text);
  for (devsim::VirtualDevice *device : {&good1, &good2}) {
    EXPECT_TRUE(device->WaitForClosingRequest(2000));
    int wrong = 0;
    EXPECT_GT(testsupport::CompareImageWithMemory(device->ProgramMemory(), device->Eeprom(), wrong), 0);
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(stops.GetSummary().requestsByCommand[0x02], 0u);

  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(text));
  const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(o.out));
  ASSERT_EQ(results.size(), 4u) << o.out;
  const struct {
    const char *port;
    const char *result;
    int exitCode;
    const char *failedStep;
    int code;
  } expected[] = {{"COM5", "Programming Succesfull", 0, nullptr, 0},
                  {"COM6", "Programming Succesfull", 0, nullptr, 0},
                  {"COM7", "Programming error", 1, "erase request", -5},
                  {"COM8", "Wrong COM Settings", 2, nullptr, 0}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.port);
    const FlatJson &r = results.at(e.port);
    EXPECT_EQ(JsonText(r, "result"), e.result);
    EXPECT_EQ(JsonNumber(r, "exit_code"), e.exitCode);
    EXPECT_EQ(r.at("ok").boolean, e.exitCode == 0);
    EXPECT_EQ(JsonText(r, "image"), hex);
    EXPECT_EQ(JsonText(r, "file_crc32"), crc);
    if (e.failedStep != nullptr) {
      EXPECT_EQ(JsonText(r, "failed_step"), e.failedStep);
      EXPECT_EQ(JsonNumber(r, "code"), e.code);
    } else {
      EXPECT_EQ(r.at("failed_step").kind, JsonValue::Kind::Null);
    }
  }
  EXPECT_EQ(JsonNumber(results.at("COM5"), "exchanges"), JsonNumber(results.at("COM5"), "planned_exchanges"));

  // The --log file holds the four records as the port's processes appended them, whole
  // lines, one run id, the machine's name, the file's absolute path.
  std::ifstream logged(log, std::ios::binary);
  const std::string logText((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recordcheck::RecordFaults(logText, true), "") << logText;
  const std::map<std::string, FlatJson> records = ResultsByPort(JsonLines(logText));
  ASSERT_EQ(records.size(), 4u) << logText;
  for (const auto &[port, record] : records) {
    EXPECT_EQ(JsonText(record, "run_id"), JsonText(records.at("COM5"), "run_id")) << port;
    EXPECT_EQ(JsonText(record, "result"), JsonText(results.at(port), "result")) << port;
    EXPECT_FALSE(JsonText(record, "host").empty()) << port;
    EXPECT_EQ(JsonText(record, "image_source"), hex) << port;
    EXPECT_EQ(JsonText(record, "image_crc32"), crc) << port;
  }
  // (Wine finds no device there, or one that is not a serial port: its own reserved COM8.)
  EXPECT_TRUE(Contains(JsonText(results.at("COM8"), "reason"), "\\\\.\\COM8")) << JsonText(results.at("COM8"), "reason");

  // The summary, for people, on stderr with --json: one row per port, and the one image.
  const auto row = [&](const std::string &port) {
    const std::vector<std::string> rows = LinesWith(o.err, port + "  ");
    return rows.empty() ? std::string() : rows.back();
  };
  EXPECT_TRUE(Contains(row("COM5"), "Programming Succesfull")) << o.err;
  EXPECT_TRUE(Contains(row("COM6"), "Programming Succesfull")) << o.err;
  EXPECT_TRUE(Contains(row("COM7"), "Programming error (erase request, code -5: no valid reply in any attempt)")) << o.err;
  EXPECT_TRUE(Contains(row("COM8"), "Wrong COM Settings (")) << o.err;
  EXPECT_EQ(LinesWith(o.err, "Total: 4 ports, 2 succeeded, 2 failed, 0 cut short; wall time ").size(), 1u) << o.err;
  EXPECT_EQ(LinesWith(o.err, std::string("CRC-32 of the file's bytes ") + crc).size(), 2u) << o.err;
}

// Four paced devices mid-upgrade. An interrupt (Ctrl-C; Wine hands the signal to the first
// process as the console's event) stops every port's process, names each port cut short and
// ends with 130; the first process killed outright takes its children with it. Either way no
// port's process is left and no device got to the end.
TEST_F(WineManyPorts, InterruptOrDeathStopsEveryChild) {
  const struct {
    const char *name;
    int signal;
  } cases[] = {{"Interrupt", SIGINT}, {"Killed", SIGKILL}};
  const std::vector<std::string> names{"COM5", "COM6", "COM7", "COM8"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    devsim::Options paced;
    paced.baud = 19200;
    for (int com = 5; com <= 8; ++com) AddDevice(com, paced);
    WineProcess cli(Env("VANTOR2_WIN_CLI"),
                    {"--port", "COM5", "--port", "COM6", "--port", "COM7", "--port", "COM8", "--json"});
    const bool allBusy = WaitUntil(
        [&] {
          const std::string out = cli.Out();
          for (const std::string &name : names)
            if (!Contains(out, "{\"event\":\"progress\",\"port\":\"" + name + "\"")) return false;
          return true;
        },
        60000);
    EXPECT_TRUE(allBusy) << cli.Out();
    EXPECT_EQ(PrefixProcesses("vantor2-cli.exe").size(), names.size() + 1);
    cli.Signal(c.signal);
    const Outcome o = cli.Wait(60000);

    EXPECT_TRUE(WaitUntil([] { return PrefixProcesses("vantor2-cli.exe").empty(); }, 20000));
    for (const auto &device : devices_) EXPECT_FALSE(device->WaitForClosingRequest(0));
    if (c.signal == SIGKILL) continue;
    EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
    for (const std::string &name : names) {
      const std::vector<std::string> cut = LinesWith(o.err, "vantor2-cli: " + name + ": interrupted");
      ASSERT_EQ(cut.size(), 1u) << o.err;
      EXPECT_TRUE(Contains(cut.front(), "run the upgrade again"));
    }
    const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(o.out));
    ASSERT_EQ(results.size(), names.size()) << o.out;
    for (const auto &[port, result] : results) {
      EXPECT_EQ(JsonText(result, "result"), "Interrupted") << port;
      EXPECT_EQ(JsonNumber(result, "exit_code"), 130) << port;
      EXPECT_EQ(JsonText(result, "device"), "\\\\.\\" + port) << port;
    }
  }
}

// Port names that a command line must quote (a space, a quote, backslashes before the end)
// reach each port's process exactly: its result record names the port as given.
TEST_F(WineManyPorts, NamesThatNeedQuotingReachEveryPortExactly) {
  const std::vector<std::string> names{"a b", "say \"hi\"", "sp ace\\", "\\\\.\\COM9 x\\\\", "tab\there"};
  std::vector<std::string> args{"--json"};
  for (const std::string &name : names) args.insert(args.end(), {"--port", name});
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), args);
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(o.out));
  ASSERT_EQ(results.size(), names.size()) << o.out;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(results.count(name), 1u) << o.out;
    EXPECT_EQ(JsonText(results.at(name), "result"), "Wrong COM Settings");
  }
}

}  // namespace
