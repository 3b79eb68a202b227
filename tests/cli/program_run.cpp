#include "program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace clitest {

ProgramRun RunProgram(const std::vector<std::string> &args, const RunControl &control) {
  std::vector<std::string> all{VANTOR2_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramRun run;
  int outPipe[2], errPipe[2];
  if (control.terminal) {
    if (openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) return run;
    termios raw{};
    tcgetattr(outPipe[1], &raw);
    cfmakeraw(&raw);
    tcsetattr(outPipe[1], TCSANOW, &raw);
    fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return run;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[8192];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(chunk, static_cast<size_t>(got));
    }
    if (control.whenOutput && !signalled) {
      const int sig = control.whenOutput(run.out, run.err);
      if (sig != 0) {
        kill(child, sig);
        signalled = true;
      }
    }
  }
  if (open > 0) kill(child, SIGKILL);
  for (pollfd &f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::vector<FlatJson> JsonLines(const std::string &text) {
  std::vector<FlatJson> objects;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    FlatJson object;
    if (ParseFlatJson(line, object) != 0) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    objects.push_back(object);
  }
  return objects;
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace clitest

namespace clitest {

std::string HexRecord(uint16_t offset, const std::vector<uint8_t> &data) {
  char line[600];
  int n = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(data.size()), offset);
  unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF);
  for (uint8_t b : data) {
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", b);
    sum += b;
  }
  std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line;
}

}  // namespace clitest
