// Several ports at once: prints figures, asserts nothing but the devices' memory.
//
// For 1, 8, 32, 64 and 128 devices (or the counts given as arguments; the first is the
// ratio's base), all played by this one process (devsim::BenchDevices: one pseudo-terminal
// each, up to 32 lines an event loop and each loop a thread (--lines-per-loop=N sets it), each
// line paced at 19200 baud) and linked in a temporary ports
// folder, one vantor2-cli run upgrades them all at once (one --port each, the link's path:
// COM names stop at COM11). Each count runs three times; printed are the medians of: the
// run's wall time, its ratio to the first count's, the tool's CPU time (user + system, all
// its processes) per device-upgrade, and its system calls per device-upgrade (the read and
// write calls of /proc/<pid>/io, syscr + syscw, of the tool with the children it reaped,
// read while it is a zombie) and this process's CPU time (the devices' loop) per device, with
// the machine's load average before the runs. Every device's
// memory is compared with the built-in image after every run. Also printed: when the last
// device got its first wake-up byte after the tool started (the start-up of all the ports'
// processes), and the floor of the tool's CPU on a paced line: the CPU the port's own read
// (ReadPortByte) takes for a byte that comes alone, measured on a pseudo-terminal written one
// byte per byte time, times the bytes a device sends in one upgrade. A read returns the
// first byte that comes without waiting for more, so each such byte costs the tool one
// wake-up (a read that waits for it).
//
// Then where the time goes, per count: the start-up, the slowest device's upgrade and the
// tool's end after the last closing reply; per exchange, on the devices' clock, how late the
// devices wrote a reply's last byte and the turnaround from there to the next request (the
// tool's own, with the pseudo-terminal's hand-over both ways); how late the devices' loops
// woke, how busy they were; a spare pseudo-terminal's one-way time under the run's load (the
// kernel's and the machine's part, which no program here can change); and the several-port
// runner's own CPU and waits.
//
// The devices cost this process little CPU, but it still shares the machine with the tool:
// run it pinned (taskset -c 0,1) to see a 2-core machine's figures.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <pty.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/raw_pty.h"
#include "devsim/bench_devices.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/port.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string> &args) {
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not write out what this process has buffered
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// syscr + syscw of a process (its reaped children included), -1 when unreadable.
long long SystemCalls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  long long total = 0;
  int found = 0;
  for (std::string key; in >> key;) {
    long long value = 0;
    in >> value;
    if (key == "syscr:" || key == "syscw:") total += value, ++found;
  }
  return found == 2 ? total : -1;
}

// Image bytes the device does not hold: the upgrade's ranges, the application in program
// memory and the upper half of the data EEPROM (what the test suites' comparison checks).
int WrongBytes(const std::vector<uint8_t> &program, const std::vector<uint8_t> &eeprom) {
  int wrong = 0;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const uint8_t value = static_cast<uint8_t>(r.Value & 0xFF);
    if (r.Address >= 0x200 && r.Address <= 0x262F && program.at(r.Address) != value) ++wrong;
    if (r.Address >= 0xF00080 && r.Address <= 0xF000FF && eeprom.at(r.Address & 0xFF) != value) ++wrong;
  }
  return wrong;
}

// The share `q` (0..1) of a set of samples lies at or below this value.
double Quantile(std::vector<uint32_t> values, double q) {
  if (values.empty()) return 0;
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

double Mean(const std::vector<uint32_t> &values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (uint32_t v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The kernel's and the machine's part of a turnaround: a byte written to a spare
// pseudo-terminal's one end, echoed at once by a thread asleep in poll on its other end (which
// reads it, then drops what else is waiting as the tool does before a request: a read that
// finds nothing, and so waits for the kernel's hand-over of the line's input to finish), and
// read back by the writer asleep in poll, every few milliseconds while the run goes on: the
// two hand-overs and wake-ups an exchange's turnaround holds, without the tool's own work.
class PtyEchoProbe {
public:
  void Start() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave_, TCSANOW, &t);
    }
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    stop_ = false;
    echo_ = std::thread([this] { Echo(); });
    ping_ = std::thread([this] { Ping(); });
  }
  // The round trips in microseconds.
  std::vector<uint32_t> Stop() {
    stop_ = true;
    if (ping_.joinable()) ping_.join();
    if (master_ >= 0) {
      const uint8_t last = 0xFF;  // ends the echo
      [[maybe_unused]] ssize_t n = write(master_, &last, 1);
    }
    if (echo_.joinable()) echo_.join();
    for (int *fd : {&master_, &slave_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return std::move(trips_);
  }

private:
  void Ping() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(4700));
      const uint8_t b = 0x55;
      const Clock::time_point sent = Clock::now();
      if (write(master_, &b, 1) != 1) return;
      pollfd p{master_, POLLIN, 0};
      uint8_t back = 0;
      if (poll(&p, 1, 1000) != 1 || read(master_, &back, 1) != 1) continue;
      trips_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count()));
    }
  }
  void Echo() {
    for (;;) {
      pollfd p{slave_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      uint8_t b = 0, more[64];
      if (read(slave_, &b, 1) != 1) continue;
      if (b == 0xFF) return;
      while (read(slave_, more, sizeof more) > 0) {
      }
      if (write(slave_, &b, 1) != 1) return;
    }
  }
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<uint32_t> trips_;
  std::thread echo_, ping_;
};

