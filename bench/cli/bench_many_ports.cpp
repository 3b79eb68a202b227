// Several ports at once: prints figures, asserts nothing.
//
// For 1, 4 and 8 devices (or the counts given as arguments, e.g. `1 32` for a line
// station's 32), each a vantor2-devsim process paced at 19200 baud and linked in a
// temporary folder, one vantor2-cli run upgrades them all at once (one --port each, the
// link's path: COM names stop at COM11). Printed: the run's wall time, its ratio to the
// one-device run's, and the tool's CPU time (user + system, the children included) per
// device-upgrade, with the machine's load average before each run (the figures mean
// little on a machine busy with other work).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string> &args, bool quiet) {
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not write out what this process has buffered
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      if (!freopen("/dev/null", "w", stderr)) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct Figures {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // the tool, its children included
};

Figures UpgradeAtOnce(int devices, const std::string &config) {
  Figures figures;
  const std::string portsDir = config + "/vantor2/ports";
  std::filesystem::create_directories(portsDir);
  std::vector<pid_t> simulators;
  std::vector<std::string> cli{VANTOR2_CLI_PATH, "--quiet"};
  for (int i = 1; i <= devices; ++i) {
    const std::string link = portsDir + "/COM" + std::to_string(i);
    std::filesystem::remove(link);
    simulators.push_back(Spawn({VANTOR2_DEVSIM_PATH, "--link", link, "--baud", "19200", "--once"}, true));
    cli.insert(cli.end(), {"--port", link});
  }
  // Each device is ready once its link is there.
  for (int i = 1; i <= devices; ++i) {
    const std::string link = portsDir + "/COM" + std::to_string(i);
    for (int wait = 0; wait < 500 && !std::filesystem::is_symlink(link); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const Clock::time_point start = Clock::now();
  const pid_t tool = Spawn(cli, true);
  int status = 0;
  rusage usage{};
  wait4(tool, &status, 0, &usage);
  figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;

  for (pid_t simulator : simulators) kill(simulator, SIGTERM);
  for (pid_t simulator : simulators) waitpid(simulator, nullptr, 0);
  return figures;
}

// The one-minute load average, -1 when unknown.
double LoadAverage() {
  double load[1];
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 4, 8};
  for (int count : counts)
    if (count < 1 || count > 200) {
      std::fprintf(stderr, "usage: vantor2_bench_many_ports [DEVICES...]  (1 to 200 each; the first is the ratio's base)\n");
      return 2;
    }

  char pattern[] = "/tmp/vantor2-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string config = pattern;
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  std::printf("Devices paced at 19200 baud, upgraded at once by one vantor2-cli run (built-in image)\n");
  std::printf("%8s  %10s  %12s  %22s  %7s  %s\n", "devices", "wall [s]", "ratio to 1st", "tool CPU per device [s]",
              "load", "all ok");
  double first = 0;
  for (int devices : counts) {
    const double load = LoadAverage();
    const Figures f = UpgradeAtOnce(devices, config);
    if (first == 0) first = f.wallSeconds;
    std::printf("%8d  %10.2f  %12.3f  %22.3f  %7.2f  %s\n", devices, f.wallSeconds, first > 0 ? f.wallSeconds / first : 0,
                f.cpuSeconds / devices, load, f.ok ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::filesystem::remove_all(config);
  return 0;
}
