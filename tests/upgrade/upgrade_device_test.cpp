// Whole upgrades against the virtual device on a pty, and the upgrade's behaviour when the
// device misbehaves.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/codec.h"
#include "link/commands.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "link/port.h"
#include "upgrade/start_timer.h"
#include "tests/upgrade/test_support.h"
#include "upgrade/upgrade.h"
#include "devsim/virtual_device.h"

using namespace testsupport;

namespace {

// The embedded image in the table, the device on COM1, the port selected as the window
// does it, a recording view set.
class DeviceUpgrade : public ::testing::Test {
protected:
  void SetUp() override {
    ImageTable.RecordCount = 0;
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    ASSERT_EQ(ImageTable.RecordCount, 33024);
  }

  void StartDevice(const devsim::Options &options) {
    device_ = std::make_unique<devsim::VirtualDevice>(options);
    ASSERT_TRUE(device_->Start()) << device_->Error();
    ports_.Map("COM1", device_->PortPath());
    SelectPort("COM1");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  }

  // One wake-up line and the wait for the hand-over, instead of the 3 s wake-up half.
  void WakeDevice() {
    ASSERT_EQ(SendFlashRequest(), 14);
    for (int i = 0; i < 300 && !device_->InBootloader(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(device_->InBootloader());
  }

  void TearDown() override {
    SelectPort("");  // release the line before the device goes
    device_.reset();
  }

  // Program memory 0x200..0x262F and EEPROM 0x80..0xFF hold the image's bytes.
  void ExpectImageInDevice() {
    int wrong = 0;
    EXPECT_EQ(CompareImageWithMemory(device_->ProgramMemory(), device_->Eeprom(), wrong), 0x2630 - 0x200 + 0x80);
    EXPECT_EQ(wrong, 0);
  }

  std::map<uint8_t, uint32_t> RequestsByCommand() const {
    const devsim::Summary summary = device_->GetSummary();
    std::map<uint8_t, uint32_t> counts;
    for (int c = 0; c < 256; ++c)
      if (summary.requestsByCommand[c] != 0) counts[static_cast<uint8_t>(c)] = summary.requestsByCommand[c];
    return counts;
  }

  PortMap ports_;
  std::unique_ptr<devsim::VirtualDevice> device_;
  RecordingView view_;
  ViewScope scope_{&view_};
};

// The button, the wake-up half, the timer and the programming half, as the window runs
// them.
TEST_F(DeviceUpgrade, WholeUpgradeWithTheEmbeddedImage) {
  StartDevice(devsim::Options{});
  const auto pressed = Clock::now();
  OnUpgradeButton();
  const auto returned = Clock::now();
  ASSERT_TRUE(view_.Timer().Armed());
  EXPECT_EQ(view_.texts.size(), 1u);
  EXPECT_EQ(view_.texts.at(0).text, "Programming            ");
  EXPECT_EQ(view_.texts.at(0).colour, clBlue);
  EXPECT_EQ(view_.disarms, 0);  // the timer's handler has not run inside the button's

  ASSERT_TRUE(RunStartTimerWhenDue(view_.Timer()));
  EXPECT_FALSE(view_.Timer().Armed());
  EXPECT_EQ(view_.disarms, 1);

  // Ten wake-up lines, one arming each, about 300 ms apart; the half takes about 3 s.
  ASSERT_EQ(view_.arms.size(), 10u);
  for (size_t i = 1; i < view_.arms.size(); ++i) {
    const double gap = SecondsBetween(view_.arms[i - 1], view_.arms[i]);
    EXPECT_GE(gap, 0.29) << i;
    EXPECT_LT(gap, 1.5) << i;
  }
  EXPECT_GE(SecondsBetween(pressed, returned), 2.9);

  const std::vector<devsim::Event> transcript = device_->Transcript();
  std::vector<double> lines;
  double firstRequest = -1;
  for (const devsim::Event &e : transcript) {
    if (e.kind == devsim::Event::WakeUpLine) lines.push_back(e.firstByteSeconds);
    if (e.kind == devsim::Event::Request && firstRequest < 0) {
      firstRequest = e.firstByteSeconds;
      EXPECT_EQ(Hex(e.bytes), "00 02");
    }
  }
  ASSERT_EQ(lines.size(), 10u);  // all ten reach the line, also those the device drops
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i] - lines[i - 1], 0.2) << i;
    EXPECT_LT(lines[i] - lines[i - 1], 1.5) << i;
  }
  EXPECT_GE(firstRequest - lines.front(), 2.9);

