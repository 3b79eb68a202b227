// vantor2-cli --watch against virtual devices on ptys that appear, leave and come back
// through their links in the ports folder and in /dev/serial/by-id of the test's machine:
// each device upgraded once per appearance, two at once, one that fails, --match, and the
// interrupt that ends the watch with the summary and exit code 130. The verdict is each
// device's memory and the requests it saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

constexpr uint8_t ClosingRequest = 0x06;

// The result records so far, in the order they came.
std::vector<FlatJson> Results(const std::string &out) {
  std::vector<FlatJson> results;
  for (const FlatJson &event : JsonLines(out, LinesRead::EndedSoFar))
    if (JsonText(event, "event") == "result") results.push_back(event);
  return results;
}

size_t ResultsFor(const std::string &out, const std::string &port) {
  size_t count = 0;
  for (const FlatJson &result : Results(out)) count += JsonText(result, "port") == port;
  return count;
}

// One step of a watch: once `ready` holds for the output so far, `act` runs.
struct Step {
  std::function<bool(const std::string &out, const std::string &err)> ready;
  std::function<void()> act;
};

bool Watching(const std::string &, const std::string &err) { return Contains(err, "vantor2-cli: watching "); }

class Watch : public ::testing::Test {
protected:
  void SetUp() override {
    ImageTable.RecordCount = 0;
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  }

  devsim::VirtualDevice &NewDevice(devsim::Options options = {}) {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    return device;
  }

  void Unmap(const std::string &name) {
    std::error_code ignored;
    std::filesystem::remove(ports_.Entry(name), ignored);
  }

  // Runs the watch through the steps, one after another, and interrupts it (SIGINT, as
  // Ctrl-C) after the last.
  ProgramRun RunWatch(std::vector<std::string> args, std::vector<Step> steps, bool json = true) {
    args.insert(args.begin(), "--watch");
    if (json) args.push_back("--json");
    size_t next = 0;
    RunControl control;
    control.whenOutput = [&](const std::string &out, const std::string &err) {
      while (next < steps.size() && steps[next].ready(out, err)) {
        if (steps[next].act) steps[next].act();
        ++next;
      }
      return next == steps.size() ? SIGINT : 0;
    };
    const ProgramRun run = RunProgram(args, control);
    EXPECT_EQ(next, steps.size()) << "the watch stopped at step " << next << "\n" << run.out << run.err;
    return run;
  }

  // Program memory 0x200..0x262F and EEPROM 0x80..0xFF hold the image's bytes.
  static int WrongBytes(const devsim::VirtualDevice &device) {
    int wrong = 0;
    CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
    return wrong;
  }

  static uint32_t Upgrades(const devsim::VirtualDevice &device) {
    return device.GetSummary().requestsByCommand[ClosingRequest];
  }

  // The summary's rows: the lines after its "Port" heading that name `port`.
  static std::vector<std::string> SummaryRows(const std::string &human, const std::string &port) {
    const size_t table = human.rfind("\nPort ");
    if (table == std::string::npos) return {};
    return LinesWith(human.substr(table), port + "  ");
  }

