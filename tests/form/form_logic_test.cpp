// The window's shared logic on its own, with a recording window and view: what a port
// choice shows, when a close request is held and carried out, which reports of the port
// box run its handler, and the whole scale factor.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "embedded_image.h"
#include "form_logic.h"
#include "image_table.h"
#include "port.h"
#include "port_map.h"
#include "upgrade.h"

namespace {

TEST(WholeScaleFactor, RoundsTheDesktopsFactorToAWholeOneOfAtLeastOne) {
  const struct {
    int dpi, factor;
  } cases[] = {{96, 1}, {120, 1}, {143, 1}, {144, 2}, {168, 2}, {192, 2}, {239, 2},
               {240, 3}, {288, 3}, {72, 1}, {48, 1}, {0, 1}, {-96, 1}};
  for (const auto &c : cases) EXPECT_EQ(WholeScaleFactor(c.dpi), c.factor) << c.dpi << " dpi";
}

// The window as the logic sees it: the start timer and what the logic asked of it.
struct RecordingWindow : FormWindow {
  bool timerArmed = false;
  int held = 0, released = 0, closes = 0;
  bool StartTimerArmed() const override { return timerArmed; }
  void ThreadHeld() override { ++held; }
  void ThreadReleased() override { ++released; }
  void CloseNow() override { ++closes; }
};

// The upgrade's view of that window; `onStatus` runs at every status change, as a window
// handles the desktop's requests at its redraws.
struct RecordingView : UpgradeView {
  explicit RecordingView(RecordingWindow &window) : window_(window) {}
  void ShowStatus() override { onStatus(); }
  void SetStatusColour(StatusColour) override {}
  void SetStatusText(const std::string &text) override {
    texts.push_back(text);
    onStatus();
  }
  int GetProgress() override { return progress; }
  void SetProgress(int position) override { progress = position; }
  void ArmStartTimer() override { window_.timerArmed = true; }
  void DisarmStartTimer() override { window_.timerArmed = false; }
  void Pause(std::chrono::milliseconds) override {}  // no port: the pauses prove nothing here
  std::function<void()> onStatus = [] {};
  std::vector<std::string> texts;
  int progress = 0;

private:
  RecordingWindow &window_;
};

class CloseRequest : public ::testing::Test {
protected:
  void SetUp() override {
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;  // no port: every request fails at once
    ImageTable.RecordCount = 0;
    SetUpgradeView(&view);
  }
  void TearDown() override { SetUpgradeView(nullptr); }
  RecordingWindow window;
  RecordingView view{window};
  FormLogic logic{window};
};

TEST_F(CloseRequest, OutsideAnUpgradeClosesAtOnce) {
  EXPECT_TRUE(logic.CloseRequested());
  EXPECT_EQ(window.closes, 0);  // the window closes itself; nothing is held
}

// The program-pass button with an empty table: refused, "Programming error" shown; a close
// request at that redraw waits until the handler has returned.
TEST_F(CloseRequest, DuringAHandlerIsCarriedOutWhenItReturns) {
  bool answer = true;
  int closesSeenInside = -1;
  view.onStatus = [&] {
    if (closesSeenInside >= 0) return;
    EXPECT_TRUE(logic.Holding());
    answer = logic.CloseRequested();
    closesSeenInside = window.closes;
  };
  logic.Button1Click();
  EXPECT_FALSE(answer);
  EXPECT_EQ(closesSeenInside, 0);
  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(window.held, 1);
  EXPECT_EQ(window.released, 1);
  EXPECT_FALSE(logic.Holding());
  ASSERT_FALSE(view.texts.empty());
  EXPECT_EQ(view.texts.back(), ProgrammingErrorText);
  // Nothing is held any longer.
  EXPECT_TRUE(logic.CloseRequested());
  EXPECT_EQ(window.closes, 1);
}

// "Upgrade software" leaves the start timer armed: the upgrade is under way until the
// programming half has returned, and a close made in the wake-up half waits for it.
TEST_F(CloseRequest, DuringTheWakeUpHalfWaitsForTheProgrammingHalf) {
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  view.onStatus = [&] {
    if (view.texts.size() == 1) {
      EXPECT_FALSE(logic.CloseRequested());
    }
  };
  logic.Button2Click();
  EXPECT_TRUE(window.timerArmed);
  EXPECT_FALSE(logic.Holding());
  EXPECT_TRUE(logic.UpgradeUnderWay());
  EXPECT_EQ(window.closes, 0) << "closed between the two halves";
  logic.Timer1Timer();  // no port: the version request fails
  EXPECT_FALSE(window.timerArmed);
  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(view.texts, (std::vector<std::string>{ProgrammingText, ProgrammingErrorText}));
  EXPECT_EQ(window.held, 2);
  EXPECT_EQ(window.released, 2);
}

// An error escaping a handler (the core raises none, but memory can run out) still
// releases the thread and carries out the held close, then goes on to the error box.
TEST_F(CloseRequest, AnErrorEscapingAHandlerStillReleasesTheThread) {
  view.onStatus = [&] {
    logic.CloseRequested();
    throw std::bad_alloc();
  };
  EXPECT_THROW(logic.Button1Click(), std::bad_alloc);
  EXPECT_FALSE(logic.Holding());
  EXPECT_EQ(window.released, 1);
  EXPECT_EQ(window.closes, 1);
  view.onStatus = [] {};
  logic.Button1Click();  // the next handler holds and releases as usual
  EXPECT_EQ(window.held, 2);
  EXPECT_EQ(window.released, 2);
  EXPECT_EQ(window.closes, 1);
}

// Reports of the port box: 'i' starts a user action, "r:text" is a change report with
// selected row r. The handler runs for the first report of an action and for a later one
// whose row or text differ from what it last saw.
TEST(PortBoxReports, RunTheHandlerOncePerUserActionAndStateSeen) {
  struct Report {
    bool input;
    int row;
    const char *text;
  };
  constexpr Report Input{true, 0, ""};
  const struct {
    const char *what;
    std::vector<Report> reports;
    std::vector<bool> runs;  // one entry per change report
  } cases[] = {
      {"a pick: text, selection, then the pick itself",
       {Input, {false, -1, "COM3"}, {false, 2, "COM3"}, {false, 2, "COM3"}}, {true, true, false}},
      {"the same entry picked again", {Input, {false, 2, "COM3"}, Input, {false, 2, "COM3"}}, {true, true}},
      {"typing, one report a key", {Input, {false, -1, "C"}, Input, {false, -1, "CO"}}, {true, true}},
      {"a change made from code, reported twice", {{false, 4, "COM5"}, {false, 4, "COM5"}}, {true, false}},
      {"a report without input after an action", {Input, {false, 0, "COM1"}, {false, 1, "COM2"}}, {true, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWindow window;
    FormLogic logic(window);
    std::vector<bool> runs;
    for (const Report &r : c.reports) {
      if (r.input) logic.PortBoxInput();
      else runs.push_back(logic.PortBoxChanged(r.row, r.text));
    }
    EXPECT_EQ(runs, c.runs);
  }
}

// The port choice against real pseudo-terminals: COM1 and COM3 lead to one each, COM7 to
// nothing. Only the port of the last choice is held.
class PortChoiceLogic : public ::testing::Test {
protected:
  void SetUp() override {
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    for (int i = 0; i < 2; ++i) {
      int master = -1, slave = -1;
      char name[128] = {};
      ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
      termios raw{};
      tcgetattr(slave, &raw);
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
      fds_.push_back(master);
      fds_.push_back(slave);
      ptys_.push_back(name);
    }
    ports_.Map("COM1", ptys_[0]);
    ports_.Map("COM3", ptys_[1]);
    ports_.Map("COM7", ports_.root() + "/no-such-device");
  }
  void TearDown() override {
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    for (int fd : fds_) close(fd);
  }
  bool Free(const std::string &path) {
    const int32_t other = OpenComPort(path.c_str(), 19200, 280);
    CloseComPort(other);
    return other >= 0;
  }
  testsupport::PortMap ports_;
  std::vector<std::string> ptys_;
  std::vector<int> fds_;
};

TEST_F(PortChoiceLogic, ShowsTheOutcomeAndHoldsOnlyTheLastPort) {
  RecordingWindow window;
  FormLogic logic(window);
  const struct {
    int row;
    bool ready;
    int held;  // index into ptys_ of the port held afterwards, -1 none
  } steps[] = {{0, true, 0}, {2, true, 1}, {6, false, -1}, {0, true, 0}, {-1, false, -1},
               {2, true, 1}, {11, false, -1}, {2, true, 1}, {2, true, 1}};
  for (const auto &s : steps) {
    SCOPED_TRACE("row " + std::to_string(s.row));
    const PortDisplay d = logic.ComboBox1Change(s.row);
    EXPECT_EQ(d.statusShown, !s.ready);
    EXPECT_EQ(d.hintShown, !s.ready);
    EXPECT_EQ(d.upgradeButtonShown, s.ready);
    if (s.ready) {
      EXPECT_GE(PortHandle, 0);
      EXPECT_EQ(d.statusText, nullptr);
    } else {
      EXPECT_EQ(PortHandle, -1);
      EXPECT_STREQ(d.statusText, "Wrong COM Settings");
    }
    for (int p = 0; p < 2; ++p) EXPECT_EQ(Free(ptys_[static_cast<size_t>(p)]), p != s.held) << ptys_[static_cast<size_t>(p)];
  }
}

}  // namespace
