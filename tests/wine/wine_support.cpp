/*
 * Starts programs under Wine or directly, captures what they print, and joins or stalls
 * pseudo-terminals that stand in for serial lines. A session checks the environment and warms up
 * the prefix; its COM links then point at pty slave paths. Each started process has a reader
 * thread that fills its output strings under a mutex, while the caller polls them and finally
 * reaps the child. Wait ties the two together: it reaps first, then lets the reader finish, then
 * copies the output into the outcome.
 */
#include "tests/wine/wine_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char **environ;

namespace winetest {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a command with stdin, stdout and stderr on /dev/null and waits for it.
int RunQuietly(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  // execv wants writable char pointers, so argv points into this copy, which has to outlive the
  // call.
  std::vector<std::string> copy = command;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // 127 reports a failed exec. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DosDevices() { return Env("WINEPREFIX") + "/dosdevices"; }

// Returns the master, or -1 with slavePath untouched. Raw mode set through the master applies to
// the line itself, so bytes pass without echo or newline translation when the slave is later
// opened by path. Close-on-exec keeps started programs from holding the master open.
int OpenRawPty(std::string &slavePath) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return -1;
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  close(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  slavePath = name;
  return master;
}

}  // namespace

// An unset variable and an empty one both give "", so callers test for either with empty().
std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

WineSession::WineSession() {
  for (const char *name : {"VANTOR2_WINE", "VANTOR2_WINESERVER", "WINEPREFIX", "VANTOR2_WIN_CLI"}) {
    if (Env(name).empty()) {
      error_ = std::string(name) + " is not set (run this through the Windows build's CTest)";
      return;
    }
  }
  if (!std::filesystem::exists(Env("WINEPREFIX") + "/system.reg")) {
    error_ = "no Wine prefix in " + Env("WINEPREFIX") + " (the WinePrefix test makes it)";
    return;
  }
  // A persistent server: the prefix's device manager starts with the first program and
  // maps the ports it knows once, before this session links its own.
  // (It fails when a server of the prefix already runs, which serves as well.)
  RunQuietly({Env("VANTOR2_WINESERVER"), "-p"});
  const Outcome warm = RunWine(Env("VANTOR2_WIN_CLI"), {"--version"});
  if (warm.exitCode != 0) {
    error_ = "vantor2-cli.exe --version under Wine: exit " + std::to_string(warm.exitCode) + " " + warm.err;
    return;
  }
  // Reached only when each check above passed; every early return leaves ok_ false and the reason
  // in error_.
  ok_ = true;
}

// The links go first, then -k ends the server and -w waits until it is gone, so a following
// session does not meet a dying one.
WineSession::~WineSession() {
  std::error_code ignored;
  for (const std::string &link : links_) std::filesystem::remove(link, ignored);
  RunQuietly({Env("VANTOR2_WINESERVER"), "-k"});
  RunQuietly({Env("VANTOR2_WINESERVER"), "-w"});
}

void WineSession::LinkCom(int number, const std::string &target) {
  const std::string link = DosDevices() + "/com" + std::to_string(number);
  std::error_code ignored;
  // create_symlink fails on an existing name, so the old link goes first. remove takes away the
  // link itself, not its target.
  std::filesystem::remove(link, ignored);
  std::filesystem::create_symlink(target, link, ignored);
  links_.push_back(link);
}

WineProcess::WineProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &environment, bool native) {
  // Argument and environment arrays are built before fork: the child of a threaded process should
  // not allocate, since another thread may have held the heap lock.
  std::vector<std::string> all{program};
  if (!native) all.insert(all.begin(), Env("VANTOR2_WINE"));
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec covers the original descriptors only; the copies dup2 makes on 1 and 2 survive
  // exec. If a pipe cannot be made, pid_ stays -1 and Wait returns the default outcome.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must close, or the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { Collect(out, err); });
}

WineProcess::~WineProcess() {
  if (!waited_) Wait(0);
}