  PortMap ports_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

// A device appears through its link, is upgraded, and stays: while another device comes and
// is upgraded (and the watch's fallback rescans run) it is not upgraded again. It leaves (its
// link removed) and comes back: upgraded a second time. A device already linked when the
// watch starts is left alone.
TEST_F(Watch, EachAppearanceIsUpgradedOnce) {
  devsim::VirtualDevice &there = NewDevice();
  ports_.Map("COM5", there.PortPath());
  devsim::VirtualDevice &first = NewDevice();
  devsim::VirtualDevice &second = NewDevice();
  const auto results = [](const std::string &port, size_t count) {
    return [=](const std::string &out, const std::string &) { return ResultsFor(out, port) == count; };
  };
  const ProgramRun run = RunWatch(
      {}, {{Watching, [&] { ports_.Map("COM1", first.PortPath()); }},
           {results("COM1", 1), [&] { ports_.Map("COM2", second.PortPath()); }},
           {results("COM2", 1),
            [&] {
              Unmap("COM1");
              ports_.Map("COM1", first.PortPath());
            }},
           {results("COM1", 2), nullptr}});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_TRUE(Contains(run.err, "1 device present at the start left alone")) << run.err;

  EXPECT_EQ(Upgrades(first), 2u);
  EXPECT_EQ(Upgrades(second), 1u);
  EXPECT_EQ(there.GetSummary().wakeUpLines, 0u);
  EXPECT_EQ(WrongBytes(first), 0);
  EXPECT_EQ(WrongBytes(second), 0);

  const std::vector<FlatJson> records = Results(run.out);
  ASSERT_EQ(records.size(), 3u) << run.out;
  const char *order[] = {"COM1", "COM2", "COM1"};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(JsonText(records[i], "port"), order[i]);
    EXPECT_EQ(JsonText(records[i], "result"), "Programming Succesfull");
    EXPECT_EQ(JsonNumber(records[i], "exit_code"), 0);
  }
  // One run, but each upgrade its own id: the device plugged in twice has two.
  EXPECT_EQ(JsonText(records[0], "run_id"), JsonText(records[2], "run_id"));
  EXPECT_NE(JsonText(records[0], "upgrade_id"), JsonText(records[2], "upgrade_id"));
  EXPECT_FALSE(JsonText(records[0], "upgrade_id").empty());
  // The summary names every upgrade; nothing was cut short.
  EXPECT_EQ(SummaryRows(run.err, "COM1").size(), 2u) << run.err;
  EXPECT_EQ(SummaryRows(run.err, "COM2").size(), 1u) << run.err;
  EXPECT_TRUE(LinesWith(run.err, ": interrupted").empty()) << run.err;
}

// Two devices appear at once, with a third that stops answering at its 10th erase request;
// plain lines on a pipe with --quiet: each result is reported, once, when its device's
// process has ended, before the summary. A link changed to lead to another device is that
// device appearing.
TEST_F(Watch, TwoAtOnceAndOneThatFails) {
  devsim::VirtualDevice &good1 = NewDevice();
  devsim::VirtualDevice &good2 = NewDevice();
  devsim::Options stopping;
  stopping.faults.stopAtEraseNth = 10;
  devsim::VirtualDevice &stops = NewDevice(stopping);
  devsim::VirtualDevice &replacing = NewDevice();
  const auto said = [](const std::string &text) {
    return [=](const std::string &out, const std::string &) { return Contains(out, text); };
  };
  const ProgramRun run = RunWatch({"--quiet"},
                                  {{Watching,
                                    [&] {
                                      ports_.Map("COM1", good1.PortPath());
                                      ports_.Map("COM2", good2.PortPath());
                                      ports_.Map("COM3", stops.PortPath());
                                    }},
                                   {said("Programming error (erase request, code -5: no valid reply in any attempt)"),
                                    [&] {  // ln -sf: a new link renamed over the old one
                                      const std::string fresh = ports_.Entry("COM3.new");
                                      std::filesystem::create_symlink(replacing.PortPath(), fresh);
                                      std::filesystem::rename(fresh, ports_.Entry("COM3"));
                                    }},
                                   {[](const std::string &out, const std::string &) {
                                      return LinesWith(out, "  Programming Succesfull").size() == 3;
                                    },
                                    nullptr}},
                                  false);
  EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
  for (devsim::VirtualDevice *device : {&good1, &good2, &replacing}) {
    EXPECT_EQ(Upgrades(*device), 1u);
    EXPECT_EQ(WrongBytes(*device), 0);
  }
  EXPECT_EQ(stops.GetSummary().requestsByCommand[0x02], 0u);  // no program-memory write
  EXPECT_GT(WrongBytes(stops), 0);

  const size_t summary = run.out.rfind("\nPort ");
  ASSERT_NE(summary, std::string::npos) << run.out;
  const std::string asTheyCame = run.out.substr(0, summary);
  EXPECT_EQ(LinesWith(asTheyCame, "COM3").size(), 2u) << run.out;
  EXPECT_EQ(LinesWith(asTheyCame,
                      "COM3                      Programming error (erase request, code -5: no valid reply in any attempt)")
                .size(),
            1u)
      << run.out;
  EXPECT_EQ(SummaryRows(run.out, "COM1").size(), 1u) << run.out;
  EXPECT_EQ(SummaryRows(run.out, "COM2").size(), 1u) << run.out;
  const std::vector<std::string> com3 = SummaryRows(run.out, "COM3");
  ASSERT_EQ(com3.size(), 2u) << run.out;
  EXPECT_TRUE(Contains(com3[0], "Programming error (erase request, code -5: no valid reply in any attempt)")) << run.out;
  EXPECT_TRUE(Contains(com3[1], "Programming Succesfull")) << run.out;
}

