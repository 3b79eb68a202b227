// The port layer on Windows only: the COM name mapping, and a write that nothing drains.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "port.h"

namespace {

TEST(WindowsPortNames, ComNamesGoThroughTheDeviceNamespace) {
  const struct {
    const char *name;
    const char *path;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM9", "\\\\.\\COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"COM11", "\\\\.\\COM11"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"\\\\.\\CNCA0", "\\\\.\\CNCA0"},
      {"\\\\.\\", ""},
      {"\\\\?\\COM3", ""},
      {"C:\\COM3", ""},
      {"/dev/ttyS0", ""},
      {"COM12", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(PortDevicePath(c.name), c.path) << '"' << c.name << '"';
}

// VANTOR2_PORT_STALLED names a port whose far end nobody reads: its output queue fills and
// stays full.
TEST(WindowsPortWrite, WriteThatNothingDrainsFailsInsteadOfHanging) {
  const char *name = std::getenv("VANTOR2_PORT_STALLED");
  if (!name || !*name) GTEST_SKIP() << "VANTOR2_PORT_STALLED not set";
  const int32_t port = OpenComPort(name, 19200, 280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  const std::vector<uint8_t> chunk(4096, 0x55);
  const auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  for (int i = 0; i < 64 && result >= 0; ++i) result = WritePort(port, chunk.data(), chunk.size());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result, -1);
  EXPECT_GE(ms, WriteStallLimitMs - 50.0);
  EXPECT_LT(ms, 3.0 * WriteStallLimitMs);
  CloseComPort(port);
}

}  // namespace
