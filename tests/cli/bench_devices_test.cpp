// The benchmarks' one-process devices: each line is the same device as the virtual device,
// served side by side on one event loop, and a paced line is never faster than its rate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devsim/bench_devices.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"

using namespace testsupport;
using namespace clitest;

namespace {

// Two devices upgraded at once by one run of the tool, served by one event loop or by a loop
// each: both hold the image afterwards.
TEST(BenchDevices, ServeTwoPortsAtOnce) {
  for (const uint32_t linesPerLoop : {32u, 1u}) {
    SCOPED_TRACE(testing::Message() << linesPerLoop << " lines a loop");
    devsim::BenchDevices devices(2, devsim::BenchDevicesOptions{0, 100, 7, linesPerLoop});  // unpaced: a quick run
    ASSERT_TRUE(devices.Start()) << devices.Error();
    const ProgramRun run =
        RunProgram({"--port", devices.PortPath(0), "--port", devices.PortPath(1), "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(devices.WaitForAllClosing(5000));
    ImageTable.RecordCount = 0;  // the loader appends
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    for (int i = 0; i < 2; ++i) {
      int wrong = 0;
      EXPECT_GT(CompareImageWithMemory(devices.ProgramMemory(i), devices.Eeprom(i), wrong), 0);
      EXPECT_EQ(wrong, 0) << "device " << i;
      // One version request, 240 erase requests, 1,177 + 16 writes and the closing request.
      EXPECT_GE(devices.RequestsSeen(i), 1435u) << "device " << i;
    }
  }
}

// The firmware's answer to the wake-up line, 27 bytes at 19200 baud, takes at least the time
// of its bytes on every line, also when several lines answer at once, on one event loop or on
// several.
class PacedLines : public testing::TestWithParam<uint32_t> {};

TEST_P(PacedLines, NeverFasterThanTheirRate) {
  constexpr int Lines = 4;
  devsim::BenchDevices devices(Lines, devsim::BenchDevicesOptions{19200, 100, 1, GetParam()});
  ASSERT_TRUE(devices.Start()) << devices.Error();
  std::vector<int> fds;
  for (int i = 0; i < Lines; ++i) {
    const int fd = open(devices.PortPath(i).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string wake = "#VANTX_FLASH\r\n";
  const auto sent = std::chrono::steady_clock::now();
  for (int fd : fds) ASSERT_EQ(write(fd, wake.data(), wake.size()), static_cast<ssize_t>(wake.size()));
  const std::string answer = "VANTX going to bootloader\r\n";
  for (int i = 0; i < Lines; ++i) {
    std::string got;
    std::chrono::steady_clock::time_point last{};
    while (got.size() < answer.size() && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
      pollfd p{fds[i], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n)), last = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(got, answer) << "line " << i;
    // What the benchmark counts of each line: the bytes it sent, and when the tool's first came.
    // The count follows the write that sent the last byte: the device's thread may not have
    // added it yet when the bytes are read here.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         devices.BytesSent(i) < answer.size() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(devices.BytesSent(i), answer.size()) << "line " << i;
    EXPECT_GE(devices.FirstByteAt(i), sent) << "line " << i;
    EXPECT_LE(devices.FirstByteAt(i), last) << "line " << i;
    // The wake-up line's 14 bytes reach the device and the answer's 27 go back, each at
    // 10 bits a byte: at least 41 byte times of 520.8 us.
    EXPECT_GE(std::chrono::duration<double>(last - sent).count(), 41 * 10.0 / 19200) << "line " << i;
    close(fds[i]);
  }
}

// Lines a loop: all four on one loop, two loops of two, a loop each.
INSTANTIATE_TEST_SUITE_P(BenchDevices, PacedLines, testing::Values(32u, 2u, 1u));

}  // namespace