// --match: devices that appear through /dev/serial/by-id (a folder that does not exist when
// the watch starts), each a USB adapter of the test's machine whose node leads to a virtual
// device. One matches the name pattern, one the USB vendor:product, one neither.
TEST_F(Watch, MatchNarrowsTheDevices) {
  struct Adapter {
    const char *tty;
    const char *usb;
    UsbFacts facts;
    const char *byId;
    bool upgraded;
  };
  const Adapter adapters[] = {
      {"ttyUSB0", "1-1", {"0403", "6001", "FTDI", "FT232R USB UART", "A1"}, "usb-Fixture_Left-if00-port0", true},
      {"ttyUSB1", "1-2", {"0403", "6001", "FTDI", "FT232R USB UART", "B2"}, "usb-FTDI_FT232R_B2-if00-port0", false},
      {"ttyACM0", "1-3", {"1A86", "55D4", "", "", ""}, "usb-1a86_55d4-if00", true},
  };
  std::vector<devsim::VirtualDevice *> devices;
  for (const Adapter &a : adapters) {
    devices.push_back(&NewDevice());
    ports_.AddAdapter(a.tty, a.usb, a.facts);
    // The node leads to the virtual device's pty.
    std::filesystem::remove(ports_.Node(a.tty));
    std::filesystem::create_symlink(devices.back()->PortPath(), ports_.Node(a.tty));
  }
  const std::string byId = ports_.Machine() + "/dev/serial/by-id";
  ASSERT_FALSE(std::filesystem::exists(byId));
  const ProgramRun run = RunWatch(
      {"--match", "usb-Fixture_*", "--match", "1a86:55d4"},
      {{Watching,
        [&] {
          std::filesystem::create_directories(byId);
          for (const Adapter &a : adapters)
            std::filesystem::create_symlink(std::string("../../") + a.tty, byId + "/" + a.byId);
        }},
       {[](const std::string &out, const std::string &err) {
          return Results(out).size() == 2 && Contains(err, "matches no --match pattern");
        },
        nullptr}});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(adapters[i].tty);
    EXPECT_EQ(Upgrades(*devices[i]), adapters[i].upgraded ? 1u : 0u);
    if (adapters[i].upgraded) EXPECT_EQ(WrongBytes(*devices[i]), 0);
    else EXPECT_EQ(devices[i]->GetSummary().wakeUpLines, 0u);
    const std::string port = byId + "/" + adapters[i].byId;
    EXPECT_EQ(ResultsFor(run.out, port), adapters[i].upgraded ? 1u : 0u) << run.out;
  }
  EXPECT_EQ(LinesWith(run.err, "usb-FTDI_FT232R_B2-if00-port0  matches no --match pattern").size(), 1u) << run.err;
}

