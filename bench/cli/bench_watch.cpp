// --watch: prints figures, asserts nothing.
//
// A vantor2-cli --watch runs with a temporary ports folder; a virtual device (in this
// process, unpaced) appears as COM1 by its link, is upgraded, leaves and comes back, eight
// times. Printed: the time from the link's creation to the device's first wake-up line,
// each time and the median and the largest (the target is under 0.5 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/virtual_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Rounds = 8;

// The first wake-up line the device hears after Arm().
class WakeUpClock {
public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_ = false;
  }
  void Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heard_) return;
    heard_ = true;
    when_ = Clock::now();
    changed_.notify_all();
  }
  bool Wait(Clock::time_point &when) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_; })) return false;
    when = when_;
    return true;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool heard_ = true;  // nothing counts before the first Arm()
  Clock::time_point when_{};
};

// Reads the watch's JSON lines until `count` result records have come (10 s at most each).
bool WaitForResults(int fd, std::string &seen, int count) {
  const auto results = [&] {
    int n = 0;
    for (size_t at = seen.find("\"event\":\"result\""); at != std::string::npos;
         at = seen.find("\"event\":\"result\"", at + 1))
      ++n;
    return n;
  };
  while (results() < count) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1) return false;
    char chunk[8192];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    seen.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vantor2-bench-watch-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  const std::string ports = root + "/vantor2/ports";
  std::filesystem::create_directories(ports);
  std::filesystem::create_directories(root + "/machine/dev");
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  setenv("VANTOR2_DEVICE_ROOT", (root + "/machine").c_str(), 1);

  WakeUpClock clock;
  devsim::Options options;
  options.onEvent = [&](const devsim::Event &event) {
    if (event.kind == devsim::Event::WakeUpLine) clock.Heard();
  };
  devsim::VirtualDevice device(options);
  if (!device.Start()) {
    std::fprintf(stderr, "bench_watch: %s\n", device.Error().c_str());
    return 1;
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  std::fflush(stdout);
  const pid_t watch = fork();
  if (watch == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execl(VANTOR2_CLI_PATH, VANTOR2_CLI_PATH, "--watch", "--json", "--quiet", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  usleep(300000);  // the watch sets itself up

  std::vector<double> figures;
  std::string seen;
  const std::string link = ports + "/COM1";
  for (int round = 1; round <= Rounds; ++round) {
    clock.Arm();
    const Clock::time_point linked = Clock::now();
    std::filesystem::create_symlink(device.PortPath(), link);
    Clock::time_point heard;
    if (!clock.Wait(heard) || !WaitForResults(out[0], seen, round)) {
      std::fprintf(stderr, "bench_watch: round %d: no upgrade\n", round);
      break;
    }
    figures.push_back(std::chrono::duration<double>(heard - linked).count());
    std::filesystem::remove(link);  // the device leaves, to come back in the next round
  }
  kill(watch, SIGINT);
  waitpid(watch, nullptr, 0);
  close(out[0]);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (figures.empty()) return 1;

  std::printf("--watch: a device's link appearing to its first wake-up line (target under 0.5 s)\n");
  for (size_t i = 0; i < figures.size(); ++i) std::printf("  round %zu  %6.1f ms\n", i + 1, figures[i] * 1000);
  std::vector<double> sorted = figures;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  median %6.1f ms, largest %6.1f ms over %zu rounds\n", sorted[sorted.size() / 2] * 1000,
              sorted.back() * 1000, sorted.size());
  return 0;
}
