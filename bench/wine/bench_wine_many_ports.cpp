// Several ports at once under Wine: prints figures, asserts nothing.
//
//   vantor2_bench_wine_many_ports BUILD-WIN [RUNS]
//
// For 1 and 8 virtual devices paced at 19200 baud, one run of the Linux vantor2-cli and one
// of BUILD-WIN/cli/vantor2-cli.exe under Wine (one --port each: /dev/pts paths for Linux,
// COM1..COM8 linked in the prefix's dosdevices for Windows) upgrades them all at once; RUNS
// times each (default 3), alternating, then the medians. Printed per run: the wall time, its
// ratio to the same program's one-device run, and the CPU time per device-upgrade of the tool (the first process
// and every port's process; for Wine read from /proc while they run, so the last ~50 ms of a
// process may be missed) and, for Wine, of the prefix's wineserver, which does much of the
// work a Windows program asks of the system. The devices run in this process and are counted
// in neither. Uses BUILD-WIN/wine-prefix (made by the Windows build's WinePrefix test), and
// makes it when it is missing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/wine/wine_bench_setup.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t Baud = 19200;

struct Figures {
  bool ok = false;
  double wallSeconds = 0;
  double toolCpuSeconds = 0;    // the first process and every port's process
  double serverCpuSeconds = 0;  // the prefix's wineserver (Wine only)
};

// User + system CPU time of a process so far, in clock ticks; -1 when it is gone.
long long CpuTicks(pid_t pid) {
  const std::string stat = winetest::ProcFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state (field 3) ... utime is field 14, stime field 15.
  std::vector<std::string> fields;
  size_t at = end + 2;
  while (at < stat.size() && fields.size() < 13) {
    const size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

double Seconds(long long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// The prefix's wineserver: the process named wineserver whose environment has the prefix.
pid_t WineServer() {
  const std::string prefix = "WINEPREFIX=" + winetest::Env("WINEPREFIX");
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (winetest::ProcFileText(entry.path().string() + "/comm").rfind("wineserver", 0) != 0) continue;
    const std::string environment = winetest::ProcFileText(entry.path().string() + "/environ");
    for (size_t at = 0; at < environment.size();) {
      const size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, end - at, prefix) == 0) return static_cast<pid_t>(std::stol(name));
      at = end + 1;
    }
  }
  return -1;
}

std::vector<std::unique_ptr<devsim::VirtualDevice>> StartDevices(int count) {
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices;
  devsim::Options options;
  options.baud = Baud;
  for (int i = 0; i < count; ++i) {
    devices.push_back(std::make_unique<devsim::VirtualDevice>(options));
    if (!devices.back()->Start()) {
      std::fprintf(stderr, "device: %s\n", devices.back()->Error().c_str());
      return {};
    }
  }
  return devices;
}

// The Linux program on the devices' paths; CPU from wait4 (its children included).
Figures RunLinux(int count) {
  Figures f;
  const auto devices = StartDevices(count);
  if (devices.empty()) return f;
  std::vector<std::string> args{VANTOR2_CLI_PATH, "--quiet"};
  for (const auto &device : devices) args.insert(args.end(), {"--port", device->PortPath()});
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not write out what this process has buffered
  const Clock::time_point start = Clock::now();
  const pid_t tool = fork();
  if (tool == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(tool, &status, 0, &usage);
  f.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.toolCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// The Windows program under Wine on COM1..COMn; its processes' CPU sampled from /proc.
Figures RunWindows(int count, winetest::WineSession &session) {
  Figures f;
  const auto devices = StartDevices(count);
  if (devices.empty()) return f;
  std::vector<std::string> args{"--quiet"};
  for (int i = 0; i < count; ++i) {
    session.LinkCom(i + 1, devices[static_cast<size_t>(i)]->PortPath());
    args.insert(args.end(), {"--port", "COM" + std::to_string(i + 1)});
  }
  const pid_t server = WineServer();
  const long long serverBefore = server > 0 ? CpuTicks(server) : -1;
  std::map<pid_t, long long> lastSeen;  // the tool's processes: their CPU ticks when last sampled
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      for (pid_t pid : winetest::PrefixProcesses("vantor2-cli.exe")) {
        const long long ticks = CpuTicks(pid);
        if (ticks >= 0) lastSeen[pid] = std::max(lastSeen[pid], ticks);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const Clock::time_point start = Clock::now();
  const winetest::Outcome o = winetest::RunWine(winetest::Env("VANTOR2_WIN_CLI"), args);
  f.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  long long toolTicks = 0;
  for (const auto &[pid, ticks] : lastSeen) toolTicks += ticks;
  f.toolCpuSeconds = Seconds(toolTicks);
  if (serverBefore >= 0) f.serverCpuSeconds = Seconds(CpuTicks(server) - serverBefore);
  f.ok = o.exitCode == 0;
  if (!f.ok) std::fprintf(stderr, "vantor2-cli.exe: exit %d\n%s", o.exitCode, o.err.c_str());
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vantor2_bench_wine_many_ports BUILD-WIN [RUNS]\n");
    return 2;
  }
  const std::string buildWin = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  unsetenv("DISPLAY");
  if (!SetUpWineBench(buildWin)) return 1;
  winetest::WineSession session;
  if (!session.ok()) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }

  std::printf("Devices paced at %u baud, upgraded at once by one run (built-in image)\n", Baud);
  std::printf("%-28s %8s  %9s  %24s  %26s\n", "program", "devices", "wall [s]", "tool CPU per device [s]",
              "wineserver CPU per dev [s]");
  // By program and device count: the wall times and the tool's CPU per device of every run.
  std::map<std::string, std::map<int, std::vector<double>>> walls, cpu, serverCpu;
  const char *const names[] = {"Linux vantor2-cli", "vantor2-cli.exe under Wine"};
  for (int run = 0; run < runs; ++run) {
    for (bool onWine : {false, true}) {
      const char *name = names[onWine ? 1 : 0];
      for (int devices : {1, 8}) {
        const Figures f = onWine ? RunWindows(devices, session) : RunLinux(devices);
        if (!f.ok) return 1;
        walls[name][devices].push_back(f.wallSeconds);
        cpu[name][devices].push_back(f.toolCpuSeconds / devices);
        serverCpu[name][devices].push_back(f.serverCpuSeconds / devices);
        char server[32] = "-";
        if (onWine) std::snprintf(server, sizeof server, "%.3f", f.serverCpuSeconds / devices);
        std::printf("%-28s %8d  %9.2f  %24.3f  %26s\n", name, devices, f.wallSeconds, f.toolCpuSeconds / devices,
                    server);
        std::fflush(stdout);
      }
    }
  }
  // Medians of the runs; other work on the machine only adds time, so the best runs show
  // the programs' own pace.
  std::printf("\nmedians of %d runs:\n", runs);
  for (const char *name : names) {
    const std::vector<double> &one = walls[name][1], &eight = walls[name][8];
    const double bestOne = *std::min_element(one.begin(), one.end());
    const double bestEight = *std::min_element(eight.begin(), eight.end());
    std::printf("%-28s eight devices / one: median %.3f (target at most 1.04), best %.3f; tool CPU per "
                "device-upgrade %.3f s with one device, %.3f s with eight",
                name, Median(eight) / Median(one), bestEight / bestOne, Median(cpu[name][1]), Median(cpu[name][8]));
    if (name == names[1])
      std::printf("; wineserver CPU per device-upgrade %.3f s with one, %.3f s with eight", Median(serverCpu[name][1]),
                  Median(serverCpu[name][8]));
    std::printf("\n");
  }
  return 0;
}
