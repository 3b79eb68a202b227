// The sequence's own rules on small image tables, against a scripted peer on a pty that
// answers every request at once: how runs are cut, which blocks each pass sends and with
// which request, the version check, the empty table, and a pass without an open port. (Tables
// the upgrade refuses before sending anything are in upgrade_fit_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port.h"
#include "upgrade/start_timer.h"
#include "tests/upgrade/test_support.h"
#include "upgrade/upgrade.h"

using namespace testsupport;

namespace {

enum class Action {
  ProgramPass,       // OnProgramPassButton
  ProgramPassAlone,  // WriteProgramPass, without the button's check of the image
  ProgramPassTwice,  // OnProgramPassButton, twice in a row
  EepromPass,        // WriteEepromPass alone
  BothPasses,        // WriteProgramPass then WriteEepromPass
  ProgrammingHalf,   // OnStartTimer (the device is already listening)
  UpgradeButton,     // OnUpgradeButton
  ProgramPassNoPort  // OnProgramPassButton after a failed port selection
};

enum class Shown { Nothing, Error, Success };

struct EdgeCase {
  const char *name;
  std::vector<Byte> table;
  Action action;
  std::vector<std::string> writes;  // write requests (0x02/0x05) as sent, checksum left out
  int advances;                     // progress steps the action adds
  Shown shown;
  int versionPayload = 4;           // payload bytes of the peer's version reply
  int versionRequests = 0;
  int eraseRequests = 0;
  int closingRequests = 0;
  int32_t failureCode = 0;          // LastUpgradeFailure().code when shown is Error
};

void PrintTo(const EdgeCase &c, std::ostream *out) { *out << c.name; }

std::string Write(const char *head, const std::vector<uint8_t> &block) {
  return std::string(head) + " " + Hex(block);
}

const std::vector<uint8_t> Values8{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const std::vector<uint8_t> FF8(8, 0xFF);

std::vector<EdgeCase> Cases() {
  return {
      {"RunOfEightAt1F8NotSent", Consecutive(0x1F8, 8, 0x10), Action::ProgramPassAlone, {}, 1, Shown::Nothing},
      {"RunFrom1FCTo203NotSent", Consecutive(0x1FC, 8, 0x10), Action::ProgramPassAlone, {}, 1, Shown::Nothing},
      {"RunAt200Sent", Consecutive(0x200, 8, 0x10), Action::ProgramPass, {Write("02 01 00 02 00", Values8)}, 1,
       Shown::Nothing},
      {"BlankRunAt200NotSent", Blank(0x200, 8), Action::ProgramPassAlone, {}, 1, Shown::Nothing},
      {"ShortRunOfThreeThenJump",
       Join({Consecutive(0x300, 3, 0xA0), Consecutive(0x400, 3, 0xB0)}),
       Action::ProgramPass,
       {"02 01 00 03 00 A0 A1 A2 FF FF FF FF FF", "02 01 00 04 00 B0 B1 B2 FF FF FF FF FF"},
       2,
       Shown::Nothing},
      // Consecutive addresses that are not neighbours in the table never join one run.
      {"NeighboursOnlyInTableOrder",
       {{0x300, 0x01}, {0x302, 0x03}, {0x301, 0x02}, {0x302, 0x04}},
       Action::ProgramPassAlone,
       {"02 01 00 03 00 01 FF FF FF FF FF FF FF", "02 01 02 03 00 03 FF FF FF FF FF FF FF",
        "02 01 01 03 00 02 04 FF FF FF FF FF FF"},
       3,
       Shown::Nothing},
      {"TenRecordsMakeTwoRuns",
       Consecutive(0x208, 10, 0x30),
       Action::ProgramPass,
       {"02 01 08 02 00 30 31 32 33 34 35 36 37", "02 01 10 02 00 38 39 FF FF FF FF FF FF"},
       2,
       Shown::Nothing},
      {"RunStartingAtF0007CNotInEepromWindow", Consecutive(0xF0007C, 8, 0x40), Action::EepromPass, {}, 1,
       Shown::Nothing},
      {"RunStartingAtF000FCSentWhole",
       Consecutive(0xF000FC, 8, 0x40),
       Action::EepromPass,
       {"05 08 FC 00 00 40 41 42 43 44 45 46 47"},
       1,
       Shown::Nothing},
      {"BlankEepromBlockSentByEepromPassOnly",
       Blank(0xF00080, 8),
       Action::BothPasses,
       {Write("05 08 80 00 00", FF8)},
       2,
       Shown::Nothing},
      {"BlockAtF00000SentByProgramPassOnly",
       Consecutive(0xF00000, 8, 0x10),
       Action::BothPasses,
       {Write("02 01 00 00 F0", Values8)},
       2,
       Shown::Nothing},
      {"ProgramPassTwiceSendsTwice",
       Join({Consecutive(0x200, 8, 0x10), Blank(0x208, 8), Consecutive(0x210, 2, 0x50)}),
       Action::ProgramPassTwice,
       {Write("02 01 00 02 00", Values8), "02 01 10 02 00 50 51 FF FF FF FF FF FF", Write("02 01 00 02 00", Values8),
        "02 01 10 02 00 50 51 FF FF FF FF FF FF"},
       6,
       Shown::Nothing},
      {"ProgrammingHalfSmallImage",
       Join({Consecutive(0x200, 8, 0x10), Consecutive(0xF00080, 8, 0x10)}),
       Action::ProgrammingHalf,
       {Write("02 01 00 02 00", Values8), Write("02 01 80 00 F0", Values8), Write("05 08 80 00 00", Values8)},
       240 + 2 + 2,
       Shown::Success,
       4, 1, 240, 1},
      {"VersionReplyOfFourBytes", Consecutive(0x200, 8, 0x10), Action::ProgrammingHalf, {}, 0, Shown::Error, 3, 1,
       0, 0, 4},
      {"VersionReplyOfSixBytes", Consecutive(0x200, 8, 0x10), Action::ProgrammingHalf, {}, 0, Shown::Error, 5, 1,
       0, 0, 6},
      {"NoPortFailsAtFirstBlockItWouldSend",
       Join({Consecutive(0x1F8, 8, 0x10), Consecutive(0x300, 8, 0x10), Consecutive(0x400, 8, 0x10)}),
       Action::ProgramPassNoPort,
       {},
       2,
       Shown::Error,
       4, 0, 0, 0, -1},
      {"EmptyTableUpgradeButtonSendsNothing", {}, Action::UpgradeButton, {}, 0, Shown::Error},
      {"EmptyTableProgrammingHalfSendsNothing", {}, Action::ProgrammingHalf, {}, 0, Shown::Error},
      {"EmptyTableProgramPassSendsNothing", {}, Action::ProgramPass, {}, 0, Shown::Error},
  };
}

class SequenceEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SequenceEdge, SendsExactlyTheExpectedRequests) {
  const EdgeCase &c = GetParam();
  TableGuard guard;
  FillTable(c.table);

