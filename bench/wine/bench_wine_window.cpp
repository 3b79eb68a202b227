// Wine window benchmark: prints figures, asserts nothing.
//
//   vantor2_bench_wine_window BUILD-WIN [RUNS]
//
// In an X server of its own (Xvfb), with BUILD-WIN/wine-prefix (made when missing):
//  1. The paced programming half driven through the Windows window: vantor2.exe under Wine,
//     COM5 picked in its port box and "Upgrade software" clicked with X input (xdotool),
//     against a fresh virtual device paced at 19200 baud; from the device's transcript, the
//     half (first byte of the version request to the last byte of the closing reply) as a
//     ratio to the time its bytes need on the line. Beside it the same half run by
//     vantor2-cli.exe under Wine. RUNS rounds (default 3), medians.
//  2. Start-up: vantor2.exe under Wine until its window is shown and drawn (read by
//     vantor2_win_probe.exe, already running), beside vantor2-cli.exe --version under Wine;
//     the Wine server kept running, 5 runs each, medians.
//  3. The program's size: vantor2.exe as built and stripped, beside vantor2-cli.exe.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/wine/wine_bench_setup.h"
#include "bench/upgrade/line_time.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t Baud = 19200;
std::string g_probe, g_window;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The programming half on the device's clock against its bytes' line time; 0 when the
// transcript holds no whole half.
double HalfRatio(const std::vector<devsim::Event> &transcript) {
  double first = -1, last = -1;
  for (const devsim::Event &e : transcript) {
    if (e.kind == devsim::Event::Request && first < 0) first = e.firstByteSeconds;
    if (e.kind == devsim::Event::Reply && first >= 0) last = e.lastByteSeconds;
  }
  if (first < 0 || last < first) return 0;
  const bench::LineBytes line = bench::CountLineBytes(transcript, first - 1e-9);
  return (last - first) / line.Seconds(Baud);
}

// An X server of our own on a free display; sets DISPLAY.
pid_t StartXvfb() {
  for (int display = 80; display < 120; ++display) {
    const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    if (std::filesystem::exists(lock)) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string name = ":" + std::to_string(display);
      execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    return pid;
  }
  return -1;
}

void Xdotool(const std::vector<std::string> &args) { winetest::RunProgram("/usr/bin/xdotool", args); }

// The window's facts as the probe reads them.
std::string Facts() { return winetest::RunWine(g_probe, {"facts"}).out; }

bool ControlShown(const std::string &facts, int id) {
  const size_t at = facts.find("\"id\": " + std::to_string(id) + ",");
  if (at == std::string::npos) return false;
  const size_t visible = facts.find("\"visible\": ", at);
  return visible != std::string::npos && facts.compare(visible + 11, 4, "true") == 0;
}

// The client area's top-left corner on the screen.
bool ClientOrigin(int &x, int &y) {
  const std::string facts = Facts();
  const size_t at = facts.find("\"client\": [");
  return at != std::string::npos && std::sscanf(facts.c_str() + at, "\"client\": [%d, %d", &x, &y) == 2;
}

double Failed(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  return 0;
}

