/*
 * Launches a program in a forked child with chosen descriptors, user and signals, and gathers what
 * it prints and how it ends. RunCliProcess settles the executable and its arguments, opens the
 * pipes or pseudo-terminals and forks; the child goes through StartProgram into execv, while the
 * parent feeds input, then polls both outputs until they close or time runs out, and finally reaps
 * the child. Descriptors, the filled error pipe and the argument array must all be ready before
 * the fork, because the child only rearranges what it inherits.
 */
#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace clitest {

namespace {

// In the child: the descriptors as the run asks, then the program.
[[noreturn]] void StartProgram(const CliRun &run, const int outPipe[2], const int errPipe[2], int input,
                               std::vector<char *> &argv) {
  const auto isClosed = [&](int fd) { return std::find(run.closed.begin(), run.closed.end(), fd) != run.closed.end(); };
  if (run.signalGroup) setpgid(0, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so the standard ones survive execv while
  // the original pipe ends vanish.
  if (input >= 0) dup2(input, STDIN_FILENO);
  if (!isClosed(STDOUT_FILENO)) dup2(outPipe[1], STDOUT_FILENO);
  if (!isClosed(STDERR_FILENO)) dup2(errPipe[1], STDERR_FILENO);
  // Comes after the dup2 calls, so that a listed descriptor 0 ends up closed even when input was
  // just placed there.
  for (int fd : run.closed) close(fd);
  if (run.user != static_cast<uid_t>(-1)) {
    // Groups go first: once setuid has given up root, the process may no longer change them. _exit
    // skips the exit handlers and stdio buffers inherited from the test process.
    if (setgroups(0, nullptr) != 0 || setgid(run.user) != 0 || setuid(run.user) != 0) _exit(126);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

// Shrinks the pipe to one page and fills it, so that the next write to it waits until the
// reader takes something. Returns the bytes put in.
size_t FillPipe(int writeEnd) {
  fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  const int flags = fcntl(writeEnd, F_GETFL);
  // Without O_NONBLOCK the filling loop would hang on the full pipe instead of ending with a
  // failed write. The flag belongs to the open file that the child will share, hence the restore
  // below.
  fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '#');
  size_t filled = 0;
  for (ssize_t put; (put = write(writeEnd, block.data(), block.size())) > 0;) filled += static_cast<size_t>(put);
  fcntl(writeEnd, F_SETFL, flags);  // the program's writes wait, as on any full pipe
  return filled;
}

std::string ProgramPath() {
  const char *chosen = std::getenv("VANTOR2_TEST_CLI");
  return chosen && *chosen ? chosen : VANTOR2_CLI_PATH;
}

// Whether every folder above `path` lets other users pass.
bool OthersCanReach(const std::filesystem::path &path) {
  // Checks `path` itself as well as its parents, stopping at the root: for /tmp/a it tests /tmp/a,
  // then /tmp.
  for (std::filesystem::path p = path; p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// A copy of the program in a private temporary folder that another user can reach and run;
// removed when it goes. Path() is empty, and Problem() says why, when none could be made.
class ProgramForOtherUser {
public:
  explicit ProgramForOtherUser(const std::string &program) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Tried in order; a failed temp_directory_path yields an empty path, which is skipped.
    for (const fs::path &base : {fs::temp_directory_path(error), fs::path("/tmp")}) {
      if (base.empty() || !OthersCanReach(base)) continue;
      std::string pattern = (base / "vantor2-user-XXXXXX").string();
      // mkdtemp replaces the X's in place, so `pattern` then holds the real folder name. The
      // folder starts with mode 0700, which is why it is opened to 0755 below.
      if (!mkdtemp(pattern.data())) continue;
      folder_ = pattern;
      const fs::path copy = folder_ / "vantor2-cli";
      if (chmod(folder_.c_str(), 0755) == 0 && fs::copy_file(program, copy, error) &&
          chmod(copy.c_str(), 0755) == 0) {
        path_ = copy.string();
        return;
      }
      // A failed copy does not move on to the next base. `folder_` is already set, so the
      // destructor removes whatever was created.
      problem_ = "cannot copy " + program + " to " + copy.string() + ": " + error.message();
      return;
    }
    problem_ = "no temporary folder that another user can reach";
  }
  ~ProgramForOtherUser() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ProgramForOtherUser(const ProgramForOtherUser &) = delete;
  ProgramForOtherUser &operator=(const ProgramForOtherUser &) = delete;

  const std::string &Path() const { return path_; }
  const std::string &Problem() const { return problem_; }

private:
  std::filesystem::path folder_;
  std::string path_, problem_;
};

}  // namespace

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Counts newlines, so an unfinished last line is left out: "a\nb" gives 1.
int CountLines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

namespace {

// Whether the process blocks or catches the signal (its SigBlk or SigCgt in /proc): it has
// reached its own code, past the start-up where only the default action exists.
bool HandlesOrBlocks(pid_t pid, int signal) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return true;  // gone, or no /proc: nothing to wait for
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long mask = 0;
    // Signal n is bit n-1 of the hexadecimal mask: SIGTERM, 15, tests 0x4000.
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1 || std::sscanf(line, "SigCgt: %llx", &mask) == 1)
      if (mask & (1ull << (signal - 1))) found = true;
  }
  std::fclose(f);
  return found;
}

}  // namespace

