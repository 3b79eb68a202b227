// The serial port over real pseudo-terminals: names, exclusive use, raw bytes, the read
// time-out, hang-ups, the mode string and the process-wide PortHandle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_text.h"
#include "tests/link/link_test_support.h"
#include "link/port.h"

using namespace linktest;

namespace {

// Each test starts and ends with no port selected.
class PortTest : public ::testing::Test {
protected:
  void SetUp() override { PortHandle = PortNotOpened; }
  void TearDown() override {
    CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
  }
};

TEST_F(PortTest, NamesMapToDevices) {
  PortMap map;
  map.Map("COM3", "/dev/pts/77");
  map.Map("COM11", "/dev/pts/78");
  map.Map("COM4", map.root() + "/gone");  // dangling: still the mapping
  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"COM3", map.Entry("COM3")},
      {"COM11", map.Entry("COM11")},
      {"COM4", map.Entry("COM4")},
      {"COM1", map.Node("ttyS0")},  // nothing connected: the built-in port, which fails to open
      {"COM10", map.Node("ttyS9")},
      {"/dev/pts/5", "/dev/pts/5"},
      {"/tmp/x y", "/tmp/x y"},
      {"", ""},
      {"COM0", ""},
      {"COM12", ""},
      {"COM01", ""},
      {"COM003", ""},
      {"com1", ""},
      {"Com1", ""},
      {"COM1 ", ""},
      {" COM1", ""},
      {"COM", ""},
      {"COM1x", ""},
      {"COM-1", ""},
      {"Port Select", ""},
      {"dev/ttyS0", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(PortDevicePath(c.name), c.path) << '"' << c.name << '"';
}

TEST_F(PortTest, ConfigDirectoryFallsBackToHomeConfig) {
  PortMap map;  // provides a scratch directory and restores XDG_CONFIG_HOME afterwards
  const char *oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  std::string home = map.root() + "/home";
  std::filesystem::create_directories(home + "/.config/vantor2/ports");
  std::filesystem::create_symlink("/dev/pts/99", home + "/.config/vantor2/ports/COM2");
  setenv("HOME", home.c_str(), 1);
  for (const char *xdg : {"", "relative/dir"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    EXPECT_EQ(PortDevicePath("COM2"), home + "/.config/vantor2/ports/COM2") << '"' << xdg << '"';
  }
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(PortDevicePath("COM2"), home + "/.config/vantor2/ports/COM2");
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(PortTest, BadNamesAndMissingDevicesFailWithTheirReason) {
  PortMap map;
  map.Map("COM4", map.root() + "/gone");
  const struct {
    std::string name;
    PortError error;
  } cases[] = {
      {"", PortError::BadName},
      {"Port Select", PortError::BadName},
      {"COM12", PortError::BadName},
      {"com3", PortError::BadName},
      {"COM4", PortError::NoSuchDevice},
      {map.root() + "/nothing-here", PortError::NoSuchDevice},
      {"/dev/null", PortError::NotASerialPort},
      {map.root(), PortError::Other},  // a directory
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PortHandle = PortNotOpened;
    SelectPort(c.name);
    EXPECT_EQ(PortHandle, -1);
    EXPECT_EQ(LastPortError(), c.error);
    EXPECT_FALSE(LastPortErrorText().empty());
  }
  SelectPort("COM4");
  EXPECT_EQ(LastPortErrorText(), "no such device " + map.Entry("COM4"));
  SelectPort("com3");  // a refused name says what a name looks like
  EXPECT_EQ(LastPortErrorText(), "\"com3\" is not a port name (COM1 to COM11, or a device path beginning with /)");
}

TEST_F(PortTest, SelectedPortRunsRaw19200EightNoneOne) {
  PortMap map;
  Pty pty(B9600);
  ASSERT_TRUE(pty.ok());
  map.Map("COM3", pty.slavePath());
  SelectPort("COM3");
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  EXPECT_EQ(LastPortError(), PortError::None);
  termios t{};
  ASSERT_EQ(tcgetattr(PortHandle, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
}

TEST_F(PortTest, UnsettableRateKeepsTheCurrentOne) {
  const struct {
    uint32_t baud;
    speed_t expected;
  } cases[] = {{8, B4800}, {12345, B4800}, {1200, B1200}, {115200, B115200}, {230400, B230400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.baud);
    Pty pty(B4800);
    ASSERT_TRUE(pty.ok());
    int32_t port = OpenComPort(pty.slavePath().c_str(), c.baud, 280);
    ASSERT_GE(port, 0) << LastPortErrorText();
    termios t{};
    ASSERT_EQ(tcgetattr(port, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.expected);
    CloseComPort(port);
  }
}

TEST_F(PortTest, SameNameTwiceOpensBothTimes) {
  PortMap map;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  map.Map("COM3", pty.slavePath());
  SelectPort("COM3");
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  SelectPort("COM3");
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  const uint8_t byte = 0x5A;
  EXPECT_EQ(WritePort(PortHandle, &byte, 1), 1);
  EXPECT_EQ(pty.Read(1), Bytes{0x5A});
}

TEST_F(PortTest, ChoosingBFreesA) {
  PortMap map;
  Pty a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  map.Map("COM1", a.slavePath());
  map.Map("COM2", b.slavePath());
  SelectPort("COM1");
  ASSERT_GE(PortHandle, 0);
  // While the tool holds A, nobody else gets it.
  EXPECT_EQ(OpenComPort("COM1", 19200, 280), -1);
  EXPECT_EQ(LastPortError(), PortError::Busy);
  SelectPort("COM2");
  ASSERT_GE(PortHandle, 0);
  int32_t again = OpenComPort("COM1", 19200, 280);
  EXPECT_GE(again, 0) << LastPortErrorText();
  EXPECT_EQ(OpenComPort("COM2", 19200, 280), -1);
  CloseComPort(again);
}

TEST_F(PortTest, PortHeldByAnotherProcessIsBusyUntilReleased) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    int32_t held = OpenComPort(pty.slavePath().c_str(), 19200, 280);
    char status = held >= 0 ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1) _exit(2);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  EXPECT_EQ(OpenComPort(pty.slavePath().c_str(), 19200, 280), -1);
  EXPECT_EQ(LastPortError(), PortError::Busy);
  EXPECT_EQ(LastPortErrorText(), "port " + pty.slavePath() + " is in use by another program");

  close(release[1]);  // the child ends and its port is released
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  close(ready[0]);
  int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  EXPECT_GE(port, 0) << LastPortErrorText();
  CloseComPort(port);
}

// Exclusive mode belongs to the terminal, not to our descriptor: left set after the tool is
// done, it keeps every later open by an ordinary user out ("in use by another program") for
// as long as anything else holds the device, as the device's own end does here.
// Releasing the port, and the exit handler's restore, leave the device as the open found it:
// exclusive mode cleared, and the terminal settings (speed, cooked mode, echo, modem control)
// that the next program using the device relies on.
TEST_F(PortTest, ReleasePutsTheDeviceBackAsFound) {
  Pty pty(B9600);  // a fresh terminal's cooked settings
  ASSERT_TRUE(pty.ok());
  const int keeper = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  const auto exclusive = [&] {
    int state = -1;
    return ioctl(keeper, TIOCGEXCL, &state) == 0 ? state : -1;
  };
  // A terminal's cooked settings, as a login or a terminal program leaves them.
  termios found{};
  ASSERT_EQ(tcgetattr(keeper, &found), 0);
  found.c_iflag |= ICRNL | IXON;
  found.c_oflag |= OPOST | ONLCR;
  found.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  found.c_cflag |= HUPCL;
  found.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  cfsetispeed(&found, B9600);
  cfsetospeed(&found, B9600);
  ASSERT_EQ(tcsetattr(keeper, TCSANOW, &found), 0);
  ASSERT_EQ(tcgetattr(keeper, &found), 0);
  ASSERT_NE(found.c_lflag & ICANON, 0u);
  for (const bool exitHandler : {false, true}) {
    SCOPED_TRACE(exitHandler ? "RestorePortForExit" : "CloseComPort");
    PortMap map;
    map.Map("COM3", pty.slavePath());
    SelectPort("COM3");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
    termios running{};
    ASSERT_EQ(tcgetattr(keeper, &running), 0);
    EXPECT_EQ(cfgetospeed(&running), static_cast<speed_t>(B19200));
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(exclusive(), 1);
    if (exitHandler) RestorePortForExit(PortHandle);
    else SelectPort("");

    EXPECT_EQ(exclusive(), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(keeper, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&found));
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, found.c_cc, sizeof found.c_cc), 0);
    if (exitHandler) SelectPort("");
  }
  close(keeper);
}

// Only a COM name without an entry in the ports folder falls back to the built-in port. When
// the entry cannot be examined, no device is taken: the open fails, naming the entry and why.
TEST_F(PortTest, UnreadablePortsFolderRefusesTheNameInsteadOfFallingBack) {
  const struct {
    const char *what;
    void (*arrange)(const PortMap &map);
    const char *error;
  } cases[] = {
      {"the ports folder is a loop of links",
       [](const PortMap &map) {
         std::filesystem::remove_all(map.PortsDir());
         std::filesystem::create_symlink(map.PortsDir(), map.PortsDir());
       },
       "Too many levels of symbolic links"},
      {"the ports folder is a file",
       [](const PortMap &map) {
         std::filesystem::remove_all(map.PortsDir());
         std::FILE *f = std::fopen(map.PortsDir().c_str(), "w");
         if (f) std::fclose(f);
       },
       "Not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PortMap map;
    c.arrange(map);
    std::string problem;
    EXPECT_EQ(PortDevicePath("COM1", &problem), "");
    EXPECT_NE(problem.find(map.Entry("COM1")), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.error), std::string::npos) << problem;
    PortHandle = PortNotOpened;
    SelectPort("COM1");
    EXPECT_EQ(PortHandle, -1);
    EXPECT_EQ(LastPortError(), PortError::MapUnreadable);
    EXPECT_NE(LastPortErrorText().find(map.Entry("COM1")), std::string::npos) << LastPortErrorText();
  }
  // A missing entry still falls back.
  PortMap map;
  std::string problem;
  EXPECT_EQ(PortDevicePath("COM1", &problem), map.Node("ttyS0"));
  EXPECT_EQ(problem, "");
}

// A ports folder the user may not enter refuses the name too. Root passes every permission,
// so root's test looks from a child of another user; an ordinary user's takes its own away.
TEST_F(PortTest, PortsFolderWithoutPermissionRefusesTheName) {
  PortMap map;
  const std::optional<std::string> text = testsupport::TextFromChild(
      [&map] {
        if (geteuid() == 0)
          return chmod(map.root().c_str(), 0755) == 0 && chmod(map.PortsDir().c_str(), 0700) == 0 &&
                 testsupport::BecomeNobody();
        return chmod(map.PortsDir().c_str(), 0) == 0;
      },
      [] {
        std::string problem;
        const std::string path = PortDevicePath("COM1", &problem);
        return path + "|" + problem;
      });
  chmod(map.PortsDir().c_str(), 0755);
  ASSERT_TRUE(text.has_value());
  // No device path, and the refusal names the entry and the system's reason.
  ASSERT_EQ(text->substr(0, 1), "|") << *text;
  EXPECT_NE(text->find(map.Entry("COM1")), std::string::npos) << *text;
  EXPECT_NE(text->find("Permission denied"), std::string::npos) << *text;
}

// The terminal the program runs in is the user's screen and keyboard: never taken as a port,
// by /dev/tty or by its own name. (A child in a session of its own, with a pseudo-terminal as
// its controlling terminal, tries both.)
TEST_F(PortTest, OwnControllingTerminalIsRefused) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string path = pty.slavePath();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setsid() < 0) _exit(10);
    const int tty = open(path.c_str(), O_RDWR);  // without O_NOCTTY: becomes the controlling terminal
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(11);
    int failures = 0;
    for (const std::string &name : {std::string("/dev/tty"), path}) {
      if (OpenComPort(name.c_str(), 19200, 280) != -1) failures |= 1;
      if (LastPortError() != PortError::OwnTerminal) failures |= 2;
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a port was opened, 2: another reason, 10/11: no session";
  // Outside that session the same pseudo-terminal is an ordinary port.
  const int32_t port = OpenComPort(path.c_str(), 19200, 280);
  EXPECT_GE(port, 0) << LastPortErrorText();
  CloseComPort(port);
}

TEST_F(PortTest, DiscardDropsOnlyWhatAlreadyCame) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  pty.Write({0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t dropped = 0;
  EXPECT_TRUE(DiscardPortInput(port, &dropped));
  EXPECT_EQ(dropped, 6u);
  uint8_t b = 0;
  EXPECT_EQ(ReadPortByte(port, b), PortRead::NoByte);
  pty.Write({0x42});
  ASSERT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_EQ(b, 0x42);
  CloseComPort(port);
  EXPECT_FALSE(DiscardPortInput(port));
  EXPECT_FALSE(DiscardPortInput(-1));
  EXPECT_FALSE(DiscardPortInput(PortNotOpened));
}

TEST_F(PortTest, EveryByteValuePassesUnchangedBothWays) {
  Pty pty;  // starts cooked: CR/LF translation, echo, XON/XOFF, signals
  ASSERT_TRUE(pty.ok());
  int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));