void Click(int x, int y) { Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

// Opens the port box's list and clicks entry `row`.
void PickPort(int x, int y, int row) {
  Click(x + 105, y + 28);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Click(x + 46, y + 48 + 16 * row + 1);
}

bool WaitUntil(int ms, const auto &condition) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One paced programming half through the window (already open at x, y), or through the
// console program; the ratio, 0 on failure.
double PacedHalf(winetest::WineSession &session, bool window, int x, int y) {
  devsim::Options options;
  options.baud = Baud;
  devsim::VirtualDevice device(options);
  if (!device.Start()) return 0;
  session.LinkCom(5, device.PortPath());
  if (window) {
    PickPort(x, y, 8);  // COM9 leads nowhere: the port chosen before is given up
    if (!WaitUntil(10000, [] { return !ControlShown(Facts(), 107); })) return Failed("COM9 was not chosen");
    PickPort(x, y, 4);
    if (!WaitUntil(10000, [] { return ControlShown(Facts(), 107); })) return Failed("COM5 did not open");
    Click(x + 184, y + 28);
  } else if (winetest::RunWine(winetest::Env("VANTOR2_WIN_CLI"), {"--port", "COM5"}).exitCode != 0) {
    return Failed("vantor2-cli.exe failed");
  }
  if (!device.WaitForClosingRequest(120000)) return Failed("no closing request");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (window) {
    PickPort(x, y, 8);  // the window gives COM5 up for the console program's round
    if (!WaitUntil(10000, [] { return !ControlShown(Facts(), 107); })) return Failed("COM5 was not given up");
  }
  return HalfRatio(device.Transcript());
}

double FileSize(const std::string &path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<double>(size) / 1024;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vantor2_bench_wine_window BUILD-WIN [RUNS]\n");
    return 2;
  }
  const std::string buildWin = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string prefix = buildWin + "/wine-prefix";
  g_window = buildWin + "/window/win32/vantor2.exe";
  g_probe = buildWin + "/tests/wine/vantor2_win_probe.exe";
  for (const std::string &file : {g_window, g_probe}) {
    if (!std::filesystem::exists(file)) {
      std::fprintf(stderr, "%s is missing (build the Windows build first)\n", file.c_str());
      return 1;
    }
  }
  if (!SetUpWineBench(buildWin)) return 1;
  const pid_t xvfb = StartXvfb();
  if (xvfb < 0) return 1;
  int status = 1;
  {
    winetest::WineSession session;
    if (!session.ok()) {
      std::fprintf(stderr, "%s\n", session.error().c_str());
    } else {
      session.LinkCom(9, prefix + "/no-such-device");
      // 1. The paced programming half.
      winetest::WineProcess window(g_window, {});
      int x = 0, y = 0;
      std::vector<double> throughWindow, throughConsole;
      if (winetest::RunWine(g_probe, {"paint", "60000"}).exitCode != 0 || !ClientOrigin(x, y)) {
        std::fprintf(stderr, "the window did not appear\n");
      } else {
        for (int round = 0; round < runs; ++round) {
          const double w = PacedHalf(session, true, x, y);
          const double c = PacedHalf(session, false, x, y);
          if (w == 0 || c == 0) break;
          throughWindow.push_back(w);
          throughConsole.push_back(c);
          std::printf("round %d: programming half / line-time limit  window %.4f  console %.4f\n", round + 1, w, c);
          std::fflush(stdout);
        }
      }
      window.Wait(0);
      if (throughWindow.size() != static_cast<size_t>(runs)) {
        std::fprintf(stderr, "a paced upgrade through the window did not succeed\n");
      } else {
        std::printf("\npaced at %u baud under Wine, median of %d rounds:\n", Baud, runs);
        std::printf("  vantor2.exe (the window)    ratio %.4f  (%+.2f %% over the line-time limit; target within 2 %%)\n",
                    Median(throughWindow), (Median(throughWindow) - 1) * 100);
        std::printf("  vantor2-cli.exe             ratio %.4f\n", Median(throughConsole));

        // 2. Start-up to the first paint, beside the console program's --version.
        std::vector<double> painted, version;
        for (int i = 0; i < 5; ++i) {
          winetest::WineProcess probe(g_probe, {"paint", "60000"});
          std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the probe is up and polling
          const auto start = Clock::now();
          winetest::WineProcess app(g_window, {});
          if (probe.WaitForOut("painted", 60000)) painted.push_back(Since(start));
          app.Wait(0);
          probe.Wait(5000);
          const auto before = Clock::now();
          winetest::RunWine(winetest::Env("VANTOR2_WIN_CLI"), {"--version"});
          version.push_back(Since(before));
        }
        std::printf("\nstart-up under Wine (server running), median of 5:\n");
        std::printf("  vantor2.exe to its window shown and drawn  %.3f s\n", Median(painted));
        std::printf("  vantor2-cli.exe --version                  %.3f s\n", Median(version));

        // 3. Size.
        const std::string stripped = std::filesystem::temp_directory_path() / "vantor2-bench-stripped.exe";
        winetest::RunProgram("/usr/bin/x86_64-w64-mingw32-strip", {"-o", stripped, g_window});
        std::printf("\nsize: vantor2.exe %.0f KiB as built, %.0f KiB stripped (as in the ZIP); vantor2-cli.exe %.0f KiB\n",
                    FileSize(g_window), FileSize(stripped), FileSize(winetest::Env("VANTOR2_WIN_CLI")));
        std::filesystem::remove(stripped);
        status = 0;
      }
    }
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}
