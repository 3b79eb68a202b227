// The built vantor2-cli program, run as a user or a script would run it, with stdout and
// stderr piped: exit codes, messages, plain-line progress, signals, and whole upgrades
// against the virtual device on a pty.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "link/port.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;

namespace {

using Outcome = clitest::CliOutcome;

// Runs the program with the arguments; stderr is a pipe, stdout a pipe or, with
// `terminal`, a raw pseudo-terminal. `whenOutput` is called with the output so far; when
// it returns a signal number, that signal is sent (once).
Outcome RunCli(const std::vector<std::string> &args,
               const std::function<int(const std::string &)> &whenOutput = nullptr, bool terminal = false) {
  clitest::CliRun run;
  run.args = args;
  run.terminal = terminal;
  if (whenOutput) run.whenOutput = [whenOutput](const std::string &out, const std::string &) { return whenOutput(out); };
  return clitest::RunCliProcess(run);
}

using clitest::Contains;
using clitest::CountLines;

// An Intel HEX data record.
std::string HexRecord(uint16_t offset, const std::vector<uint8_t> &data) {
  char line[600];
  int n = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(data.size()), offset);
  unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF);
  for (uint8_t b : data) {
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", b);
    sum += b;
  }
  std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line;
}

void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// This process as the console names a process that holds a port: "NAME (process PID)".
std::string ThisProcess() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name + " (process " + std::to_string(getpid()) + ")";
}

// ---------------------------------------------------------------------------------------
// Refusals: usage, port and file errors exit 2 without touching the line; --help and
// --version exit 0.
struct RefusalCase {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the test's temporary folder
  int exitCode;
  std::vector<std::string> outHas;
  std::vector<std::string> errHas;
  std::vector<std::string> errHasNot;
  bool portHeld = false;  // COM5 is a live port that this test process holds open
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

const std::vector<RefusalCase> &RefusalCases() {
  static const std::vector<RefusalCase> cases{
      {"NoArguments", {}, 2, {}, {"--port NAME is required", "Usage"}, {}},
      {"UnknownOption", {"--port", "COM1", "--fast"}, 2, {}, {"unknown argument '--fast'"}, {}},
      {"PortWithoutName", {"--port"}, 2, {}, {"--port needs a port name"}, {}},
      {"HexWithoutName", {"--port", "COM1", "--hex"}, 2, {}, {"--hex needs a file name"}, {}},
      // A port that cannot be opened: the remedy in the console's words (the window's speak
      // of choosing entries and tooltips). "%holder" stands for this test process, which
      // holds the port: its name and process id.
      {"NotAPortName", {"--port", "COM12"}, 2, {}, {"Wrong COM Settings", "COM12", "vantor2-cli --list-ports"},
       {"choose", "tooltip"}},
      {"PortWithoutDevice", {"--port", "COM4"}, 2, {},
       {"Wrong COM Settings", "no such device", "vantor2-cli --list-ports"}, {"choose", "tooltip"}},
      {"PortInUse", {"--port", "COM5"}, 2, {}, {"Wrong COM Settings", "in use", "held by %holder"},
       {"choose", "tooltip"}, true},
      {"PathWithoutDevice", {"--port", "@/ttyNothing"}, 2, {},
       {"Wrong COM Settings", "no such device", "vantor2-cli --list-ports"}, {"choose", "tooltip"}},
      // The file is read before the port is opened: COM4 has no device, and that is
      // never reported.
      {"HexFileMissing", {"--port", "COM4", "--hex", "@/missing.hex"}, 2, {}, {"missing.hex", "nothing was sent"},
       {"Wrong COM Settings"}},
      {"HexFileNotIntelHex", {"--port", "COM4", "--hex", "@/text.hex"}, 2, {}, {"text.hex", "nothing was sent"},
       {"Wrong COM Settings"}},
      {"HexFileWithoutData", {"--port", "COM4", "--hex", "@/eof.hex"}, 2, {}, {"eof.hex", "nothing was sent"},
       {"Wrong COM Settings"}},
      // One image per run, in whichever order: the second file never replaces the first.
      {"HexTwice", {"--port", "COM4", "--hex", "@/eof.hex", "--hex", "@/text.hex"}, 2, {},
       {"--hex is given twice", "eof.hex and ", "text.hex)"}, {"Wrong COM Settings", "no data"}},
      {"HexTwiceInADryRun", {"--dry-run", "--hex", "@/text.hex", "--hex", "@/eof.hex"}, 2, {}, {"--hex is given twice"},
       {}},
      // One port given twice, by the same name or by its name and its entry in the ports folder.
      {"PortTwice", {"--port", "COM4", "--port", "COM5", "--port", "COM4"}, 2, {}, {"port COM4 is given twice"},
       {"Wrong COM Settings"}},
      {"PortTwiceByItsEntry", {"--port", "@/vantor2/ports/COM4", "--port", "COM5", "--port", "COM4"}, 2, {},
       {"port COM4 is given twice"}, {"Wrong COM Settings"}},
      {"Help", {"--help"}, 0, {"--port NAME", "--hex FILE", "COM1", "COM11", "/dev/ttyS0", "Exit codes", "130",
                                 "Wrong COM Settings", "Programming Succesfull"}, {}, {}},
      {"Version", {"--version"}, 0, {std::string("vantor2-cli ") + VANTOR2_VERSION + "\n"}, {}, {}},
  };
  return cases;
}

class CliRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CliRefusal, ExitsWithTheCodeAndSaysWhy) {
  const RefusalCase &c = GetParam();
  PortMap ports;
  const std::string dir = ports.root();
  ports.Map("COM4", dir + "/no-such-device");
  WriteFile(dir + "/text.hex", "hello\n");
  WriteFile(dir + "/eof.hex", ":00000001FF\n");
  ScriptedPeer peer({.answer = false});
  ports.Map("COM5", peer.PortPath());
  if (c.portHeld) {
    SelectPort("COM5");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  }

  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (!a.empty() && a[0] == '@') a = dir + a.substr(1);
    args.push_back(a);
  }
  const Outcome o = RunCli(args);
  EXPECT_EQ(o.exitCode, c.exitCode) << o.out << o.err;
  for (const std::string &part : c.outHas) EXPECT_TRUE(Contains(o.out, part)) << part << "\n" << o.out;
  for (std::string part : c.errHas) {
    if (const size_t at = part.find("%holder"); at != std::string::npos) part.replace(at, 7, ThisProcess());
    EXPECT_TRUE(Contains(o.err, part)) << part << "\n" << o.err;
  }
  for (const std::string &part : c.errHasNot) EXPECT_FALSE(Contains(o.err, part)) << part << "\n" << o.err;
  if (c.exitCode != 0) {
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  EXPECT_TRUE(peer.Received().empty());
  SelectPort("");
}