CliOutcome RunCliProcess(const CliRun &run) {
  CliOutcome outcome;
  // Declared at function level so that the copied program stays on disk until the child has been
  // reaped.
  std::unique_ptr<ProgramForOtherUser> copy;
  std::string program = ProgramPath();
  if (run.user != static_cast<uid_t>(-1)) {
    copy = std::make_unique<ProgramForOtherUser>(program);
    if (copy->Path().empty()) {
      outcome.notRun = copy->Problem();
      return outcome;
    }
    program = copy->Path();
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), run.args.begin(), run.args.end());
  std::vector<char *> argv;
  // The pointers refer into the strings of `all`, which must therefore be complete by now and
  // outlive the fork.
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (run.terminal) {
    if (openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) return outcome;
    termios raw{};
    tcgetattr(outPipe[1], &raw);
    cfmakeraw(&raw);  // no newline translation: what the program writes arrives as it is
    tcsetattr(outPipe[1], TCSANOW, &raw);
    if (run.columns > 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = run.columns;
      ioctl(outPipe[0], TIOCSWINSZ, &size);
    }
    // openpty cannot set close-on-exec itself; without it the program would inherit extra ends of
    // its own terminal.
    fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return outcome;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
  const size_t filler = run.whileStderrHeld ? FillPipe(errPipe[1]) : 0;
  // Standard input: [0] the program's end, [1] the test's (a pipe's writer, a terminal's master).
  int inputEnds[2] = {-1, -1};
  if (!run.input.empty() && pipe2(inputEnds, O_CLOEXEC) != 0) return outcome;
  if (run.terminalInput) {
    // openpty returns the master first, so the indexes are swapped to keep [1] as the test's end.
    if (openpty(&inputEnds[1], &inputEnds[0], nullptr, nullptr, nullptr) != 0) return outcome;
    fcntl(inputEnds[0], F_SETFD, FD_CLOEXEC);
    fcntl(inputEnds[1], F_SETFD, FD_CLOEXEC);
  }
  const pid_t child = fork();
  if (child == 0) StartProgram(run, outPipe, errPipe, inputEnds[0], argv);
  if (run.signalGroup) setpgid(child, child);  // (either side may come first)
  const auto started = std::chrono::steady_clock::now();
  // While the parent held a write end, reading would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (inputEnds[0] >= 0) close(inputEnds[0]);
  if (!run.input.empty()) {
    signal(SIGPIPE, SIG_IGN);  // a program that ends without reading it all makes the write fail instead
    for (size_t done = 0; done < run.input.size();) {
      const ssize_t put = write(inputEnds[1], run.input.data() + done, run.input.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    close(inputEnds[1]);
    // Marks the end as closed for the final cleanup. A terminal's master stays open until the
    // child is reaped, since closing it would hang up the terminal.
    inputEnds[1] = -1;
  }
  if (run.whileStderrHeld) run.whileStderrHeld(child);
  size_t fillerLeft = filler;

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  const auto closeReader = [&](int i) {
    close(fds[i].fd);
    // poll ignores negative descriptors, and the loop ends once both are negative.
    fds[i].fd = -1;
  };
  if (run.stdoutLinesRead == 0) closeReader(0);
  bool signalled = false;
  // Without `signalAfterItsStart` the delay runs from just after the fork, otherwise from the
  // moment HandlesOrBlocks first returns true.
  bool reachedItsCode = !run.signalAfterItsStart;
  auto signalClock = started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    int slice = 100;
    if (run.timedSignal != 0 && !signalled && !reachedItsCode) {
      reachedItsCode = HandlesOrBlocks(child, run.timedSignal);
      if (reachedItsCode) signalClock = std::chrono::steady_clock::now();
      slice = 1;
    }
    if (run.timedSignal != 0 && !signalled && reachedItsCode) {
      const auto due = signalClock + std::chrono::milliseconds(run.signalAfterMs);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      // Caps each wait so the due time is not overslept: with 250 ms left it waits at most 100,
      // then looks again.
      slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
      if (left.count() <= 0) {
        // A negative process id addresses the whole group that setpgid created.
        kill(run.signalGroup ? -child : child, run.timedSignal);
        outcome.signalledAt = outcome.out.size();
        signalled = true;
        slice = 100;
      }
    }
    if (poll(fds, 2, slice) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[8192];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      // A pipe ends with 0, but a pseudo-terminal whose program side is closed fails with an
      // error, so both count as the end.
      if (got <= 0) {
        closeReader(i);
        continue;
      }
      size_t skip = 0;
      if (i == 1) {
        // Drops the filler from the front of the stream: with 4096 filler bytes, a first read of
        // 4096 adds nothing to `err`, and later reads are kept whole.
        skip = std::min(fillerLeft, static_cast<size_t>(got));
        fillerLeft -= skip;
      }
      (i == 0 ? outcome.out : outcome.err).append(chunk + skip, static_cast<size_t>(got) - skip);
      // Lines beyond the limit that came in the same chunk stay in `out`.
      if (i == 0 && run.stdoutLinesRead > 0 && CountLines(outcome.out) >= run.stdoutLinesRead) closeReader(0);
    }
    // Shares `signalled` with the timed signal, so a run sends one or the other, not both.
    if (run.whenOutput && !signalled) {
      const int sig = run.whenOutput(outcome.out, outcome.err);
      if (sig != 0) {
        if (sig == SIGWINCH && run.terminal && run.resizeColumns > 0) {
          winsize size{};
          size.ws_row = 24;
          size.ws_col = run.resizeColumns;
          if (fds[0].fd >= 0) ioctl(fds[0].fd, TIOCSWINSZ, &size);
        }
        outcome.signalledAt = outcome.out.size();
        kill(child, sig);
        signalled = true;
      }
    }
  }
  // A reader still open means the deadline passed or poll failed; killing the child keeps waitpid
  // from blocking.
  if (fds[0].fd >= 0 || fds[1].fd >= 0) kill(child, SIGKILL);
  for (pollfd &f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(child, &status, 0);
  if (inputEnds[1] >= 0) close(inputEnds[1]);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace clitest