  Bytes special{0x04, 0x05, 0x0F, 0x11, 0x13, 0x0A, 0x0D, 0x00, 0xFF, 0x03, 0x1A, 0x7F, 0x0D, 0x0A};
  Bytes all = special;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));

  // Out: in one call, and one byte per call as the codec writes.
  EXPECT_EQ(WritePort(port, all.data(), all.size()), static_cast<int32_t>(all.size()));
  EXPECT_EQ(pty.Read(all.size()), all);
  for (uint8_t b : special) ASSERT_EQ(WritePort(port, &b, 1), 1);
  EXPECT_EQ(pty.Read(special.size()), special);

  // In: nothing translated, dropped or echoed.
  pty.Write(all);
  Bytes got;
  for (size_t i = 0; i < all.size(); ++i) {
    uint8_t b = 0;
    ASSERT_EQ(ReadPortByte(port, b), PortRead::Byte) << "byte " << i;
    got.push_back(b);
  }
  EXPECT_EQ(got, all);
  uint8_t extra;
  EXPECT_EQ(ReadPortByte(port, extra), PortRead::NoByte);
  EXPECT_TRUE(pty.Read(1, 50).empty()) << "echo on the line";
  CloseComPort(port);
}

TEST_F(PortTest, ReadTimeOut) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // A long time-out shows that a waiting byte does not wait for it.
  int32_t slow = OpenComPort(pty.slavePath().c_str(), 19200, 5000);
  ASSERT_GE(slow, 0);
  pty.Write({0x42});
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t b = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadPortByte(slow, b), PortRead::Byte);
  EXPECT_LT(MsSince(start), 1000.0);
  EXPECT_EQ(b, 0x42);
  // A byte that comes during the wait ends it at once.
  std::thread later([&pty] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Write({0x43});
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadPortByte(slow, b), PortRead::Byte);
  EXPECT_LT(MsSince(start), 2500.0);
  EXPECT_EQ(b, 0x43);
  later.join();
  CloseComPort(slow);

  int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  ASSERT_GE(port, 0);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadPortByte(port, b), PortRead::NoByte);
  double ms = MsSince(start);
  EXPECT_GE(ms, 280.0);
  EXPECT_LT(ms, 2000.0);
  CloseComPort(port);
}

