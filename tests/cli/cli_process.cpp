#include "cli_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace clitest {

namespace {

// In the child: the descriptors as the run asks, then the program.
[[noreturn]] void StartProgram(const CliRun &run, const int outPipe[2], const int errPipe[2],
                               std::vector<char *> &argv) {
  const auto isClosed = [&](int fd) { return std::find(run.closed.begin(), run.closed.end(), fd) != run.closed.end(); };
  if (!isClosed(STDOUT_FILENO)) dup2(outPipe[1], STDOUT_FILENO);
  if (!isClosed(STDERR_FILENO)) dup2(errPipe[1], STDERR_FILENO);
  for (int fd : run.closed) close(fd);
  if (run.user != static_cast<uid_t>(-1)) {
    if (setgroups(0, nullptr) != 0 || setgid(run.user) != 0 || setuid(run.user) != 0) _exit(126);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int CountLines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

CliOutcome RunCliProcess(const CliRun &run) {
  std::vector<std::string> all{VANTOR2_CLI_PATH};
  all.insert(all.end(), run.args.begin(), run.args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  CliOutcome outcome;
  int outPipe[2], errPipe[2];
  if (run.terminal) {
    if (openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) return outcome;
    termios raw{};
    tcgetattr(outPipe[1], &raw);
    cfmakeraw(&raw);  // no newline translation: what the program writes arrives as it is
    tcsetattr(outPipe[1], TCSANOW, &raw);
    fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return outcome;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) StartProgram(run, outPipe, errPipe, argv);
  close(outPipe[1]);
  close(errPipe[1]);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  const auto closeReader = [&](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
  };
  if (run.stdoutLinesRead == 0) closeReader(0);
  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[8192];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        closeReader(i);
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<size_t>(got));
      if (i == 0 && run.stdoutLinesRead > 0 && CountLines(outcome.out) >= run.stdoutLinesRead) closeReader(0);
    }
    if (run.whenOutput && !signalled) {
      const int sig = run.whenOutput(outcome.out, outcome.err);
      if (sig != 0) {
        kill(child, sig);
        signalled = true;
      }
    }
  }
  if (fds[0].fd >= 0 || fds[1].fd >= 0) kill(child, SIGKILL);
  for (pollfd &f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace clitest
