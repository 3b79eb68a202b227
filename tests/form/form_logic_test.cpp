// The window's shared logic on its own, with a recording window and view: what a port
// choice shows, when a close request is held and carried out, which reports of the port
// box run its handler, and the whole scale factor.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/support/child_text.h"
#include "image/embedded_image.h"
#include "window/form/form_logic.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/support/port_map.h"
#include "upgrade/upgrade.h"
#include "devsim/virtual_device.h"

namespace {

// A pseudo-terminal in raw mode; the master and the slave stay open in `fds` (the slave
// keeps the line up while the tool opens and closes its end). Returns the slave's path.
std::string RawPty(std::vector<int> &fds) {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return "/nonexistent";
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fds.push_back(master);
  fds.push_back(slave);
  return name;
}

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
  std::vector<PortDisplay> displays;  // port choices the logic made itself
  bool StartTimerArmed() const override { return timerArmed; }
  void ThreadHeld() override { ++held; }
  void ThreadReleased() override { ++released; }
  void CloseNow() override { ++closes; }
  void ShowPortDisplay(const PortDisplay &display) override { displays.push_back(display); }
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
  logic.Button2Click(-1);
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
    for (int i = 0; i < 2; ++i) ptys_.push_back(RawPty(fds_));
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

// The status line's tooltip after "Wrong COM Settings": the reason in the console's words,
// then what to do; none after a choice that opens.
TEST_F(PortChoiceLogic, RefusalTooltipsGiveTheReasonAndWhatToDo) {
  RecordingWindow window;
  FormLogic logic(window);
  ports_.Map("COM2", "/dev/null");
  const int32_t other = OpenComPort(ptys_[1].c_str(), 19200, 280);  // another program holds COM3's port
  ASSERT_GE(other, 0) << LastPortErrorText();
  const struct {
    int row;
    std::string toolTip;
  } cases[] = {
      {6, "No such device " + ports_.Entry("COM7") +
              ".\nConnect the device's adapter and choose the port again, or choose the entry whose tooltip "
              "names the adapter."},
      {4, "No such device " + ports_.Node("ttyS4") +  // nothing connected: no link, UART or adapter
              ".\nConnect the device's adapter and choose the port again, or choose the entry whose tooltip "
              "names the adapter."},
      {2, "Port " + ports_.Entry("COM3") +
              " is in use by another program.\nClose the other program (a terminal program, another vantor2, "
              "ModemManager probing a new adapter) and choose the port again."},
      {1, "Not a serial port: " + ports_.Entry("COM2") + ".\nChoose a COM name that leads to a serial port."},
      {-1, "\"\" is not a port name (" + std::string(PortNameForms()) +
               ").\nPick an entry from the list: typed text names no port."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    const PortDisplay d = logic.ComboBox1Change(c.row);
    EXPECT_STREQ(d.statusText, "Wrong COM Settings");
    EXPECT_EQ(d.statusToolTip, c.toolTip);
  }
  CloseComPort(other);
  EXPECT_EQ(logic.ComboBox1Change(2).statusToolTip, "");

  // A ports folder that cannot be examined.
  std::filesystem::remove_all(ports_.PortsDir());
  std::filesystem::create_symlink(ports_.PortsDir(), ports_.PortsDir());
  const std::string unreadable = logic.ComboBox1Change(0).statusToolTip;
  EXPECT_EQ(unreadable, "Cannot read " + ports_.Entry("COM1") +
                            ": Too many levels of symbolic links; the port COM1 is not used.\nRepair or remove that "
                            "entry of the ports folder, then choose the port again.");
}

// A port the user may not open: the tooltip names the dialout group. The pseudo-terminal
// belongs to its maker with mode 0620, so a process of another user (root's test) or one
// that took away its own permission (an ordinary user's) is refused.
TEST_F(PortChoiceLogic, PermissionRefusalNamesTheDialoutGroup) {
  const std::optional<std::string> text = testsupport::TextFromChild(
      [this] {
        // The ports folder stays reachable for the other user; the terminal does not.
        if (geteuid() == 0) return chmod(ports_.root().c_str(), 0755) == 0 && testsupport::BecomeNobody();
        return chmod(ptys_[0].c_str(), 0) == 0;
      },
      [] {
        RecordingWindow window;
        FormLogic logic(window);
        return logic.ComboBox1Change(0).statusToolTip;
      });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Permission denied on " + ports_.Entry("COM1") +
                       " (is the user in the dialout group?).\nAdd the user to the dialout group (sudo adduser "
                       "$USER dialout), log in again and choose the port again.");
}

// "Upgrade software" on a port whose line has gone away: the port choice runs again for
// the selected entry, as if the user had chosen it again, and the upgrade starts only when
// that open succeeds.
class UpgradeButtonPort : public ::testing::Test {
protected:
  void SetUp() override {
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    ImageTable.RecordCount = 0;  // the loader adds to what the table holds
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    SetUpgradeView(&view);
  }
  void TearDown() override {
    SetUpgradeView(nullptr);
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    for (int fd : fds_) close(fd);
  }
  bool Held(const std::string &path) {
    const int32_t other = OpenComPort(path.c_str(), 19200, 280);
    CloseComPort(other);
    return other < 0;
  }
  testsupport::PortMap ports_;
  std::vector<int> fds_;
  RecordingWindow window;
  RecordingView view{window};
};

TEST_F(UpgradeButtonPort, AGoneLineIsChosenAgainBeforeTheUpgrade) {
  enum Change { None, FarEndClosedNewDevice, LinkToAnotherDevice, FarEndClosedNothingThere };
  const struct {
    const char *what;
    Change change;
    bool chosenAgain, started;
  } cases[] = {
      {"the line is still up", None, false, true},
      {"the far end closed, a new device behind the same link", FarEndClosedNewDevice, true, true},
      {"the link leads to another device now", LinkToAnotherDevice, true, true},
      {"the far end closed, nothing behind the link", FarEndClosedNothingThere, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    window = RecordingWindow{};
    view.texts.clear();
    FormLogic logic(window);
    const std::string first = RawPty(fds_);
    const int firstMaster = fds_[fds_.size() - 2];
    ports_.Map("COM1", first);
    ASSERT_TRUE(logic.ComboBox1Change(0).upgradeButtonShown);
    EXPECT_FALSE(PortLineGone(PortHandle));

    std::string now = first;
    if (c.change == FarEndClosedNewDevice || c.change == FarEndClosedNothingThere) {
      close(firstMaster);
      fds_.erase(fds_.end() - 2);
    }
    if (c.change == FarEndClosedNewDevice || c.change == LinkToAnotherDevice) ports_.Map("COM1", now = RawPty(fds_));
    if (c.change == FarEndClosedNothingThere) ports_.Map("COM1", ports_.root() + "/unplugged");
    EXPECT_EQ(PortLineGone(PortHandle), c.change != None);

    logic.Button2Click(0);
    ASSERT_EQ(window.displays.size(), c.chosenAgain ? 1u : 0u);
    if (c.chosenAgain) {
      const PortDisplay &d = window.displays.front();
      EXPECT_EQ(d.upgradeButtonShown, c.started);
      EXPECT_EQ(d.statusShown, !c.started);
      if (!c.started) {
        EXPECT_EQ(d.statusToolTip, "No such device " + ports_.Entry("COM1") +
                                       ".\nConnect the device's adapter and choose the port again, or choose the "
                                       "entry whose tooltip names the adapter.");
      }
    }
    EXPECT_EQ(window.timerArmed, c.started);
    EXPECT_EQ(view.texts, c.started ? std::vector<std::string>{ProgrammingText} : std::vector<std::string>{});
    if (c.started) {
      EXPECT_TRUE(Held(now)) << "the upgrade runs on the port the name leads to now";
      if (c.change == LinkToAnotherDevice) {
        EXPECT_FALSE(Held(first)) << "the port held before is given up";
      }
    } else {
      EXPECT_EQ(PortHandle, -1);
    }
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
  }
}

// The bytes waiting at a pseudo-terminal's master, read without waiting.
std::string Waiting(int master) {
  std::string bytes;
  char buffer[256];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// A press after the chosen name has changed its target: the port follows the name to another
// node of the kind chosen, keeps a port the name still leads to, and never moves to a device of
// another kind (a built-in UART above all) without the user choosing the port again. Nothing
// is sent to a device the user did not choose.
TEST_F(UpgradeButtonPort, APressFollowsTheChosenNameOnlyToADeviceOfTheKindChosen) {
  enum Change { LinkRemovedUartThere, LinkRepointed, LinkRemovedAndBack, AdapterMoved, AdapterGone };
  const struct {
    const char *what;
    Change change;
    bool started, reopened;
    const char *toolTipStart;  // refused: the status line's tooltip begins so
  } cases[] = {
      {"the link removed, a UART behind ttyS0", LinkRemovedUartThere, false, false, "COM1 was chosen through "},
      {"the link re-pointed to another pseudo-terminal", LinkRepointed, true, true, ""},
      {"the link removed and made again to the same device", LinkRemovedAndBack, true, false, ""},
      {"the adapter plugged in again as ttyUSB1", AdapterMoved, true, true, ""},
      {"the adapter pulled, nothing in its place", AdapterGone, false, false, "COM1 was chosen for /dev/pts/"},
  };
  const testsupport::UsbFacts ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PortMap machine;
    window = RecordingWindow{};
    view.texts.clear();
    FormLogic logic(window);
    // Each node of the machine a pseudo-terminal, so that what reaches it can be read back.
    const auto node = [&](const std::string &tty) {
      const std::string pty = RawPty(fds_);
      std::filesystem::remove(machine.Node(tty));
      std::filesystem::create_symlink(pty, machine.Node(tty));
      return std::pair{pty, fds_[fds_.size() - 2]};
    };
    const bool adapter = c.change == AdapterMoved || c.change == AdapterGone;
    std::string first, now;
    int uartMaster = -1;
    if (adapter) {
      machine.AddAdapter("ttyUSB0", "1-2", ftdi, "pci-0000:00:14.0-usb-0:2:1.0-port0");
      first = node("ttyUSB0").first;
    } else {
      machine.AddBuiltIn(0, true);
      uartMaster = node("ttyS0").second;
      machine.Map("COM1", first = RawPty(fds_));
    }
    ASSERT_TRUE(logic.ComboBox1Change(0).upgradeButtonShown);
    ASSERT_TRUE(Held(first));
    now = first;

    switch (c.change) {
    case LinkRemovedUartThere:
      std::filesystem::remove(machine.Entry("COM1"));
      break;
    case LinkRepointed:
      machine.Map("COM1", now = RawPty(fds_));
      EXPECT_EQ(logic.PortEntryToolTip(0).rfind("in use: " + first + " - pseudo-terminal; COM1 now: " + now, 0), 0u)
          << logic.PortEntryToolTip(0);
      break;
    case LinkRemovedAndBack:
      std::filesystem::remove(machine.Entry("COM1"));
      machine.Map("COM1", first);
      break;
    case AdapterMoved:
    case AdapterGone:
      std::filesystem::remove_all(machine.Machine() + "/sys/class/tty/ttyUSB0");
      std::filesystem::remove(machine.Node("ttyUSB0"));
      if (c.change == AdapterMoved) {
        machine.AddAdapter("ttyUSB1", "1-3", ftdi, "pci-0000:00:14.0-usb-0:3:1.0-port0");
        now = node("ttyUSB1").first;
      }
      break;
    }

    logic.Button2Click(0);
    EXPECT_EQ(window.timerArmed, c.started);
    EXPECT_EQ(view.texts, c.started ? std::vector<std::string>{ProgrammingText} : std::vector<std::string>{});
    if (c.started) {
      EXPECT_TRUE(Held(now)) << "the upgrade runs on the device the name leads to now";
      EXPECT_EQ(window.displays.size(), c.reopened ? 1u : 0u);
      if (now != first) EXPECT_FALSE(Held(first)) << "the port held before is given up";
    } else {
      EXPECT_EQ(PortHandle, -1);
      EXPECT_FALSE(Held(first)) << "the port is given up";
      ASSERT_EQ(window.displays.size(), 1u);
      const PortDisplay &d = window.displays.front();
      EXPECT_TRUE(d.statusShown);
      EXPECT_TRUE(d.hintShown);
      EXPECT_FALSE(d.upgradeButtonShown);
      ASSERT_NE(d.statusText, nullptr);
      EXPECT_STREQ(d.statusText, WrongComSettingsText);
      EXPECT_EQ(d.statusToolTip.rfind(c.toolTipStart, 0), 0u) << d.statusToolTip;
      EXPECT_NE(d.statusToolTip.find(first), std::string::npos) << "names the device chosen: " << d.statusToolTip;
    }
    if (uartMaster >= 0) EXPECT_EQ(Waiting(uartMaster), "") << "bytes reached the UART nobody chose";
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
  }
}

// The status line's tooltip after "Programming error": the failed request, the link's
// verdict in words and what to try, as the console says them; none for other texts.
TEST(StatusToolTip, AfterProgrammingErrorExplainsTheFailure) {
  const struct {
    const char *what;
    devsim::Faults faults;
    bool emptyTable;
    std::string toolTip;
  } cases[] = {
      {"an image refused before anything is sent", {}, true,
       "Failed step: image: the image table is empty; nothing was sent"},
      {"a device that stays in its firmware", {.ignoreWakeUp = true}, false,
       "Failed step: version request: link code -5 (no valid reply in any attempt); nothing was erased. Is the "
       "device connected and powered, and is this its port?"},
      {"a bootloader of another kind", {.versionReplyLength = 2}, false,
       "Failed step: version request: the reply counted 3 bytes, 5 expected (not the expected bootloader?); "
       "nothing was erased"},
      {"a device that stops answering during the erase pass", {.stopAtEraseNth = 3}, false,
       "Failed step: erase request 3 of 240 (address 0x000280): link code -5 (no valid reply in any attempt)\n"
       "The device may hold a partial image; run the upgrade again"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PortMap ports;
    devsim::Options options;
    options.faults = c.faults;
    devsim::VirtualDevice device(options);
    ASSERT_TRUE(device.Start()) << device.Error();
    ports.Map("COM1", device.PortPath());
    ImageTable.RecordCount = 0;
    if (!c.emptyTable) {
      ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    }
    RecordingWindow window;
    RecordingView view{window};
    SetUpgradeView(&view);
    FormLogic logic(window);
    ASSERT_TRUE(logic.ComboBox1Change(0).upgradeButtonShown);
    logic.Button2Click(0);
    if (window.timerArmed) logic.Timer1Timer();
    SetUpgradeView(nullptr);
    CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back(), ProgrammingErrorText);
    EXPECT_EQ(logic.StatusToolTip(view.texts.back()), c.toolTip);
    for (const char *other : {ProgrammingText, ProgrammingSuccessText, WrongComSettingsText})
      EXPECT_EQ(logic.StatusToolTip(other), "") << other;
  }
}

}  // namespace