// Ctrl-C while a device is being upgraded (paced, so that it is still running): the upgrade
// is cut short as with several ports, no new device is taken after it, and the summary ends
// the run with exit code 130.
TEST_F(Watch, InterruptCutsTheRunningUpgradeShort) {
  devsim::Options paced;
  paced.baud = 19200;
  devsim::VirtualDevice &device = NewDevice(paced);
  const ProgramRun run = RunWatch({}, {{Watching, [&] { ports_.Map("COM1", device.PortPath()); }},
                                       {[](const std::string &out, const std::string &) {
                                          for (const FlatJson &event : JsonLines(out, LinesRead::EndedSoFar))
                                            if (JsonText(event, "event") == "progress") return true;
                                          return false;
                                        },
                                        nullptr}});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(LinesWith(run.err, "vantor2-cli: COM1: interrupted").size(), 1u) << run.err;
  const std::vector<FlatJson> records = Results(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(JsonText(records[0], "result"), "Interrupted");
  EXPECT_EQ(JsonNumber(records[0], "exit_code"), 130);
  const std::vector<std::string> rows = SummaryRows(run.err, "COM1");
  ASSERT_EQ(rows.size(), 1u) << run.err;
  EXPECT_TRUE(Contains(rows[0], "Interrupted")) << run.err;
  EXPECT_FALSE(device.WaitForClosingRequest(0));
  // The port was given back: it opens again.
  SelectPort(device.PortPath());
  EXPECT_GE(PortHandle, 0) << LastPortErrorText();
  SelectPort("");
}

// On a terminal the running upgrades have bar lines, redrawn in place; a device's result
// takes the bars' place as a line that stays (the bars are drawn again below it), so the
// screen keeps one line per upgrade that has ended.
TEST_F(Watch, OnATerminalEachResultStaysAboveTheBars) {
  devsim::VirtualDevice &device = NewDevice();
  const std::string settled = "\033[1A\033[JCOM1                      Programming Succesfull\n";
  RunControl control;
  control.terminal = true;
  bool linked = false;
  control.whenOutput = [&](const std::string &out, const std::string &err) {
    if (!linked && Watching(out, err)) {
      ports_.Map("COM1", device.PortPath());
      linked = true;
    }
    return Contains(out, settled) ? SIGINT : 0;
  };
  const ProgramRun run = RunProgram({"--watch"}, control);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_EQ(WrongBytes(device), 0);
  const size_t line = run.out.find(settled);
  ASSERT_NE(line, std::string::npos) << run.out;
  EXPECT_TRUE(Contains(run.out.substr(0, line), "\rCOM1                      [")) << run.out;  // its bar before
  EXPECT_EQ(SummaryRows(run.out, "COM1").size(), 1u) << run.out;
}

// A link that appears in the ports folder is outside input: one that leads to a file, not a
// serial device, goes through the port resolution's checks like --port COM4 and is refused
// there (a result of its own, nothing written to the file); the watch goes on.
TEST_F(Watch, ALinkToSomethingElseIsRefusedByThePortChecks) {
  const std::string file = ports_.root() + "/notes.txt";
  const std::string text = "not a serial device\n";
  std::ofstream(file) << text;
  const ProgramRun run = RunWatch({}, {{Watching, [&] { ports_.Map("COM4", file); }},
                                      {[](const std::string &out, const std::string &) { return !Results(out).empty(); },
                                       nullptr}});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const std::vector<FlatJson> records = Results(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(JsonText(records[0], "port"), "COM4");
  EXPECT_EQ(JsonText(records[0], "result"), "Wrong COM Settings");
  EXPECT_EQ(JsonNumber(records[0], "exit_code"), 2);
  std::ifstream in(file);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, text);
}

// A watch of one device counts it as one port in its totals.
TEST_F(Watch, TotalsOfOneDeviceSayOnePort) {
  const std::string file = ports_.root() + "/notes.txt";
  std::ofstream(file) << "not a serial device\n";
  const ProgramRun run = RunWatch({}, {{Watching, [&] { ports_.Map("COM4", file); }},
                                      {[](const std::string &out, const std::string &) { return !Results(out).empty(); },
                                       nullptr}});
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const std::vector<std::string> totals = LinesWith(run.err, "Total: ");
  ASSERT_EQ(totals.size(), 1u) << run.err;
  EXPECT_TRUE(Contains(totals[0], "Total: 1 port, 0 succeeded, 1 failed, 0 cut short;")) << totals[0];
}

// A --match pattern that cannot match as written (a set never closed, a backslash that
// escapes nothing) would leave every device alone without a word: it is a usage error that
// names the pattern, before anything is watched.
TEST_F(Watch, MalformedMatchPatternIsAUsageError) {
  for (const std::string pattern : {"[", "\\", "[!", "[]", "usb-FTDI_[A-Z", "usb-[[:alpha:]_*", "x\\"}) {
    const ProgramRun run = RunProgram({"--watch", "--match", "usb-*", "--match", pattern});
    EXPECT_EQ(run.exitCode, 2) << pattern << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "--match pattern '" + pattern + "' is malformed")) << pattern << "\n" << run.err;
    EXPECT_FALSE(Contains(run.err, "watching")) << run.err;
  }
}

// What --watch and --match refuse before anything is watched.
TEST_F(Watch, RefusedCombinations) {
  const std::vector<std::vector<std::string>> cases{
      {"--watch", "--port", "COM1"},
      {"--match", "usb-*"},
      {"--watch", "--dry-run"},
      {"--watch", "--list-ports"},
      {"--watch", "--match"},
  };
  for (const std::vector<std::string> &args : cases) {
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exitCode, 2) << args.back() << "\n" << run.err;
    EXPECT_FALSE(Contains(run.err, "watching")) << run.err;
  }
}

}  // namespace