TEST_F(PortTest, OtherEndClosingFailsAtOnce) {
  for (bool duringWait : {false, true}) {
    SCOPED_TRACE(duringWait ? "closed during the wait" : "closed before the read");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 5000);
    ASSERT_GE(port, 0);
    std::thread closer;
    if (duringWait) {
      closer = std::thread([&pty] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.CloseMaster();
      });
    } else {
      pty.CloseMaster();
    }
    uint8_t b;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadPortByte(port, b), PortRead::Failed);
    EXPECT_LT(MsSince(start), 2500.0);  // far from the 5 s time-out
    if (closer.joinable()) closer.join();
    EXPECT_EQ(WritePort(port, &b, 1), -1);
    CloseComPort(port);
  }
}

// Puts the product's write-stall limit back when a test that shortened it ends.
struct ShortWriteStallLimit {
  explicit ShortWriteStallLimit(int ms) { SetWriteStallLimitMs(ms); }
  ~ShortWriteStallLimit() { SetWriteStallLimitMs(0); }
};

TEST_F(PortTest, WriteThatNothingDrainsFailsInsteadOfHanging) {
  // A short limit: the write must give up after it, not after the product's 5 s.
  constexpr int limitMs = 500;
  ShortWriteStallLimit shortLimit(limitMs);
  Pty pty;  // nobody reads the master: the output queue fills and stays full
  ASSERT_TRUE(pty.ok());
  int32_t port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  ASSERT_GE(port, 0);
  const std::vector<uint8_t> chunk(4096, 0x55);
  auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  for (int i = 0; i < 64 && result >= 0; ++i) result = WritePort(port, chunk.data(), chunk.size());
  EXPECT_EQ(result, -1);
  EXPECT_GE(MsSince(start), limitMs - 50.0);
  // A pty takes a few last bytes into a nearly full queue without waking poll, which
  // counts as progress once: the stall can be seen twice before the write gives up (and
  // a busy machine adds its delays to so short a limit).
  EXPECT_LT(MsSince(start), 4.0 * limitMs);
  CloseComPort(port);
}

