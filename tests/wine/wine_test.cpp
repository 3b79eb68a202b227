// The Windows programs under Wine, against the virtual device and pseudo-terminals that the
// Wine prefix maps as COM ports: a whole upgrade, a silent device, a name without a
// device, a port another vantor2-cli.exe holds, Ctrl-C, and the port tests on a relayed
// pair of ports.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/embedded_image.h"
#include "tests/support/hex_record.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

std::string Counts(const devsim::VirtualDevice &device) {
  const devsim::Summary s = device.GetSummary();
  std::string counts;
  for (int c = 0; c < 256; ++c) {
    if (!s.requestsByCommand[c]) continue;
    char item[24];
    std::snprintf(item, sizeof item, "%s%02X:%u", counts.empty() ? "" : " ", c, s.requestsByCommand[c]);
    counts += item;
  }
  return counts;
}

using WineCli = WineTest;

// By COM name (two digits: COM10 and COM11 need the device namespace) and by device name.
TEST_F(WineCli, UpgradesTheVirtualDevice) {
  const struct {
    int com;
    const char *name;
  } cases[] = {{11, "COM11"}, {5, "\\\\.\\COM5"}};
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StartDevice(devsim::Options{}, c.com);
    const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", c.name});
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
    EXPECT_TRUE(Contains(o.out, "Programming Succesfull")) << o.out;
    EXPECT_FALSE(Contains(o.out, "Programming error"));
    EXPECT_TRUE(o.err.empty()) << o.err;
    ASSERT_TRUE(device_->WaitForClosingRequest(2000));
    EXPECT_EQ(Counts(*device_), "00:1 02:1177 03:240 05:16 06:1");
    // Program memory 0x200..0x262F and EEPROM 0x80..0xFF hold the image's bytes.
    int wrong = 0;
    EXPECT_EQ(testsupport::CompareImageWithMemory(device_->ProgramMemory(), device_->Eeprom(), wrong),
              0x2630 - 0x200 + 0x80);
    EXPECT_EQ(wrong, 0);
  }
}

// A --hex file read by the Windows file reader (twice, to see that it held still): the
// device holds the file's bytes, and the summary gives the CRC-32 of the file's bytes. A file
// whose address does not fit in 24 bits is refused before anything is sent.
TEST_F(WineCli, InstallsAHexFileAndRefusesOneAbove24Bits) {
  char dir[] = "/tmp/vantor2-wine-hex-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string text = testsupport::FirmwareLikeText(0x11);
  const std::string wide = testsupport::HexRecordText(0x00, 0x0200, {1, 2, 3, 4, 5, 6, 7, 8}) + "\n" +
                           testsupport::HexRecordText(0x04, 0, {0x01, 0x00}) + "\n" +
                           testsupport::HexRecordText(0x00, 0, {9, 9, 9, 9}) + "\n";
  const auto windowsPath = [&](const char *name, const std::string &content) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << content;
    std::string path = "Z:" + std::string(dir) + "/" + name;
    for (char &c : path)
      if (c == '/') c = '\\';
    return path;
  };
  const std::string good = windowsPath("image.hex", text);
  const std::string bad = windowsPath("wide.hex", wide);

  StartDevice(devsim::Options{});
  const Outcome refused = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5", "--hex", bad});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "does not fit in the 24 bits")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "0x01000000, line 3")) << refused.err;
  EXPECT_EQ(device_->GetSummary().wakeUpLines, 0u);

  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5", "--hex", good});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  char crc[48];
  std::snprintf(crc, sizeof crc, "CRC-32 of the file's bytes %08x", Crc32(text));
  EXPECT_TRUE(Contains(o.out, crc)) << o.out;
  ASSERT_TRUE(device_->WaitForClosingRequest(2000));
  ImageTable.RecordCount = 0;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(LoadImageFromMemo(VectorLines(lines)), 0);
  int wrong = 0;
  EXPECT_GT(testsupport::CompareImageWithMemory(device_->ProgramMemory(), device_->Eeprom(), wrong), 0);
  EXPECT_EQ(wrong, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(WineCli, SilentDeviceFailsAfterFourVersionRequests) {
  devsim::Options options;
  options.faults.dropReplyRate = 1.0;  // the bootloader takes every request and answers none
  StartDevice(options);
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "Programming error")) << o.out;
  EXPECT_TRUE(Contains(o.err, "version request")) << o.err;
  EXPECT_TRUE(Contains(o.err, "link code -5")) << o.err;
  EXPECT_EQ(Counts(*device_), "00:4");
}