  EXPECT_EQ(view_.texts.back().text, "Programming Succesfull");
  EXPECT_EQ(view_.texts.back().colour, clBlue);
  EXPECT_EQ(view_.texts.size(), 2u);
  EXPECT_EQ(LastUpgradeFailure().step, nullptr);
  EXPECT_EQ(view_.advances, 240 + 4128 + 4128);
  EXPECT_EQ(view_.advancesWhenFull, 240 + 2160);  // full within the program-memory pass
  EXPECT_EQ(view_.Progress(), 2400);

  ASSERT_TRUE(device_->WaitForClosingRequest(2000));
  const std::map<uint8_t, uint32_t> expected{{0x00, 1}, {0x03, 240}, {0x02, 1177}, {0x05, 16}, {0x06, 1}};
  EXPECT_EQ(RequestsByCommand(), expected);
  ExpectImageInDevice();
  // The 19 EEPROM-range blocks of the program-memory pass land outside program memory.
  EXPECT_EQ(device_->OtherWrites().size(), 19u);
}

// How the programming half ends when the device misbehaves.
struct FaultCase {
  const char *name;
  devsim::Faults faults;
  const char *finalText;
  const char *failedStep;         // nullptr: nothing failed
  int32_t failureCode;
  int advances;                   // -1: not checked
  bool writesSent;
  bool imageInDevice;
  double errorWithinSeconds;      // > 0: the error shows this soon after the last step
  bool repeats = false;           // requests were sent again after lost or damaged replies
  uint32_t baud = 0;              // the device takes the time of a line at this rate (0: unpaced)
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

devsim::Faults DroppedAndCorrupted() {
  devsim::Faults f;
  f.dropReplyRate = 0.015;
  f.corruptChecksumRate = 0.03;
  return f;
}
devsim::Faults StopAtErase(uint32_t n) {
  devsim::Faults f;
  f.stopAtEraseNth = n;
  return f;
}
devsim::Faults HangUpAfter(uint32_t n) {
  devsim::Faults f;
  f.hangUpAfter = n;
  return f;
}

// Reply 10 comes 400 ms late, after the tool has sent request 10 again; later, request 600
// is lost on the line. Had the answer to the repeat been taken for request 11's, every later
// reply would belong to the request before it, and the lost request would be answered by its
// predecessor's reply: never repeated, its block never written.
devsim::Faults LateThenLost() {
  devsim::Faults f;
  f.lateReplyNth = 10;
  f.lateReplyMs = 400;
  f.loseRequestNth = 600;
  return f;
}

// Every copy of the 100th erase request (exchange 101) is answered `ms` late: the first
// copy times out, the second takes the first copy's reply, and the second copy's reply comes
// after it. Taken for the next request's answer, it would put every later reply one request
// behind, until request 1142 (the 900th program-memory write, after the one repeat) is lost
// on the line and answered by its predecessor's reply.
devsim::Faults SlowThenLost(uint32_t ms) {
  devsim::Faults f;
  f.slowExchangeNth = 101;
  f.slowMs = ms;
  f.loseRequestNth = 1 + 240 + 900 + 1;
  return f;
}
// Every copy of the 100th erase request (exchange 101, requests 101 and 102) is answered
// 414 ms after it came in, and request 102's answer 692 ms later still: the first copy times
// out, the second takes the first copy's answer, and the second copy's own answer comes some
// 1.1 s after it went out, past a wait for a quiet line that counts only the read time-out.
// Request 110 is lost on the line; in its time that answer would be taken for its reply, and
// its row would stay unerased under the writes into it.
devsim::Faults SlowWithOneCopyLaterStillThenALostOne() {
  devsim::Faults f;
  f.slowExchangeNth = 101;
  f.slowMs = 414;
  f.lateReplyNth = 102;
  f.lateReplyMs = 692;
  f.loseRequestNth = 110;
  return f;
}
// A reply sent twice, then a request lost further on: the second copy of the reply, taken
// for the next request's answer, would leave the run one reply behind until the lost
// request is answered by its predecessor's reply.
devsim::Faults DuplicateThenLost(uint32_t duplicated, uint32_t lost) {
  devsim::Faults f;
  f.duplicateReplyNth = duplicated;
  f.loseRequestNth = lost;
  return f;
}

const FaultCase FaultCases[] = {
    {"LateReplyThenALostOneStillInstallsTheImage", LateThenLost(), "Programming Succesfull", nullptr, 0, 8496, true,
     true, 0, true},
    {"SlowOnEveryCopy290msThenALostOne", SlowThenLost(290), "Programming Succesfull", nullptr, 0, 8496, true, true, 0,
     true},
    {"SlowOnEveryCopy400msThenALostOne", SlowThenLost(400), "Programming Succesfull", nullptr, 0, 8496, true, true, 0,
     true},
    {"SlowOnEveryCopy550msThenALostOne", SlowThenLost(550), "Programming Succesfull", nullptr, 0, 8496, true, true, 0,
     true},
    {"SlowOnEveryCopyOneLaterStillThenALostOne", SlowWithOneCopyLaterStillThenALostOne(), "Programming Succesfull",
     nullptr, 0, 8496, true, true, 0, true},
    // Write 300 is request 541, write 600 request 841.
    {"DuplicatedReplyThenALostOne", DuplicateThenLost(1 + 240 + 300, 1 + 240 + 600), "Programming Succesfull",
     nullptr, 0, 8496, true, true, 0},
    // The version reply twice, then the fifth erase request (request 6) lost: its row must
    // still be erased before the program-memory pass writes over it.
    {"DuplicatedVersionReplyThenALostErase", DuplicateThenLost(1, 6), "Programming Succesfull", nullptr, 0, 8496,
     true, true, 0},
    // On a line with the time of a real one, the second copy of the reply comes in while the
    // next request is still going out, after the input was dropped: only its time shows that
    // it cannot answer that request.
    {"DuplicatedReplyThenALostOneOnARealTimeLine", DuplicateThenLost(1 + 240 + 300, 1 + 240 + 600),
     "Programming Succesfull", nullptr, 0, 8496, true, true, 0, false, 19200},
    {"DroppedAndCorruptedRepliesStillSucceed", DroppedAndCorrupted(), "Programming Succesfull", nullptr, 0,
     8496, true, true, 0, true},
    // The 11th erase request (i = 10) never gets an answer.
    {"EraseFailingAtTen", StopAtErase(11), "Programming error", "erase request", LinkNoAttemptLeft, 10, false,
     false, 0},
    // Request 741 is the 500th program-memory write; the line closes instead of a reply.
    {"HangUpInTheProgramPass", HangUpAfter(1 + 240 + 500), "Programming error", "program-memory write",
     LinkPortFailed, -1, true, false, 0.9},
    // Request 1435 is the closing request: its failure is not reported.
    {"FailingClosingRequestKeepsSuccess", HangUpAfter(1435), "Programming Succesfull", nullptr, 0, 8496, true, true,
     0},
};

class DeviceFault : public DeviceUpgrade, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFault, EndsAsExpected) {
  const FaultCase &c = GetParam();
  devsim::Options options;
  options.seed = 7;
  options.faults = c.faults;
  options.baud = c.baud;
  StartDevice(options);
  WakeDevice();

