// Starting this program again for one port, on POSIX systems: fork, a pipe, exec of the
// program's own file.
#include "cli/ports/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

namespace {

// The program's own file: what the children run.
std::string OwnProgram() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeChild(int pipeWrite, int inputRead, bool keepStderr, pid_t parent, const std::string &program,
                              char *const argv[]) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a parent that dies takes its children with it
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
  dup2(pipeWrite, STDOUT_FILENO);
  if (inputRead >= 0) dup2(inputRead, STDIN_FILENO);
  if (!keepStderr) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
  }
  // The parent's interrupt disposition is not the child's. The signals are still blocked
  // (StartChild): one that comes now stays pending for the new program's handler.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
#ifdef __linux__
  // The file this process runs, even when its path now names another (a package upgrade
  // replaced the program): every port runs the same program, built-in image included.
  execv("/proc/self/exe", argv);
#endif
  execv(program.c_str(), argv);
  _exit(127);
}

// Writes all of `bytes` to the descriptor; false when the reader went away.
bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

bool CanStartChildren(std::string &) { return true; }

int StartChild(const std::vector<std::string> &args, bool keepStderr, const std::string *input, ChildProcess &child,
               std::string &problem) {
  const std::string program = OwnProgram();
  if (program.empty()) {
    problem = "cannot find the program's own file";
    return -1;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ends[2];
  int inputEnds[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0 || (input != nullptr && pipe2(inputEnds, O_CLOEXEC) != 0)) {
    problem = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  const auto closeAll = [&] {
    for (int fd : {ends[0], ends[1], inputEnds[0], inputEnds[1]})
      if (fd >= 0) close(fd);
  };
  const pid_t parent = getpid();
  // The interrupts stay blocked in the child through exec: its new program unblocks them
  // once its own handler is installed, so that one sent meanwhile (to the child, or to the
  // whole group) is handled then rather than lost to the parent's handler it inherited.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  sigprocmask(SIG_BLOCK, &interrupts, &before);
  const pid_t pid = fork();
  if (pid < 0) {
    problem = std::string("cannot start a process: ") + std::strerror(errno);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    closeAll();
    return -1;
  }
  if (pid == 0) BecomeChild(ends[1], inputEnds[0], keepStderr, parent, program, argv.data());
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(ends[1]);
  child.id = pid;
  child.output = ends[0];
  if (input != nullptr) {
    close(inputEnds[0]);
    // A child that went away before reading all of it sees a short input and refuses it
    // (the CRC-32 it is given does not match); its exit code tells the rest.
    WriteAll(inputEnds[1], *input);
    close(inputEnds[1]);
  }
  return 0;
}

int ReadChildren(std::vector<ChildProcess> &children, std::vector<std::string> &received, int timeoutMs,
                 int64_t wake) {
  std::vector<pollfd> fds;
  std::vector<size_t> owners;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].output < 0) continue;
    fds.push_back({static_cast<int>(children[i].output), POLLIN, 0});
    owners.push_back(i);
  }
  if (fds.empty() && wake < 0) return 0;
  if (wake >= 0) fds.push_back({static_cast<int>(wake), POLLIN, 0});  // last: owned by no child
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0) return errno == EINTR ? -1 : 0;
  for (size_t k = 0; k < owners.size(); ++k) {
    if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ChildProcess &child = children[owners[k]];
    char chunk[8192];
    const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
    if (got > 0) {
      received[owners[k]].append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) return -1;
    close(fds[k].fd);
    child.output = -1;
  }
  return 0;
}

void StopChild(const ChildProcess &child) {
  if (child.id > 0) kill(static_cast<pid_t>(child.id), SIGTERM);
}

int WaitChild(ChildProcess &child) {
  if (child.output >= 0) {
    close(static_cast<int>(child.output));
    child.output = -1;
  }
  if (child.id <= 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(static_cast<pid_t>(child.id), &status, 0);
  } while (done < 0 && errno == EINTR);
  child.id = -1;
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
