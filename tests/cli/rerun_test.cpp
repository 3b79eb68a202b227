// vantor2-cli interrupted halfway (Ctrl-C), then run again against the same device: the
// device went on answering what it had been sent, and the new run must not take those
// replies for its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

extern char **environ;

using namespace testsupport;

namespace {

// Starts vantor2-cli --port COM6 with its output thrown away.
pid_t StartCli() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = VANTOR2_CLI_PATH, port = "--port", name = "COM6";
  char *argv[] = {program.data(), port.data(), name.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code, or -1 when the program did not end by itself within the time.
int WaitForExit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// How many requests the device has seen so far.
size_t RequestsSeen(const devsim::VirtualDevice &device) {
  size_t seen = 0;
  for (const devsim::Event &e : device.Transcript())
    if (e.kind == devsim::Event::Request) ++seen;
  return seen;
}

// The device answers request `lateRequest` 600 ms late; Ctrl-C comes while the tool waits for
// that answer, so the answer (and those to the tool's repeats) arrive after it has gone.
struct InterruptCase {
  const char *name;
  uint32_t lateRequest;
};
void PrintTo(const InterruptCase &c, std::ostream *out) { *out << c.name; }

class CliRerun : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(CliRerun, InterruptedThenRunAgainInstallsTheImage) {
  const InterruptCase &c = GetParam();
  devsim::Options options;
  options.faults.lateReplyNth = c.lateRequest;
  options.faults.lateReplyMs = 600;
  devsim::VirtualDevice device(options);
  ASSERT_TRUE(device.Start()) << device.Error();
  PortMap ports;
  ports.Map("COM6", device.PortPath());

  const pid_t first = StartCli();
  ASSERT_GT(first, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (RequestsSeen(device) < c.lateRequest && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(RequestsSeen(device), c.lateRequest);
  kill(first, SIGINT);
  EXPECT_EQ(WaitForExit(first, std::chrono::seconds(10)), 130);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // what was on its way comes in

  const pid_t second = StartCli();
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitForExit(second, std::chrono::seconds(60)), 0);
  ASSERT_TRUE(device.WaitForClosingRequest(2000));

  TableGuard guard;
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  int wrong = 0;
  CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CliRerun,
                         ::testing::Values(InterruptCase{"AtTheVersionRequest", 1},
                                           // the fifth program-memory write
                                           InterruptCase{"InTheProgramPass", 1 + 240 + 5}),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) { return std::string(info.param.name); });

}  // namespace
