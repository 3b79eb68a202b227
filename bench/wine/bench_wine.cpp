// Wine benchmark: prints figures, asserts nothing.
//
//   vantor2_bench_wine BUILD-WIN [RUNS]
//
// Runs a whole upgrade with the Linux vantor2-cli and with BUILD-WIN/cli/vantor2-cli.exe
// under Wine, each against a fresh virtual device paced at 19200 baud, RUNS times each
// (default 3), alternating. For each run, from the device's transcript: the programming
// half (first byte of the version request to the last byte of the closing reply), the
// time its bytes need on the line at that rate (bytes x 10 / 19200 s), and their ratio;
// then the median ratio of each program and the Windows median over the Linux one.
// Uses BUILD-WIN/wine-prefix (made by the Windows build's WinePrefix test), and makes it
// when it is missing.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/wine/wine_bench_setup.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t Baud = 19200;

// Bytes of one frame on the line: start pair, escaped payload and checksum, end byte.
size_t FrameSize(const std::vector<uint8_t> &payload) {
  auto size = [](uint8_t b) -> size_t { return (b == 0x04 || b == 0x05 || b == 0x0F) ? 2 : 1; };
  uint8_t sum = 0;
  size_t bytes = 2 + 1;
  for (uint8_t b : payload) {
    bytes += size(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  return bytes + size(static_cast<uint8_t>(-sum));
}

struct Figures {
  bool ok = false;
  double wholeSeconds = 0;  // the program's run, start to exit
  double halfSeconds = 0;   // the programming half on the device's clock
  double lineSeconds = 0;   // the half's bytes at 19200 baud
  int exchanges = 0;
};

Figures Measure(const std::vector<devsim::Event> &transcript) {
  Figures f;
  double first = -1, last = -1;
  size_t bytes = 0;
  for (const devsim::Event &e : transcript) {
    if (e.kind == devsim::Event::Request) {
      if (first < 0) first = e.firstByteSeconds;
      bytes += FrameSize(e.bytes);
      ++f.exchanges;
    } else if (e.kind == devsim::Event::Reply && first >= 0) {
      bytes += FrameSize(e.bytes);
      last = e.lastByteSeconds;
    }
  }
  f.halfSeconds = last - first;
  f.lineSeconds = static_cast<double>(bytes) * 10.0 / Baud;
  return f;
}

// One upgrade against a fresh paced device; `windows` runs the .exe under Wine on COM5.
Figures Run(bool windows, winetest::WineSession *session) {
  devsim::Options options;
  options.baud = Baud;
  devsim::VirtualDevice device(options);
  if (!device.Start()) {
    std::fprintf(stderr, "device: %s\n", device.Error().c_str());
    return {};
  }
  const Clock::time_point start = Clock::now();
  winetest::Outcome o;
  if (windows) {
    session->LinkCom(5, device.PortPath());
    o = winetest::RunWine(winetest::Env("VANTOR2_WIN_CLI"), {"--port", "COM5"});
  } else {
    o = winetest::RunProgram(VANTOR2_CLI_PATH, {"--port", device.PortPath()});
  }
  const double whole = std::chrono::duration<double>(Clock::now() - start).count();
  device.WaitForClosingRequest(3000);
  if (o.exitCode != 0) {
    std::fprintf(stderr, "%s run: exit %d\n%s", windows ? "Windows" : "Linux", o.exitCode, o.err.c_str());
    return {};
  }
  Figures f = Measure(device.Transcript());
  f.ok = true;
  f.wholeSeconds = whole;
  return f;
}

// Prints each run and returns the median ratio.
double Print(const char *name, const std::vector<Figures> &runs) {
  std::vector<double> ratios;
  for (const Figures &f : runs) {
    const double ratio = f.halfSeconds / f.lineSeconds;
    std::printf("  %-26s whole run %6.3f s  programming half %7.3f s  limit %7.3f s  ratio %.4f\n", name,
                f.wholeSeconds, f.halfSeconds, f.lineSeconds, ratio);
    ratios.push_back(ratio);
  }
  const double median = Median(ratios);
  std::printf("  %-26s median ratio %.4f, best %.4f\n", name, median, *std::min_element(ratios.begin(), ratios.end()));
  return median;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vantor2_bench_wine BUILD-WIN [RUNS]\n");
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

  std::vector<Figures> linux, windows;
  for (int i = 0; i < runs; ++i) {
    for (bool onWine : {false, true}) {
      const Figures f = Run(onWine, &session);
      if (!f.ok) return 1;
      (onWine ? windows : linux).push_back(f);
    }
  }
  std::printf("paced at %u baud, %d exchanges per upgrade; the programming half on the device's clock\n", Baud,
              linux.front().exchanges);
  const double l = Print("Linux vantor2-cli", linux);
  const double w = Print("vantor2-cli.exe under Wine", windows);
  std::printf("Windows / Linux (median ratios): %.4f  (%+.2f %%; target within 5 %%)\n", w / l, (w / l - 1) * 100);
  return 0;
}