  PortMap ports;
  ScriptedPeer peer({.answer = true, .versionPayload = c.versionPayload});
  ASSERT_FALSE(peer.PortPath().empty());
  ports.Map("COM2", peer.PortPath());
  SelectPort(c.action == Action::ProgramPassNoPort ? "" : "COM2");
  if (c.action == Action::ProgramPassNoPort) {
    ASSERT_EQ(PortHandle, -1);
  } else {
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  }

  RecordingView view;
  ViewScope scope(&view);
  view.SetProgress(100);  // the passes add to what the bar shows
  view.advances = 0;

  switch (c.action) {
  case Action::ProgramPass:
  case Action::ProgramPassNoPort:
    OnProgramPassButton();
    break;
  case Action::ProgramPassAlone:
    EXPECT_EQ(WriteProgramPass(), 0);
    break;
  case Action::ProgramPassTwice:
    OnProgramPassButton();
    OnProgramPassButton();
    break;
  case Action::EepromPass:
    EXPECT_EQ(WriteEepromPass(), 0);
    break;
  case Action::BothPasses:
    EXPECT_EQ(WriteProgramPass(), 0);
    EXPECT_EQ(WriteEepromPass(), 0);
    break;
  case Action::ProgrammingHalf:
    view.ArmStartTimer();
    OnStartTimer();
    EXPECT_FALSE(view.Timer().Armed());
    break;
  case Action::UpgradeButton:
    OnUpgradeButton();
    EXPECT_TRUE(view.arms.empty());
    EXPECT_FALSE(view.Timer().Armed());
    break;
  }
  peer.WaitQuiet(100);