// A line that goes away mid-upgrade (an adapter pulled out): the failing read ends the
// upgrade at that request, with the port failure's link code, not after the attempts.
TEST_F(WineCli, LineThatGoesAwayFailsAtThatRequest) {
  devsim::Options options;
  options.faults.hangUpAfter = 5;  // the version request and three erase requests pass
  StartDevice(options);
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "Programming error")) << o.out;
  EXPECT_TRUE(Contains(o.err, "erase request 4 of 240")) << o.err;
  EXPECT_TRUE(Contains(o.err, "link code -1")) << o.err;
}

// COM9 links to nothing; COM10 is left unlinked (the prefix keeps COM1..COM11 free of the
// machine's own ports).
TEST_F(WineCli, PortWithoutDeviceIsRefused) {
  session_->LinkCom(9, Env("WINEPREFIX") + "/no-such-device");
  for (const char *name : {"COM9", "COM10"}) {
    SCOPED_TRACE(name);
    const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", name});
    EXPECT_EQ(o.exitCode, 2) << o.out << o.err;
    EXPECT_TRUE(Contains(o.err, "Wrong COM Settings")) << o.err;
    EXPECT_FALSE(Contains(o.out, "Programming")) << o.out;
  }
}

// Port names as a technician on Windows types them: COM numbers above 11 and in any letter
// case reach the device the prefix links to that number (its first wake-up line arrives, then
// the run is interrupted), and a \\.\ name is taken as given. Other names are refused before
// anything is opened, with the forms a name may take; one port under two spellings is given
// twice.
TEST_F(WineCli, PortNamesTable) {
  const struct {
    const char *name;
    int com;
  } reached[] = {{"com5", 5}, {"COM12", 12}, {"COM256", 256}, {"\\\\.\\COM15", 15}};
  for (const auto &c : reached) {
    SCOPED_TRACE(c.name);
    StartDevice(devsim::Options{}, c.com);
    WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--port", c.name});
    const bool heard = WaitUntil([&] { return device_->GetSummary().wakeUpLines > 0; }, 30000);
    cli.Signal(SIGINT);
    const Outcome o = cli.Wait(30000);
    EXPECT_TRUE(heard) << o.out << o.err;
    EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
  }

  const std::string forms = "(COM1 to COM256, or a \\\\.\\ device name such as \\\\.\\COM15)";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"--port", "COM257"}, "Wrong COM Settings: \"COM257\" is not a port name " + forms},
      {{"--port", "COM0"}, "Wrong COM Settings: \"COM0\" is not a port name " + forms},
      {{"--port", "COM5x"}, "Wrong COM Settings: \"COM5x\" is not a port name " + forms},
      {{"--port", ""}, "--port needs a port name " + forms},
      {{"--port", "com5", "--port", "COM5"}, "port COM5 is given twice"},
      {{"--watch", "--port", "COM5"}, "--watch takes no --port"},
      {{"--watch", "--match", "USB[Serial"}, "--match pattern 'USB[Serial' is malformed"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.args.back());
    const uint32_t linesBefore = device_->GetSummary().wakeUpLines;
    const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), c.args);
    EXPECT_EQ(o.exitCode, 2) << o.out << o.err;
    EXPECT_TRUE(Contains(o.err, c.says)) << o.err;
    EXPECT_FALSE(Contains(o.out, "Programming")) << o.out;
    EXPECT_EQ(device_->GetSummary().wakeUpLines, linesBefore);
  }
}

// The Windows help speaks of COM numbers, the Device Manager and Ctrl-C, and of nothing that
// exists only on Linux.
TEST_F(WineCli, HelpDescribesWindows) {
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--help"});
  EXPECT_EQ(o.exitCode, 0) << o.err;
  for (const char *part : {"--port COMn", "Device Manager", "COM1 .. COM256", "\\\\.\\", "--list-ports", "Exit codes",
                           "130", "Ctrl-C", "console window closed", "Wrong COM Settings", "Programming Succesfull"})
    EXPECT_TRUE(Contains(o.out, part)) << part << "\n" << o.out;
  for (const char *linux : {"/dev", "tty", "XDG", ".config", "dialout", "group", "SIGHUP", "SIGTERM",
                            "symbolic link", "ports folder", "vantor2-cli(1)"})
    EXPECT_FALSE(Contains(o.out, linux)) << linux << "\n" << o.out;
}

