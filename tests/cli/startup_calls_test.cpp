// What the program does before its first wake-up line, seen through strace: a COM name whose
// entry in the ports folder already names the device, and a plain device path, open the
// port without walking the machine's ttys in /sys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/support/port_map.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;

namespace {

// Runs `args` under `strace -f -e trace=%file,write` (or the calls given, in the first process
// alone); the trace's lines, empty when strace could not run here (no strace, tracing not
// allowed).
std::vector<std::string> Traced(const std::vector<std::string> &args, int &exitCode, const std::string &traceFile,
                                const char *calls = nullptr) {
  std::vector<std::string> all{"strace", "-f", "-qq", "-e", "trace=%file,write", "-s", "64", "-o", traceFile, "--"};
  if (calls != nullptr) all = {"strace", "-qq", "-e", std::string("trace=") + calls, "-s", "64", "-o", traceFile, "--"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // LeakSanitizer cannot look for leaks in a traced process (it ends the program): the
  // sanitizer build's traced run leaves that out; the suites' other runs still look.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0";
  std::vector<std::string> environment{"ASAN_OPTIONS=" + asanOptions};
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*e);
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<std::string> lines;
  std::ifstream in(traceFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct StartCase {
  const char *name;
  bool throughComName;  // --port COM1 (an entry in the ports folder) or the device's own path
};

class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, OpensThePortWithoutWalkingSysfs) {
  PortMap ports;  // also points the tool's own view of /sys and /dev at an empty machine
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM1", device.PortPath());
  const std::string port = GetParam().throughComName ? "COM1" : device.PortPath();
  int exitCode = -1;
  const char *other = std::getenv("VANTOR2_TEST_CLI");  // a copy of the build elsewhere
  const std::string cli = other && other[0] ? other : VANTOR2_CLI_PATH;
  const auto trace = Traced({cli, "--port", port, "--quiet"}, exitCode, ports.root() + "/trace");
  if (trace.empty() || exitCode == 127) GTEST_SKIP() << "strace cannot trace a program here";
  ASSERT_EQ(exitCode, 0);
  ASSERT_TRUE(device.WaitForClosingRequest(5000));

  size_t firstWakeUp = trace.size();
  for (size_t i = 0; i < trace.size() && firstWakeUp == trace.size(); ++i)
    if (trace[i].find("write(") != std::string::npos && trace[i].find("#VANTX_FLASH") != std::string::npos)
      firstWakeUp = i;
  ASSERT_LT(firstWakeUp, trace.size()) << "no wake-up line in the trace";
  std::vector<std::string> sysfs;
  for (size_t i = 0; i < firstWakeUp; ++i)
    if (trace[i].find("\"/sys/") != std::string::npos || trace[i].find(ports.Machine() + "/sys/") != std::string::npos)
      sysfs.push_back(trace[i]);  // the machine's sysfs, or the test's own that stands for it
  std::ostringstream shown;
  for (size_t i = 0; i < sysfs.size() && i < 5; ++i) shown << sysfs[i] << "\n";
  // Listing the ttys opens /sys/bus, /sys/class/tty and every tty's folder by its path; the
  // one device's own entry (/sys/dev/char/M:N, which a pseudo-terminal does not have) is
  // reached a component at a time and is allowed.
  EXPECT_TRUE(sysfs.empty()) << sysfs.size() << " calls on /sys before the first wake-up line, e.g.\n"
                             << shown.str();

  ImageTable.RecordCount = 0;  // the loader appends
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  int wrong = 0;
  CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
  EXPECT_EQ(wrong, 0);
}

// A station's many ports: the program maps each port name to its device once before it starts
// the ports' processes, not once for every pair of names (a hundred ports are ten thousand
// pairs, each a walk of the path's links).
TEST(StationStartUp, EachPortNameIsMappedOnce) {
  PortMap ports;
  constexpr int Ports = 48;
  const char *other = std::getenv("VANTOR2_TEST_CLI");  // a copy of the build elsewhere
  std::vector<std::string> args{other && other[0] ? other : VANTOR2_CLI_PATH, "--quiet"};
  // Paths that lead to no device: each port's process fails at once, nothing is sent.
  for (int i = 0; i < Ports; ++i) args.insert(args.end(), {"--port", ports.root() + "/no-device-" + std::to_string(i)});
  int exitCode = -1;
  const auto trace = Traced(args, exitCode, ports.root() + "/trace", "%file,clone,clone3,fork,vfork");
  if (trace.empty() || exitCode == 127) GTEST_SKIP() << "strace cannot trace a program here";
  size_t firstStart = trace.size();
  for (size_t i = 0; i < trace.size() && firstStart == trace.size(); ++i)
    if (trace[i].rfind("clone", 0) == 0 || trace[i].rfind("fork", 0) == 0 || trace[i].rfind("vfork", 0) == 0)
      firstStart = i;
  ASSERT_LT(firstStart, trace.size()) << "no port's process was started";
  size_t onPorts = 0;
  for (size_t i = 0; i < firstStart; ++i)
    if (trace[i].find(ports.root() + "/no-device-") != std::string::npos) ++onPorts;
  // A few calls a name (the mapping, the check that it names no port twice); a quadratic walk
  // makes thousands.
  EXPECT_LE(onPorts, 8u * Ports) << onPorts << " calls on the ports' paths before the first port's process started";
}

INSTANTIATE_TEST_SUITE_P(Table, StartUp,
                         ::testing::Values(StartCase{"ComNameWithAnEntry", true}, StartCase{"DevicePath", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
