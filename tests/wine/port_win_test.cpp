// The port layer on Windows only: the COM name mapping, the line settings as the
// platform reads them back, and a write that nothing drains.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/port.h"

namespace {

// COM1 to COM256 in any letter case, written as the device namespace's upper-case name;
// \\.\ names as given; everything else refused, with the forms a name may take.
TEST(WindowsPortNames, ComNamesGoThroughTheDeviceNamespace) {
  const struct {
    const char *name;
    const char *path;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM9", "\\\\.\\COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"COM11", "\\\\.\\COM11"},
      {"COM12", "\\\\.\\COM12"},
      {"COM99", "\\\\.\\COM99"},
      {"COM256", "\\\\.\\COM256"},
      {"com5", "\\\\.\\COM5"},
      {"Com12", "\\\\.\\COM12"},
      {"cOM200", "\\\\.\\COM200"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"\\\\.\\com15", "\\\\.\\com15"},
      {"\\\\.\\CNCA0", "\\\\.\\CNCA0"},
      {"\\\\.\\", ""},
      {"\\\\?\\COM3", ""},
      {"C:\\COM3", ""},
      {"/dev/ttyS0", ""},
      {"", ""},
      {"COM", ""},
      {"COM0", ""},
      {"COM05", ""},
      {"COM257", ""},
      {"COM1000", ""},
      {"COM2560", ""},
      {"COM5 ", ""},
      {" COM5", ""},
      {"COM5x", ""},
      {"COM-5", ""},
      {"CON5", ""},
      {"LPT1", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(PortDevicePath(c.name), c.path) << '"' << c.name << '"';
}

TEST(WindowsPortNames, RefusedNameSaysWhatANameLooksLike) {
  for (const char *name : {"COM257", "com", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenComPort(name, 19200, 280), -1);
    EXPECT_EQ(LastPortError(), PortError::BadName);
    EXPECT_EQ(LastPortErrorText(), std::string("\"") + name +
                                       "\" is not a port name (COM1 to COM256, or a \\\\.\\ device name such as "
                                       "\\\\.\\COM15)");
  }
}

// The line settings of a port, read through the platform's own calls on a handle of their
// own: while the port layer holds the port (the serial layer under test lets a second handle
// read them), or once it has let it go.
bool SettingsOf(const std::string &name, DCB &dcb) {
  HANDLE h = CreateFileA(PortDevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  dcb = DCB{};
  dcb.DCBlength = sizeof dcb;
  const bool ok = GetCommState(h, &dcb) != 0;
  CloseHandle(h);
  return ok;
}

// Sets a port's rate through the platform's own calls, as another program would leave it.
bool LeaveAtRate(const std::string &name, DWORD rate) {
  HANDLE h = CreateFileA(PortDevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  bool ok = GetCommState(h, &dcb) != 0;
  dcb.BaudRate = rate;
  ok = ok && SetCommState(h, &dcb) != 0;
  CloseHandle(h);
  return ok;
}

void ExpectEightNoneOneWithoutFlowControl(const DCB &dcb) {
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_NE(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_NE(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
}

// VANTOR2_PORT_A names a working port. A rate the drivers do not name (the 8 of the port
// selection among them) keeps the port's current rate; the others are set. Released, the
// port has the rate it was found with again.
TEST(WindowsPortSettings, OpenKeepsARateItCannotSetAndReleasePutsItBack) {
  const char *name = std::getenv("VANTOR2_PORT_A");
  if (!name || !*name) GTEST_SKIP() << "VANTOR2_PORT_A not set";
  const struct {
    uint32_t baud;
    DWORD expected;
  } cases[] = {{8, 9600}, {12345, 9600}, {19200, 19200}, {115200, 115200}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.baud);
    ASSERT_TRUE(LeaveAtRate(name, 9600));
    const int32_t port = OpenComPort(name, c.baud, 280);
    ASSERT_GE(port, 0) << LastPortErrorText();
    DCB dcb;
    ASSERT_TRUE(SettingsOf(name, dcb));
    EXPECT_EQ(dcb.BaudRate, c.expected);
    ExpectEightNoneOneWithoutFlowControl(dcb);
    CloseComPort(port);
    ASSERT_TRUE(SettingsOf(name, dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
  }
}

TEST(WindowsPortSettings, SelectedPortRuns19200EightNoneOne) {
  const char *name = std::getenv("VANTOR2_PORT_A");
  if (!name || !*name) GTEST_SKIP() << "VANTOR2_PORT_A not set";
  ASSERT_TRUE(LeaveAtRate(name, 4800));
  PortHandle = PortNotOpened;
  SelectPort(name);
  ASSERT_GE(PortHandle, 0) << LastPortErrorText();
  DCB dcb;
  ASSERT_TRUE(SettingsOf(name, dcb));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  ExpectEightNoneOneWithoutFlowControl(dcb);
  for (const bool exitHandler : {true, false}) {
    SCOPED_TRACE(exitHandler ? "RestorePortForExit" : "CloseComPort");
    if (exitHandler) RestorePortForExit(PortHandle);
    else CloseComPort(PortHandle);
    ASSERT_TRUE(SettingsOf(name, dcb));
    EXPECT_EQ(dcb.BaudRate, 4800u);
  }
  PortHandle = PortNotOpened;
}

// VANTOR2_PORT_STALLED names a port whose far end nobody reads: its output queue fills and
// stays full.
TEST(WindowsPortWrite, WriteThatNothingDrainsFailsInsteadOfHanging) {
  const char *name = std::getenv("VANTOR2_PORT_STALLED");
  if (!name || !*name) GTEST_SKIP() << "VANTOR2_PORT_STALLED not set";
  // A short limit, set before the open that makes it the port's write time-out: the write
  // must give up after it, not after the product's 5 s.
  constexpr int limitMs = 1000;
  SetWriteStallLimitMs(limitMs);
  const int32_t port = OpenComPort(name, 19200, 280);
  SetWriteStallLimitMs(0);
  ASSERT_GE(port, 0) << LastPortErrorText();
  const std::vector<uint8_t> chunk(4096, 0x55);
  const auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  for (int i = 0; i < 64 && result >= 0; ++i) result = WritePort(port, chunk.data(), chunk.size());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result, -1);
  EXPECT_GE(ms, limitMs - 50.0);
  // A pseudo-terminal takes a few last bytes into its full queue now and then, which
  // counts as progress: the stall can be seen a few times before the write gives up. The
  // bound only tells a write that gives up from one that hangs.
  EXPECT_LT(ms, 10.0 * limitMs);
  CloseComPort(port);
}

}  // namespace