// /proc/<pid>/stat's own CPU (without its children's) and /proc/<pid>/status's voluntary
// context switches (its waits that slept) of a process, -1 when unreadable.
void OwnCpuAndWaits(pid_t pid, double &cpuSeconds, long long &waits) {
  cpuSeconds = -1;
  waits = -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
      }
      cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "voluntary_ctxt_switches:") {
      status >> waits;
      break;
    }
  }
}

struct Figures {
  bool ok = false;        // the tool said success and every device holds the image
  int wrongDevices = 0;   // devices whose memory is not the image
  double wallSeconds = 0;
  double cpuSeconds = 0;  // the tool, its children included
  long long calls = -1;   // the tool's read and write calls, its children included
  double devicesCpuSeconds = 0;  // this process: all the devices' event loop
  double startSeconds = 0;       // from the tool's start to the last device's first wake-up byte
  double bytesPerDevice = 0;     // bytes the devices sent, per device
  // Where the wall time went: the slowest device's upgrade (from its first wake-up byte to its
  // closing reply), and from the last closing reply to the tool's end.
  double longestUpgradeSeconds = 0;
  double tailSeconds = 0;
  double requestsPerDevice = 0;  // well-formed requests the devices saw, repeats included
  // Per exchange, in microseconds (mean, median, 99th percentile): how late the devices wrote
  // a reply's last byte, and the turnaround from there to the next request's first byte.
  double replyLateMean = 0, replyLateMedian = 0, replyLate99 = 0;
  double turnMean = 0, turnMedian = 0, turn99 = 0;
  double writeLateMedian = 0, writeLate99 = 0;  // any write of the devices, after its first byte was due
  double timerLateMedian = 0, timerLate99 = 0;  // the devices' loop woken by its timer
  double echoMean = 0, echoMedian = 0, echo99 = 0;  // the probe's round trips
  double wakesPerSecond = 0;                    // of the devices' loops
  double loopBusy = 0;                          // their share of the time between their waits
  double parentCpuSeconds = -1;                 // the several-port runner's own process
  long long parentWaits = -1;                   // its waits that slept
};