// Reads until both pipes end, or, once the program has ended, until they are quiet: a
// wineserver that the program started may hold copies of them long after.
void WineProcess::Collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The 100 ms limit lets the loop look at exited_ again even when no output comes.
    const int ready = poll(fds, 2, 100);
    if (ready < 0) break;
    if (ready == 0 && exited_) break;
    for (pollfd &p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(p.fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        p.fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (p.fd == outFd ? out_ : err_).append(buffer, static_cast<size_t>(n));
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  done_ = true;
}

std::string WineProcess::Out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string WineProcess::Err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

// Searches the whole output each round, so a text split across two reads is still found.
bool WineProcess::WaitForOut(const std::string &text, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    if (done_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void WineProcess::Signal(int signal) const {
  // The check matters: kill with -1 would signal every process the user may reach.
  if (pid_ > 0) kill(pid_, signal);
}

Outcome WineProcess::Wait(int timeoutMs) {
  // The child can be reaped once only, so later calls get the stored outcome.
  if (waited_) return outcome_;
  waited_ = true;
  if (pid_ <= 0) return outcome_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (r == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    // Marks the deadline case, so the exit code below becomes -1.
    status = -1;
  }
  // Must precede the join: with a wineserver still holding the pipes, the reader stops only once
  // it sees this flag.
  exited_ = true;
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  outcome_.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome_.out = out_;
  outcome_.err = err_;
  return outcome_;
}

Outcome RunWine(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &environment) {
  WineProcess process(program, args, environment);
  return process.Wait();
}

namespace {

}  // namespace

std::string ProcFileText(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  close(fd);
  return text;
}

std::vector<pid_t> PrefixProcesses(const std::string &program) {
  std::vector<pid_t> found;
  const std::string prefix = std::string("WINEPREFIX=") + Env("WINEPREFIX");
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcFileText(entry.path().string() + "/stat");
    // The program name in parentheses may itself hold ") ", so the last one counts: in "42 (a) b)
    // S 1" it is at 8 and the state letter at 10.
    const size_t state = stat.rfind(") ");
    if (state == std::string::npos || stat.compare(state + 2, 1, "Z") == 0) continue;
    if (ProcFileText(entry.path().string() + "/cmdline").find(program) == std::string::npos) continue;
    std::string environment = ProcFileText(entry.path().string() + "/environ");
    bool ours = false;
    // Entries end in NUL and are compared whole, so prefix /tmp/p does not match /tmp/p2. With
    // "A=1", NUL, the first entry ends at 3 and the next starts at 4.
    for (size_t at = 0; at < environment.size();) {
      const size_t end = environment.find('\0', at);
      if (environment.substr(at, end - at) == prefix) ours = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (ours) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::string WindowsPath(const std::string &linuxPath) {
  // Expects an absolute path: "/tmp/a.hex" becomes "Z:\tmp\a.hex".
  std::string path = "Z:" + linuxPath;
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args) {
  // execve does not search PATH, so program must be a path.
  WineProcess process(program, args, {}, true);
  return process.Wait();
}

PtyRelay::PtyRelay() {
  master_[0] = OpenRawPty(path_[0]);
  master_[1] = OpenRawPty(path_[1]);
  if (ok()) thread_ = std::thread([this] { Run(); });
}

PtyRelay::~PtyRelay() {
  // The thread uses both masters, so it is stopped and joined before they close.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : master_)
    if (fd >= 0) close(fd);
}

void PtyRelay::Run() {
  while (!stop_) {
    pollfd fds[2] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    for (int from = 0; from < 2; ++from) {
      if (!(fds[from].revents & POLLIN)) {
        // A slave nobody holds reports a hang-up on its master; wait for the next open.
        if (fds[from].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      uint8_t buffer[4096];
      const ssize_t n = read(master_[from], buffer, sizeof buffer);
      if (n <= 0) continue;
      ssize_t done = 0;
      // A write may take only part: of 4096 bytes read, 1000 written leaves 3096 from offset 1000.
      // A full queue is retried each millisecond, holding up both directions, until stop_ ends it.
      while (done < n && !stop_) {
        const ssize_t w = write(master_[1 - from], buffer + done, static_cast<size_t>(n - done));
        if (w > 0) done += w;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

StalledPty::StalledPty() { master_ = OpenRawPty(path_); }

StalledPty::~StalledPty() {
  if (master_ >= 0) close(master_);
}

}  // namespace winetest
