// vantor2-cli in the surroundings scripts and terminals give it: standard descriptors
// closed, a reader of its output that goes away, hang-up and other signals in the middle of
// the program pass, and an ordinary user running it twice on the same port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace clitest;
using namespace testsupport;

namespace {

constexpr uint32_t ExchangesWithTheEmbeddedImage = 1435;
const std::string WakeUpLine = "#VANTX_FLASH\r\n";

// The device holds the embedded image: program memory 0x200..0x262F and EEPROM 0x80..0xFF.
void ExpectEmbeddedImageIn(const devsim::VirtualDevice &device) {
  TableGuard guard;
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  int wrong = 0;
  const int compared = CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
  EXPECT_EQ(compared, 0x2630 - 0x200 + 0x80);
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------------------
// With standard descriptors closed, the port must not take one of their numbers: the line
// then carries exactly the ten wake-up lines and the request frames, nothing the tool
// meant for its own output.
struct ClosedCase {
  const char *name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class CliClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(CliClosedDescriptors, LineCarriesOnlyWakeUpLinesAndFrames) {
  PortMap ports;
  ScriptedPeer peer({});
  ports.Map("COM7", peer.PortPath());
  CliRun run;
  run.args = {"--port", "COM7"};
  run.closed = GetParam().closed;
  const CliOutcome o = RunCliProcess(run);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  peer.WaitQuiet(100);

  std::vector<uint8_t> expected;
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), WakeUpLine.begin(), WakeUpLine.end());
  const std::vector<std::vector<uint8_t>> requests = peer.Requests();
  for (const std::vector<uint8_t> &request : requests) {
    const std::vector<uint8_t> frame = Frame(request);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(requests.size(), ExchangesWithTheEmbeddedImage);
  const std::vector<uint8_t> line = peer.Received();
  EXPECT_EQ(line.size(), expected.size());
  EXPECT_TRUE(line == expected) << "the line carried bytes other than wake-up lines and frames";
}

INSTANTIATE_TEST_SUITE_P(Table, CliClosedDescriptors,
                         ::testing::Values(ClosedCase{"Stdout", {1}}, ClosedCase{"Stderr", {2}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A reader of standard output that goes away (`| head -1`) never stops the upgrade: it runs
// to its end, the exit code is the upgrade's, and stderr says output was lost.
struct ReaderCase {
  const char *name;
  int linesRead;
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.name; }

class CliReaderGone : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CliReaderGone, UpgradeRunsToItsEnd) {
  PortMap ports;
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM7", device.PortPath());
  CliRun run;
  run.args = {"--port", "COM7"};
  run.stdoutLinesRead = GetParam().linesRead;
  const CliOutcome o = RunCliProcess(run);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_EQ(o.signal, 0);
  // The reader took what one read gave it (perhaps more than one line), then went away.
  if (GetParam().linesRead == 0) {
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  EXPECT_GE(CountLines(o.out), GetParam().linesRead) << o.out;
  EXPECT_FALSE(Contains(o.out, "Programming Succesfull")) << o.out;
  EXPECT_TRUE(Contains(o.err, "some output was lost")) << o.err;
  EXPECT_EQ(CountLines(o.err), 1) << o.err;
  EXPECT_TRUE(device.WaitForClosingRequest(2000));
  ExpectEmbeddedImageIn(device);
  const devsim::Summary summary = device.GetSummary();
  EXPECT_EQ(summary.malformedFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CliReaderGone,
                         ::testing::Values(ReaderCase{"AfterTheFirstLine", 1}, ReaderCase{"BeforeAnyOutput", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A hang-up (the terminal closed), Ctrl-C or SIGTERM in the middle of the program pass ends
// the tool at once with 130 and one line, and leaves the port out of exclusive mode.
struct PassSignalCase {
  const char *name;
  int signal;
};

void PrintTo(const PassSignalCase &c, std::ostream *os) { *os << c.name; }

class CliSignalInProgramPass : public ::testing::TestWithParam<PassSignalCase> {};

TEST_P(CliSignalInProgramPass, Ends130WithOneLineAndThePortAsFound) {
  PortMap ports;
  // Paced, so that the program pass lasts seconds and the signal surely lands inside it.
  devsim::Options options;
  options.baud = 115200;
  devsim::VirtualDevice device(options);
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM7", device.PortPath());
  const int sig = GetParam().signal;
  CliRun run;
  run.args = {"--port", "COM7"};
  run.whenOutput = [sig](const std::string &out, const std::string &) { return Contains(out, "program memory pass") ? sig : 0; };
  const CliOutcome o = RunCliProcess(run);
  EXPECT_EQ(o.exitCode, 130) << o.out << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(CountLines(o.err), 1) << o.err;
  EXPECT_TRUE(Contains(o.err, "interrupted; the device may hold a partial image, run the upgrade again")) << o.err;
  EXPECT_FALSE(Contains(o.out, "Programming Succesfull")) << o.out;

  const int fd = open(device.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, CliSignalInProgramPass,
                         ::testing::Values(PassSignalCase{"HangUp", SIGHUP}, PassSignalCase{"Interrupt", SIGINT},
                                           PassSignalCase{"Terminate", SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// An ordinary user runs two upgrades in a row on a port whose other end stays open: the
// first must leave the port out of exclusive mode, or the second finds it "in use". (Root
// passes exclusive mode, so the tests, run as root, run the program as nobody.)
TEST(CliUnprivileged, TwoUpgradesInARowBothSucceed) {
  PortMap ports;
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM7", device.PortPath());
  const uid_t user = getuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  if (getuid() == 0) {
    ASSERT_EQ(chmod(device.PortPath().c_str(), 0666), 0);
    ASSERT_EQ(chmod(ports.root().c_str(), 0755), 0);
  }
  CliRun asUser;
  asUser.args = {"--port", "COM7"};
  asUser.user = user;
  for (int run = 1; run <= 2; ++run) {
    const CliOutcome o = RunCliProcess(asUser);
    if (!o.notRun.empty()) GTEST_SKIP() << "cannot run the program as another user: " << o.notRun;
    EXPECT_EQ(o.exitCode, 0) << "run " << run << "\n" << o.out << o.err;
    EXPECT_TRUE(Contains(o.out, "Programming Succesfull")) << "run " << run << "\n" << o.out;
    EXPECT_TRUE(device.WaitForClosingRequest(2000)) << "run " << run;
  }
  ExpectEmbeddedImageIn(device);
  EXPECT_EQ(device.GetSummary().requestsByCommand[0x06], 2u);  // two closing requests
}

// A port that another user's program holds: the console cannot look at that program's
// descriptors, yet names it from the lock it holds, which every user may read. (This test
// process, root, holds the port; the program runs as nobody.)
TEST(CliUnprivileged, PortInUseNamesTheHolderOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  ScriptedPeer peer({.answer = false});
  ASSERT_EQ(chmod(peer.PortPath().c_str(), 0666), 0);
  SelectPort(peer.PortPath());
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  CliRun asUser;
  asUser.args = {"--port", peer.PortPath()};
  asUser.user = 65534;
  const CliOutcome o = RunCliProcess(asUser);
  SelectPort("");
  if (!o.notRun.empty()) GTEST_SKIP() << "cannot run the program as another user: " << o.notRun;
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  EXPECT_EQ(o.exitCode, 2) << o.err;
  EXPECT_TRUE(Contains(o.err, "in use")) << o.err;
  EXPECT_TRUE(Contains(o.err, "held by " + self + " (process " + std::to_string(getpid()) + ")")) << o.err;
  EXPECT_TRUE(peer.Received().empty());
}

}  // namespace