double CpuSeconds(const rusage &u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Figures UpgradeAtOnce(int devices, const std::string &config, uint32_t linesPerLoop) {
  Figures figures;
  const std::string portsDir = config + "/vantor2/ports";
  std::filesystem::create_directories(portsDir);
  devsim::BenchDevicesOptions options;
  options.linesPerLoop = linesPerLoop;
  devsim::BenchDevices lines(devices, options);
  if (!lines.Start()) {
    std::fprintf(stderr, "the devices did not start: %s\n", lines.Error().c_str());
    return figures;
  }
  std::vector<std::string> cli{VANTOR2_CLI_PATH, "--quiet"};
  for (int i = 0; i < devices; ++i) {
    const std::string link = portsDir + "/COM" + std::to_string(i + 1);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(lines.PortPath(i), link);
    cli.insert(cli.end(), {"--port", link});
  }

  PtyEchoProbe probe;
  probe.Start();
  rusage self0{};
  getrusage(RUSAGE_SELF, &self0);
  const Clock::time_point start = Clock::now();
  const pid_t tool = Spawn(cli);
  // Its counters while it is a zombie, before wait4 reaps it.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOWAIT);
  const Clock::time_point end = Clock::now();
  figures.wallSeconds = std::chrono::duration<double>(end - start).count();
  figures.calls = SystemCalls(tool);
  OwnCpuAndWaits(tool, figures.parentCpuSeconds, figures.parentWaits);
  int status = 0;
  rusage usage{};
  wait4(tool, &status, 0, &usage);
  figures.cpuSeconds = CpuSeconds(usage);
  rusage self1{};
  getrusage(RUSAGE_SELF, &self1);
  figures.devicesCpuSeconds = CpuSeconds(self1) - CpuSeconds(self0);
  const std::vector<uint32_t> echoes = probe.Stop();
  uint64_t bytes = 0, requests = 0;
  Clock::time_point lastClosing = start;
  for (int i = 0; i < devices; ++i) {
    bytes += lines.BytesSent(i);
    requests += lines.RequestsSeen(i);
    const Clock::time_point first = lines.FirstByteAt(i), closing = lines.ClosingAnsweredAt(i);
    if (first != Clock::time_point{})
      figures.startSeconds = std::max(figures.startSeconds, std::chrono::duration<double>(first - start).count());
    if (first != Clock::time_point{} && closing != Clock::time_point{}) {
      figures.longestUpgradeSeconds =
          std::max(figures.longestUpgradeSeconds, std::chrono::duration<double>(closing - first).count());
      lastClosing = std::max(lastClosing, closing);
    }
  }
  figures.tailSeconds = std::chrono::duration<double>(end - lastClosing).count();
  figures.bytesPerDevice = static_cast<double>(bytes) / devices;
  figures.requestsPerDevice = static_cast<double>(requests) / devices;

  for (int i = 0; i < devices; ++i) {
    if (WrongBytes(lines.ProgramMemory(i), lines.Eeprom(i)) != 0 || !lines.ClosingAnswered(i)) ++figures.wrongDevices;
  }
  figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && figures.wrongDevices == 0;
  lines.Stop();
  const devsim::BenchDevices::Times times = lines.TakeTimes();
  figures.replyLateMean = Mean(times.replyEndLateUs);
  figures.replyLateMedian = Quantile(times.replyEndLateUs, 0.5);
  figures.replyLate99 = Quantile(times.replyEndLateUs, 0.99);
  figures.turnMean = Mean(times.turnaroundUs);
  figures.turnMedian = Quantile(times.turnaroundUs, 0.5);
  figures.turn99 = Quantile(times.turnaroundUs, 0.99);
  figures.writeLateMedian = Quantile(times.writeLateUs, 0.5);
  figures.writeLate99 = Quantile(times.writeLateUs, 0.99);
  figures.timerLateMedian = Quantile(times.timerLateUs, 0.5);
  figures.timerLate99 = Quantile(times.timerLateUs, 0.99);
  figures.echoMean = Mean(echoes);
  figures.echoMedian = Quantile(echoes, 0.5);
  figures.echo99 = Quantile(echoes, 0.99);
  figures.wakesPerSecond = static_cast<double>(times.wakes) / figures.wallSeconds;
  if (times.loops > 0) figures.loopBusy = static_cast<double>(times.busyNs) / 1e9 / figures.wallSeconds / times.loops;
  for (int i = 0; i < devices; ++i) std::filesystem::remove(portsDir + "/COM" + std::to_string(i + 1));
  return figures;
}

double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return CpuSeconds(u);
}

// The CPU, in seconds, that the port's read takes per byte when the bytes come one at a time,
// one byte time apart at 19200 baud (a paced line whose reader keeps up): ReadPortByte on a
// pseudo-terminal opened as the tool opens a port, a thread writing its other end. 0 when the
// pseudo-terminal cannot be had.
double ReadCostPerPacedByte() {
  constexpr int Bytes = 2000;
  constexpr long ByteTimeNs = 10L * 1'000'000'000 / 19200;
  RawPty pty;
  if (!pty.ok()) return 0;
  const int32_t port = OpenComPort(pty.slavePath.c_str(), 19200, 280);
  if (port < 0) return 0;
  const int master = pty.master;
  std::thread writer([master] {
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int i = 0; i < Bytes; ++i) {
      due.tv_nsec += ByteTimeNs;
      if (due.tv_nsec >= 1'000'000'000) due.tv_nsec -= 1'000'000'000, ++due.tv_sec;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      const uint8_t b = 0x55;
      if (write(master, &b, 1) != 1) return;
    }
  });
  const double before = ThreadCpuSeconds();
  int got = 0;
  uint8_t b = 0;
  while (got < Bytes && ReadPortByte(port, b) == PortRead::Byte) ++got;
  const double perByte = (ThreadCpuSeconds() - before) / Bytes;
  writer.join();
  CloseComPort(port);
  return perByte;
}