  view_.ArmStartTimer();
  OnStartTimer();

  ASSERT_FALSE(view_.texts.empty());
  EXPECT_EQ(view_.texts.back().text, c.finalText);
  EXPECT_EQ(view_.texts.back().colour, c.failedStep ? clRed : clBlue);
  const UpgradeFailure failure = LastUpgradeFailure();
  if (c.failedStep == nullptr) {
    EXPECT_EQ(failure.step, nullptr);
  } else {
    ASSERT_NE(failure.step, nullptr);
    EXPECT_STREQ(failure.step, c.failedStep);
    EXPECT_EQ(failure.code, c.failureCode);
  }
  if (c.advances >= 0) {
    EXPECT_EQ(view_.advances, c.advances);
  }

  const std::map<uint8_t, uint32_t> counts = RequestsByCommand();
  const bool writes = counts.count(0x02) != 0 || counts.count(0x05) != 0;
  EXPECT_EQ(writes, c.writesSent);
  if (c.failedStep != nullptr) {
    EXPECT_EQ(counts.count(0x06), 0u) << "no closing request after a failure";
  }
  if (c.imageInDevice) ExpectImageInDevice();
  if (c.repeats) {
    uint32_t requests = 0;
    for (const auto &[command, n] : counts) requests += n;
    EXPECT_GT(requests, 1435u);
  }
  if (c.errorWithinSeconds > 0) {
    // A silent device would take 16 read time-outs (4.5 s) here; a closed line is seen at once.
    EXPECT_LT(SecondsBetween(view_.lastAdvance, view_.texts.back().when), c.errorWithinSeconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceFault, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// A device that answers a request only after the tool has given up on it: its replies arrive
// while nobody reads. The next upgrade on the same open port must not take them for its own
// (three stale 3-byte erase replies made the next version check fail).
struct LateCase {
  const char *name;
  uint32_t lateReply;      // the request whose reply comes too late
  const char *failedStep;
};
void PrintTo(const LateCase &c, std::ostream *out) { *out << c.name; }

class DeviceRerun : public DeviceUpgrade, public ::testing::WithParamInterface<LateCase> {};

TEST_P(DeviceRerun, UpgradeAfterRepliesCameTooLateSucceeds) {
  devsim::Options options;
  options.faults.lateReplyNth = GetParam().lateReply;
  options.faults.lateReplyMs = 1500;  // four attempts give up after 1.12 s
  StartDevice(options);
  WakeDevice();
  view_.ArmStartTimer();
  OnStartTimer();
  ASSERT_EQ(view_.texts.back().text, "Programming error");
  ASSERT_STREQ(LastUpgradeFailure().step, GetParam().failedStep);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the late replies come in

  OnUpgradeButton();
  ASSERT_TRUE(RunStartTimerWhenDue(view_.Timer()));
  EXPECT_EQ(view_.texts.back().text, "Programming Succesfull");
  EXPECT_EQ(LastUpgradeFailure().step, nullptr) << LastUpgradeFailure().step << " " << LastUpgradeFailure().code;
  ASSERT_TRUE(device_->WaitForClosingRequest(2000));
  ExpectImageInDevice();
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceRerun,
                         ::testing::Values(LateCase{"LateVersionReply", 1, "version request"},
                                           LateCase{"LateEraseReply", 2, "erase request"}),
                         [](const ::testing::TestParamInfo<LateCase> &info) { return std::string(info.param.name); });

// A device that stays in its running firmware: ten wake-up lines 300 ms apart on the
// wire, the version request after the timer, four attempts, then nothing at all.
TEST(SilentDevice, TenWakeUpLinesThenFourVersionAttemptsAndNothingElse) {
  TableGuard guard;
  FillTable(Consecutive(0x200, 8, 0x10));
  PortMap ports;
  ScriptedPeer peer({.answer = false});
  ports.Map("COM3", peer.PortPath());
  SelectPort("COM3");
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  RecordingView view;
  ViewScope scope(&view);

  OnUpgradeButton();
  ASSERT_TRUE(RunStartTimerWhenDue(view.Timer()));
  peer.WaitQuiet(100);

  const std::vector<double> lines = peer.WakeUpLineTimes();
  ASSERT_EQ(lines.size(), 10u);
  // Times are taken when the peer reads, so one late read shortens the next gap: the
  // bounds are generous, the span of all ten is the firmer figure.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i] - lines[i - 1], 0.2) << i;
    EXPECT_LT(lines[i] - lines[i - 1], 1.5) << i;
  }
  EXPECT_GE(lines.back() - lines.front(), 2.5);
  const std::vector<uint8_t> version = Frame({0x00, 0x02});
  std::vector<uint8_t> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string line = "#VANTX_FLASH\r\n";
    expected.insert(expected.end(), line.begin(), line.end());
  }
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), version.begin(), version.end());
  EXPECT_EQ(Hex(peer.Received()), Hex(expected));

  const std::vector<double> requests = peer.RequestTimes();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests.front() - lines.front(), 2.9);

  ASSERT_FALSE(view.texts.empty());
  EXPECT_EQ(view.texts.back().text, "Programming error");
  EXPECT_EQ(view.texts.back().colour, clRed);
  ASSERT_NE(LastUpgradeFailure().step, nullptr);
  EXPECT_STREQ(LastUpgradeFailure().step, "version request");
  EXPECT_EQ(LastUpgradeFailure().code, LinkNoAttemptLeft);
  EXPECT_EQ(view.advances, 0);
  SelectPort("");
}