  std::vector<std::string> writes;
  int versions = 0, erases = 0, closings = 0, others = 0;
  const auto requests = peer.Requests();
  for (const auto &request : requests) {
    switch (request.at(0)) {
    case 0x00: ++versions; break;
    case 0x02:
    case 0x05: writes.push_back(Hex(request)); break;
    case 0x03: {
      const uint32_t address = 0x200 + 64u * static_cast<uint32_t>(erases);
      EXPECT_EQ(Hex(request), Hex({0x03, 0x40, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                                   static_cast<uint8_t>(address >> 16)}))
          << "erase " << erases;
      ++erases;
      break;
    }
    case 0x06:
      EXPECT_EQ(Hex(request), "06 01 00 00 00 FF");
      ++closings;
      break;
    default: ++others;
    }
  }
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(versions, c.versionRequests);
  EXPECT_EQ(erases, c.eraseRequests);
  EXPECT_EQ(closings, c.closingRequests);
  EXPECT_EQ(others, 0);
  if (c.versionRequests == 0 && c.writes.empty() && c.eraseRequests == 0) {
    EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());  // not even a wake-up line
  }
  // Only the closing request may come after the success text; nothing follows it.
  if (!requests.empty() && c.closingRequests > 0) {
    EXPECT_EQ(requests.back().at(0), 0x06);
  }

  EXPECT_EQ(view.advances, c.advances);
  switch (c.shown) {
  case Shown::Nothing:
    EXPECT_TRUE(view.texts.empty());
    break;
  case Shown::Error:
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back().text, "Programming error");
    EXPECT_EQ(view.texts.back().colour, clRed);
    EXPECT_TRUE(view.StatusVisible());
    ASSERT_NE(LastUpgradeFailure().step, nullptr);
    EXPECT_EQ(LastUpgradeFailure().code, c.failureCode);
    break;
  case Shown::Success:
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back().text, "Programming Succesfull");
    EXPECT_EQ(view.texts.back().colour, clBlue);
    EXPECT_EQ(LastUpgradeFailure().step, nullptr);
    break;
  }
  SelectPort("");  // releases the peer's port before the peer goes
}

INSTANTIATE_TEST_SUITE_P(Table, SequenceEdge, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return std::string(info.param.name); });

// The start timer keeps the window timer's rules: arming an armed timer changes nothing,
// and its handler runs only when the running handler has returned and the time is due.
TEST(StartTimer, ArmingAnArmedTimerKeepsTheFirstCount) {
  StartTimer timer(std::chrono::milliseconds(300));
  EXPECT_FALSE(timer.Armed());
  EXPECT_FALSE(timer.WaitUntilDue());  // not armed: returns at once

  const auto first = StartTimer::Clock::now();
  timer.Arm();
  const auto due = timer.Due();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  timer.Arm();
  EXPECT_EQ(timer.Due(), due);
  EXPECT_TRUE(timer.WaitUntilDue());
  EXPECT_GE(StartTimer::Clock::now() - first, std::chrono::milliseconds(300));

  timer.Disarm();
  EXPECT_FALSE(timer.Armed());
  timer.Arm();  // a fresh arming after a disarm starts a new count
  EXPECT_GT(timer.Due(), due);
}

TEST(HeadlessView, HoldsProgressWithinItsRange) {
  HeadlessUpgradeView view;
  const struct {
    int set, held;
  } cases[] = {{0, 0}, {1, 1}, {2400, 2400}, {2401, 2400}, {100000, 2400}, {-5, 0}};
  for (const auto &c : cases) {
    view.SetProgress(c.set);
    EXPECT_EQ(view.GetProgress(), c.held) << c.set;
  }
}

}  // namespace