INSTANTIATE_TEST_SUITE_P(Table, CliRefusal, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Whole runs against the virtual device.
class CliDevice : public ::testing::Test {
protected:
  void Start(const devsim::Options &options) {
    device_ = std::make_unique<devsim::VirtualDevice>(options);
    ASSERT_TRUE(device_->Start()) << device_->Error();
    ports_.Map("COM7", device_->PortPath());
  }
  uint32_t Requests() const {
    const devsim::Summary s = device_->GetSummary();
    uint32_t total = 0;
    for (uint32_t n : s.requestsByCommand) total += n;
    return total;
  }

  PortMap ports_;
  std::unique_ptr<devsim::VirtualDevice> device_;
};

TEST_F(CliDevice, EmbeddedImageSucceedsWithAHandfulOfPlainLines) {
  Start(devsim::Options{});
  const Outcome o = RunCli({"--port", "COM7"});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "\nProgramming            \n")) << o.out;
  EXPECT_TRUE(Contains(o.out, "\nProgramming Succesfull\n")) << o.out;
  EXPECT_FALSE(Contains(o.out, "Programming error"));
  // Not a terminal: plain lines, a few per pass, no carriage returns.
  EXPECT_FALSE(Contains(o.out, "\r"));
  EXPECT_GE(CountLines(o.out), 8);
  EXPECT_LE(CountLines(o.out), 30) << o.out;
  EXPECT_TRUE(Contains(o.out, "100%")) << o.out;
  EXPECT_TRUE(o.err.empty()) << o.err;
  EXPECT_TRUE(device_->WaitForClosingRequest(2000));
  EXPECT_EQ(Requests(), 1435u);
}

// With --hex, and stdout on a terminal: the bar is redrawn in place on one line.
TEST_F(CliDevice, HexFileReplacesTheBuiltInImageOnATerminal) {
  Start(devsim::Options{});
  const std::vector<uint8_t> data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  const std::string file = ports_.root() + "/small.hex";
  WriteFile(file, HexRecord(0x0200, data) + "\n:00000001FF\n");
  const Outcome o = RunCli({"--port", device_->PortPath(), "--hex", file}, nullptr, true);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "\r[")) << o.out;
  EXPECT_TRUE(Contains(o.out, "100%")) << o.out;
  EXPECT_TRUE(Contains(o.out, "\nProgramming            \n")) << o.out;
  EXPECT_TRUE(Contains(o.out, "\nProgramming Succesfull\n")) << o.out;
  EXPECT_TRUE(device_->WaitForClosingRequest(2000));
  // version, 240 erase requests, the one block, the closing request.
  EXPECT_EQ(Requests(), 243u);
  const std::vector<uint8_t> memory = device_->ProgramMemory();
  EXPECT_EQ(Hex(std::vector<uint8_t>(memory.begin() + 0x200, memory.begin() + 0x208)), Hex(data));
  EXPECT_EQ(memory.at(0x208), 0xFF);  // erased, nothing written there
}

TEST_F(CliDevice, SilentDeviceExitsOneNamingTheStepAndCode) {
  devsim::Options options;
  options.faults.ignoreWakeUp = true;
  Start(options);
  const Outcome o = RunCli({"--port", "COM7"});
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "\nProgramming error\n")) << o.out;
  EXPECT_TRUE(Contains(o.err, "version request")) << o.err;
  EXPECT_TRUE(Contains(o.err, "link code -5")) << o.err;
}

struct SignalCase {
  const char *name;
  int signal;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class CliSignal : public CliDevice, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignal, EndsAtOnceWith130AndOneLine) {
  Start(devsim::Options{});
  const int sig = GetParam().signal;
  const Outcome o = RunCli({"--port", "COM7"}, [sig](const std::string &out) {
    return Contains(out, "Programming            \n") ? sig : 0;  // during the wake-up half
  });
  EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(CountLines(o.err), 1) << o.err;
  EXPECT_TRUE(Contains(o.err, "partial image")) << o.err;
  EXPECT_TRUE(Contains(o.err, "run the upgrade again")) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Table, CliSignal, ::testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

}  // namespace