// Started with no argument in a console of its own - a double click - the program shows its
// usage and waits for Enter before its window closes. With an argument, on a console it
// shares (a script's), or with no console at all, it ends at once as before.
TEST_F(WineCli, DoubleClickWaitsForEnterAScriptDoesNot) {
  ASSERT_FALSE(Env("VANTOR2_WIN_CONSOLE_HELPER").empty());
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool asks;
    int exitCode;
    const char *says;
  } cases[] = {
      {"OwnConsole", {"own", Env("VANTOR2_WIN_CLI")}, true, 2, "Usage: vantor2-cli --port COMn"},
      {"OwnConsoleWithAnArgument", {"own", Env("VANTOR2_WIN_CLI"), "--version"}, false, 0, "vantor2-cli "},
      {"SharedConsole", {"shared", Env("VANTOR2_WIN_CLI")}, false, 2, "--port NAME is required"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunWine(Env("VANTOR2_WIN_CONSOLE_HELPER"), c.args);
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    const std::string output = o.out.substr(0, o.out.find("--- end ---"));
    EXPECT_TRUE(Contains(output, c.says)) << o.out;
    EXPECT_EQ(Contains(output, "Press Enter to close this window."), c.asks) << o.out;
    EXPECT_TRUE(Contains(o.out, std::string("asked for Enter: ") + (c.asks ? "yes" : "no"))) << o.out;
    // It was still there when it asked: it waited for the Enter the helper sent then.
    if (c.asks) {
      EXPECT_TRUE(Contains(o.out, "running when it asked: yes")) << o.out;
    }
    EXPECT_TRUE(Contains(o.out, "exit code: " + std::to_string(c.exitCode))) << o.out;
  }
  const Outcome none = RunWine(Env("VANTOR2_WIN_CLI"), {});  // no console at all
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_TRUE(Contains(none.err, "--port NAME is required")) << none.err;
  EXPECT_FALSE(Contains(none.out, "Press Enter")) << none.out;
}

TEST_F(WineCli, PortHeldByAnotherCliIsInUse) {
  devsim::Options options;
  options.faults.ignoreWakeUp = true;  // the first program holds the port for some 4 s
  StartDevice(options);
  WineProcess first(Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  ASSERT_TRUE(first.WaitForOut("waking the bootloader", 30000)) << first.Out();
  const Outcome second = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  EXPECT_EQ(second.exitCode, 2) << second.out << second.err;
  EXPECT_TRUE(Contains(second.err, "Wrong COM Settings")) << second.err;
  EXPECT_TRUE(Contains(second.err, "in use")) << second.err;
  const Outcome o = first.Wait();
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
}

TEST_F(WineCli, InterruptEndsWith130AndOneLine) {
  StartDevice(devsim::Options{});
  WineProcess cli(Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  ASSERT_TRUE(cli.WaitForOut("Programming            \r\n", 30000)) << cli.Out();  // the wake-up half
  cli.Signal(SIGINT);
  const Outcome o = cli.Wait(30000);
  EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
  EXPECT_EQ(o.err, "vantor2-cli: interrupted; the device may hold a partial image, run the upgrade again\n");
  EXPECT_FALSE(Contains(o.out, "Programming Succesfull")) << o.out;
}

using WinePort = WineTest;

// The port tests as a Windows program: COM5 and COM6 are the two ends of a relayed line,
// COM7 a line whose far end nobody reads.
TEST_F(WinePort, BehaviourTable) {
  ASSERT_FALSE(Env("VANTOR2_WIN_PORT_TESTS").empty());
  PtyRelay relay;
  ASSERT_TRUE(relay.ok());
  StalledPty stalled;
  session_->LinkCom(5, relay.path(0));
  session_->LinkCom(6, relay.path(1));
  session_->LinkCom(7, stalled.path());
  const Outcome o = RunWine(Env("VANTOR2_WIN_PORT_TESTS"), {},
                            {"VANTOR2_PORT_A=COM5", "VANTOR2_PORT_B=COM6", "VANTOR2_PORT_STALLED=COM7"});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "[  PASSED  ]")) << o.out;
  EXPECT_FALSE(Contains(o.out, "[  SKIPPED ]")) << o.out;
  std::printf("%s", o.out.c_str());
}

}  // namespace