TEST(PortWriteStallLimit, ProductLimitUnlessATestSetsAnother) {
  EXPECT_EQ(CurrentWriteStallLimitMs(), WriteStallLimitMs);
  EXPECT_EQ(WriteStallLimitMs, 5000);
  for (const int ms : {1, 250, 60000}) {
    SetWriteStallLimitMs(ms);
    EXPECT_EQ(CurrentWriteStallLimitMs(), ms);
  }
  for (const int back : {0, -1}) {
    SetWriteStallLimitMs(250);
    SetWriteStallLimitMs(back);
    EXPECT_EQ(CurrentWriteStallLimitMs(), WriteStallLimitMs) << back;
  }
}

TEST_F(PortTest, HandlesThatHoldNoPortFail) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int32_t closed = OpenComPort(pty.slavePath().c_str(), 19200, 280);
  ASSERT_GE(closed, 0);
  CloseComPort(closed);
  const uint8_t byte = 0x11;
  for (int32_t handle : {PortNotOpened, int32_t{-1}, int32_t{fds[1]}, int32_t{fds[0]}, closed, int32_t{12345}}) {
    SCOPED_TRACE(handle);
    uint8_t b;
    EXPECT_EQ(ReadPortByte(handle, b), PortRead::Failed);
    EXPECT_EQ(WritePort(handle, &byte, 1), -1);
    EXPECT_FALSE(ApplyModeString(handle, "19200,N,8,1"));
    CloseComPort(handle);  // does nothing
  }
  EXPECT_EQ(write(fds[1], &byte, 1), 1) << "the pipe was left alone";
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PortTest, ModeStrings) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int32_t port = OpenComPort(pty.slavePath().c_str(), 9600, 280);
  ASSERT_GE(port, 0);
  const struct {
    const char *mode;
    bool ok;
    speed_t speed;  // the rate afterwards
  } cases[] = {
      {"19200,N,8,1", true, B19200},
      {"115200,n,8,1", true, B115200},
      {" 9600 , N , 8 , 2 ", true, B9600},
      {"57600,N,8,1.5", true, B57600},
      // A pseudo-terminal keeps 8 bits without parity: refused, nothing changes.
      {"19200,E,8,1", false, B57600},
      {"19200,O,7,1", false, B57600},
      {"19200,N,5,1", false, B57600},
      {"19200,M,8,1", false, B57600},
      // Not mode strings at all.
      {"", false, B57600},
      {"19200", false, B57600},
      {"19200,N,8", false, B57600},
      {"19200,N,8,1,X", false, B57600},
      {"19200,X,8,1", false, B57600},
      {"19200,NN,8,1", false, B57600},
      {"19200,N,9,1", false, B57600},
      {"19200,N,4,1", false, B57600},
      {"19200,N,8,3", false, B57600},
      {"19200,N,8,0", false, B57600},
      {"12345,N,8,1", false, B57600},
      {"8,N,8,1", false, B57600},
      {"abc,N,8,1", false, B57600},
      {",N,8,1", false, B57600},
      {"99999999999,N,8,1", false, B57600},
      {"19 200,N,8,1", false, B57600},
      {"19200,N,8,1 1", false, B57600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(ApplyModeString(port, c.mode), c.ok);
    termios t{};
    ASSERT_EQ(tcgetattr(port, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
  }
  EXPECT_FALSE(ApplyModeString(port, nullptr));
  CloseComPort(port);
}

}  // namespace
