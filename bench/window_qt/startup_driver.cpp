// Start-up benchmark: time from process start to the first paint of the window, for the
// program's window and for an empty Qt window, run alternately in the same session.
// Prints both medians and their ratio (goal: the window within 1.2 of the empty one), and
// for reference an empty window holding one label (the cost of loading fonts at all).
//
// Usage: vantor2_bench_startup [--runs N]   (platform: $QT_QPA_PLATFORM, else offscreen)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/median.h"

extern char **environ;

namespace {

// Runs the probe once; its first line of output is the time to the first paint in ms.
double RunOnce(const char *program, const char *argument = nullptr) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long t0 = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  setenv("VANTOR2_BENCH_T0_NS", std::to_string(t0).c_str(), 1);
  char *argv[] = {const_cast<char *>(program), const_cast<char *>(argument), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", program, std::strerror(spawned));
    return -1;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::atof(text.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char *window = VANTOR2_BENCH_WINDOW_PROBE;
  const char *empty = VANTOR2_BENCH_EMPTY_PROBE;

  // One unmeasured run of each fills the page cache.
  if (RunOnce(window) < 0 || RunOnce(empty) < 0) {
    std::fprintf(stderr, "a probe failed\n");
    return 1;
  }
  std::vector<double> windowMs, emptyMs, textMs;
  for (int i = 0; i < runs; ++i) {
    const double w = RunOnce(window), e = RunOnce(empty), t = RunOnce(empty, "--with-text");
    if (w < 0 || e < 0 || t < 0) {
      std::fprintf(stderr, "a probe failed\n");
      return 1;
    }
    windowMs.push_back(w);
    emptyMs.push_back(e);
    textMs.push_back(t);
  }
  const double w = Median(windowMs), e = Median(emptyMs);
  std::printf("start-up to first paint, platform %s, %d runs each, alternating\n",
              std::getenv("QT_QPA_PLATFORM"), runs);
  std::printf("  vantor2 window : median %8.2f ms (min %.2f, max %.2f)\n", w,
              *std::min_element(windowMs.begin(), windowMs.end()),
              *std::max_element(windowMs.begin(), windowMs.end()));
  std::printf("  empty Qt window: median %8.2f ms (min %.2f, max %.2f)\n", e,
              *std::min_element(emptyMs.begin(), emptyMs.end()),
              *std::max_element(emptyMs.begin(), emptyMs.end()));
  std::printf("  ratio          : %.3f (goal: at most 1.2)\n", w / e);
  const double t = Median(textMs);
  std::printf("  for reference, an empty window with one label: median %.2f ms; window / that: %.3f\n", t,
              w / t);
  return 0;
}