// The one-minute load average, -1 when unknown.
double LoadAverage() {
  double load[1];
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> counts;
  uint32_t linesPerLoop = devsim::BenchDevicesOptions{}.linesPerLoop;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--lines-per-loop=", 0) == 0) linesPerLoop = static_cast<uint32_t>(std::max(1, std::atoi(arg.c_str() + 17)));
    else counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty()) counts = {1, 8, 32, 64, 128};
  for (int count : counts)
    if (count < 1 || count > 256) {
      std::fprintf(stderr, "usage: vantor2_bench_many_ports [--lines-per-loop=N] [DEVICES...]  (1 to 256 each; the first is\n"
                   "the ratio's base)\n");
      return 2;
    }
  // Every device and the tool's end of it: two descriptors a device here, more in the tool.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ImageTable.RecordCount = 0;
  if (LoadImageFromMemo(EmbeddedImageMemo{}) != 0) {
    std::fprintf(stderr, "the built-in image did not load\n");
    return 1;
  }

  char pattern[] = "/tmp/vantor2-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string config = pattern;
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  constexpr int Runs = 3;
  std::printf("Devices paced at 19200 baud, all played by this process (up to %u lines an event loop, each loop a\n"
              "thread), upgraded at once by one vantor2-cli run (built-in image, --quiet); medians of %d runs\n",
              linesPerLoop, Runs);
  std::printf("%8s  %9s  %8s  %16s  %15s  %19s  %9s  %6s  %s\n", "devices", "wall [s]", "ratio", "tool CPU/dev [s]",
              "tool calls/dev", "devices' CPU/dev [s]", "start [s]", "load", "all ok (by memory)");
  double first = 0, bytesPerDevice = 0;
  bool allOk = true;
  std::vector<std::vector<Figures>> all;
  for (int devices : counts) {
    const double load = LoadAverage();
    std::vector<double> wall, cpu, calls, devicesCpu, startUp;
    int failed = 0, wrong = 0;
    all.emplace_back();
    for (int run = 0; run < Runs; ++run) {
      const Figures f = UpgradeAtOnce(devices, config, linesPerLoop);
      all.back().push_back(f);
      wall.push_back(f.wallSeconds);
      cpu.push_back(f.cpuSeconds / devices);
      devicesCpu.push_back(f.devicesCpuSeconds / devices);
      startUp.push_back(f.startSeconds);
      bytesPerDevice = std::max(bytesPerDevice, f.bytesPerDevice);
      calls.push_back(f.calls < 0 ? -1 : static_cast<double>(f.calls) / devices);
      if (!f.ok) ++failed;
      wrong += f.wrongDevices;
    }
    const double w = Median(wall);
    if (first == 0) first = w;
    allOk = allOk && failed == 0;
    std::printf("%8d  %9.2f  %8.3f  %16.3f  %15.0f  %19.3f  %9.3f  %6.2f  %s\n", devices, w, first > 0 ? w / first : 0,
                Median(cpu), Median(calls), Median(devicesCpu), Median(startUp), load,
                failed == 0 ? "yes" : ("NO: " + std::to_string(failed) + " runs, " + std::to_string(wrong) +
                                       " devices wrong").c_str());
    std::fflush(stdout);
  }
  // Where the time goes: each figure the median of the runs' own.
  const auto median = [](const std::vector<Figures> &runs, double Figures::*field) {
    std::vector<double> values;
    for (const Figures &f : runs) values.push_back(f.*field);
    return Median(values);
  };
  std::printf("\nWhere the time goes (medians of %d runs; per exchange in us, on the devices' clock: mean/median/99th)\n",
              Runs);
  std::printf("%8s  %9s  %12s  %8s  %8s  %11s  %17s  %17s  %12s  %17s  %10s  %10s  %9s  %11s  %11s  %13s\n", "devices", "start [s]",
              "slowest [s]", "tail [s]", "req/dev", "write late", "reply end late", "turnaround", "loop timer", "pty echo", "beyond echo",
              "loop wake/s", "loop busy", "runner CPU", "runner wait", "excess/exch");
  const double baseSlowest = all.empty() ? 0 : median(all.front(), &Figures::longestUpgradeSeconds);
  const double baseLate = all.empty() ? 0 : median(all.front(), &Figures::replyLateMean);
  const double baseTurn = all.empty() ? 0 : median(all.front(), &Figures::turnMean);
  for (size_t c = 0; c < all.size(); ++c) {
    const std::vector<Figures> &runs = all[c];
    const double requests = median(runs, &Figures::requestsPerDevice);
    const double slowest = median(runs, &Figures::longestUpgradeSeconds);
    std::vector<double> waits;
    for (const Figures &f : runs) waits.push_back(static_cast<double>(f.parentWaits));
    const double late = median(runs, &Figures::replyLateMean), turn = median(runs, &Figures::turnMean);
    char writeText[40], lateText[40], turnText[40], timerText[40], hopText[40], excessText[40];
    std::snprintf(writeText, sizeof writeText, "%.0f/%.0f", median(runs, &Figures::writeLateMedian),
                  median(runs, &Figures::writeLate99));
    std::snprintf(lateText, sizeof lateText, "%.0f/%.0f/%.0f", late, median(runs, &Figures::replyLateMedian),
                  median(runs, &Figures::replyLate99));
    std::snprintf(turnText, sizeof turnText, "%.0f/%.0f/%.0f", turn, median(runs, &Figures::turnMedian),
                  median(runs, &Figures::turn99));
    std::snprintf(timerText, sizeof timerText, "%.0f/%.0f", median(runs, &Figures::timerLateMedian),
                  median(runs, &Figures::timerLate99));
    std::snprintf(hopText, sizeof hopText, "%.0f/%.0f/%.0f", median(runs, &Figures::echoMean),
                  median(runs, &Figures::echoMedian), median(runs, &Figures::echo99));
    // The slowest device's upgrade over the first count's, per exchange, beside the part of it
    // that the devices' lateness and the turnaround explain.
    std::snprintf(excessText, sizeof excessText, "%.0f (%.0f)",
                  requests > 0 ? (slowest - baseSlowest) / requests * 1e6 : 0, late + turn - baseLate - baseTurn);
    std::printf("%8d  %9.3f  %12.2f  %8.3f  %8.0f  %11s  %17s  %17s  %12s  %17s  %10.0f  %10.0f  %8.0f%%  %9.3f s  %11.0f  %13s\n",
                counts[c], median(runs, &Figures::startSeconds), slowest, median(runs, &Figures::tailSeconds), requests,
                writeText, lateText, turnText, timerText, hopText, turn - median(runs, &Figures::echoMean),
                median(runs, &Figures::wakesPerSecond),
                100 * median(runs, &Figures::loopBusy),
                median(runs, &Figures::parentCpuSeconds), Median(waits), excessText);
  }
  std::printf("start: from the tool's start to the last device's first wake-up byte; slowest: the slowest\n"
              "device's upgrade (first wake-up byte to its closing reply); tail: the last closing reply to the\n"
              "tool's end; req/dev: the requests a device saw, repeats included; write late: how late the devices\n"
              "wrote the first due byte of a write (median/99th); reply end late: how late they wrote a reply's last byte; turnaround: from there to the next request's first byte read\n"
              "(the tool, and the pseudo-terminal's hand-over both ways); loop timer: how late the devices' loops\n"
              "woke after the time they asked for; loop busy: their share of time between their waits; pty echo: a byte's round trip across a spare pseudo-terminal\n"
              "between two threads asleep in poll, echoed at once, every 4.7 ms during the run: the turnaround's\n"
              "hand-overs and wake-ups without the tool's work (the kernel's and the machine's part); beyond\n"
              "echo: the turnaround's mean less the echo's (the tool's work between a reply and its next request,\n"
              "the devices' loops coming late to a request, the wake-ups of many processes at once); runner: the several-port\n"
              "runner's own process (CPU, waits that slept); excess/exch: the slowest upgrade's time over the first\n"
              "count's per exchange, and in brackets what the reply end lateness and the turnaround add over it\n");
  std::vector<double> costs;
  for (int run = 0; run < Runs; ++run) costs.push_back(ReadCostPerPacedByte());
  const double cost = Median(costs);
  std::printf("floor: the port's read of a byte that comes alone (one wake-up: a read that waits) takes %.1f us of CPU\n"
              "(pseudo-terminal written a byte per byte time, median of %d runs); the %.0f bytes a device sends\n"
              "in one upgrade make %.3f s of the tool's CPU per device-upgrade\n",
              cost * 1e6, Runs, bytesPerDevice, cost * bytesPerDevice);
  std::filesystem::remove_all(config);
  return allOk ? 0 : 1;
}