// A line that babbles slowly and never holds a start pair (20 bytes/s, always less than one
// read time-out apart): each receive gives up after its time bound, so the version request's
// four attempts end in "Programming error" within seconds, not after about 14 minutes.
TEST(BabblingLine, EndsInProgrammingErrorWithinSeconds) {
  TableGuard guard;
  FillTable(Consecutive(0x200, 8, 0x10));
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  PortMap ports;
  ports.Map("COM3", name);
  SelectPort("COM3");
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  std::atomic<bool> stop{false};
  std::thread babbler([&] {
    const uint8_t noise = 0x55;
    while (!stop) {
      if (write(master, &noise, 1) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  RecordingView view;
  ViewScope scope(&view);

  const auto start = Clock::now();
  OnStartTimer();
  const double seconds = SecondsBetween(start, Clock::now());
  stop = true;
  babbler.join();
  SelectPort("");
  close(slave);
  close(master);

  ASSERT_FALSE(view.texts.empty());
  EXPECT_EQ(view.texts.back().text, "Programming error");
  ASSERT_NE(LastUpgradeFailure().step, nullptr);
  EXPECT_STREQ(LastUpgradeFailure().step, "version request");
  EXPECT_EQ(LastUpgradeFailure().code, LinkNoAttemptLeft);
  EXPECT_LT(seconds, 4 * (ReceiveFrameTimeLimitMs + 280) / 1000.0 + 3);
}

}  // namespace
