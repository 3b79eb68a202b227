// The console front end on POSIX systems: standard descriptors, terminal test, signals.
#include "cli/run/console_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/records/interrupt_record.h"
#include "link/port.h"
#include "cli/records/record_log.h"

namespace {

// The volatile is on the pointer, not on the characters: SetInterruptMessage can change it at any
// time, and the handler reads whichever string is current when the signal comes.
const char *volatile interruptMessage = "";
volatile sig_atomic_t recordOnStdout = 0;
int interruptExitCode = 130;
volatile sig_atomic_t stdoutIsTerminal = 0;

volatile sig_atomic_t interruptRequested = 0;
volatile sig_atomic_t terminalResized = 0;

void OnInterruptFlag(int) { interruptRequested = 1; }

void OnWindowChange(int) { terminalResized = 1; }

// Restores the port before any output, so a write that blocks cannot delay that. Output goes
// through write, not stdio, whose lock the interrupted code may be holding.
void OnInterrupt(int) {
  RestorePortForExit(PortHandle);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  size_t length = 0;
  // Wall-clock time in milliseconds: 1700000000 s and 250000000 ns give 1700000000250. The cast
  // comes before the multiplication so that a 32-bit time_t cannot overflow.
  const char *record =
      ComposeInterruptRecord(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, length);
  if (record != nullptr) AppendRecordLineAtInterrupt(record, length);
  // Without a record the line end is still written on a terminal, even when the record was asked
  // for on stdout.
  if (record != nullptr && recordOnStdout) {
    ssize_t ignored = write(STDOUT_FILENO, record, length);
    (void)ignored;
  } else if (stdoutIsTerminal) {
    ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
  }
  ssize_t ignored = write(STDERR_FILENO, interruptMessage, std::strlen(interruptMessage));
  (void)ignored;
  // _exit runs no atexit handlers and flushes no stdio buffers, neither of which is allowed inside
  // a signal handler.
  _exit(interruptExitCode);
}

}  // namespace

void PrepareConsoleProcess() {
  // The ascending order matters: with 0 and 1 both closed, the first round fills 0, so the open
  // for 1 then gets 1.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  // An ignored signal stays ignored across exec, so programs started from this process inherit
  // this.
  signal(SIGPIPE, SIG_IGN);
}

// A terminal window is the shell's, which stays when the program ends.
bool ConsoleOfItsOwn() { return false; }

void WaitForEnter() {
  int c;
  do c = std::getchar();
  while (c != EOF && c != '\n');
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// Exactly limit bytes are accepted. On -1, bytes may still hold what was read before the failure,
// so callers must not use it then.
int ReadStandardInput(std::string &bytes, size_t limit, std::string &problem) {
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) return 0;
    if (got < 0) {
      // A signal whose handler was installed without SA_RESTART can cut the read short before any
      // byte came; nothing is lost by reading again.
      if (errno == EINTR) continue;
      problem = std::string("cannot read standard input: ") + std::strerror(errno);
      return -1;
    }
    if (bytes.size() + static_cast<size_t>(got) > limit) {
      problem = "standard input holds more than " + std::to_string(limit) + " bytes";
      return -1;
    }
    bytes.append(chunk, static_cast<size_t>(got));
  }
}

int TerminalColumns(bool useStderr) {
  winsize size{};
  // The ioctl fails when the stream is no terminal, and some terminals report a width of 0; both
  // count as unknown.
  if (ioctl(useStderr ? STDERR_FILENO : STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void WatchTerminalSize() {
  struct sigaction action {};
  action.sa_handler = OnWindowChange;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
}

bool TerminalSizeChanged() {
  if (terminalResized == 0) return false;
  // Cleared before the caller reads the width, so a resize that comes after this sets the flag
  // again and is seen at the next call.
  terminalResized = 0;
  return true;
}

namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// A signal already pending is delivered before sigprocmask returns, so the wanted handler has to
// be in place before this is called.
void UnblockInterrupts() {
  const sigset_t set = InterruptSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void HoldInterruptsUntilHandled() {
  const sigset_t set = InterruptSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseInterrupts() { UnblockInterrupts(); }

static_assert(sizeof(sigset_t) <= 128, "InterruptsHeld keeps a signal mask");

// Keeps the mask found here in saved_, which the destructor puts back.
InterruptsHeld::InterruptsHeld() {
  const sigset_t set = InterruptSignals();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t *>(saved_));
}

// Sets the old mask instead of unblocking: signals that were already blocked before, by
// HoldInterruptsUntilHandled or an outer InterruptsHeld, stay blocked.
InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t *>(saved_), nullptr); }

void SetInterruptMessage(const char *message) { interruptMessage = message; }

void SetInterruptRecordOnStdout(bool onStdout) { recordOnStdout = onStdout ? 1 : 0; }

void InstallInterruptFlag() {
  struct sigaction action {};
  action.sa_handler = OnInterruptFlag;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a poll in progress returns at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  UnblockInterrupts();
}

// Nothing resets the flag, so once an interrupt has come this stays true until the process ends.
bool InterruptRequested() { return interruptRequested != 0; }

void InstallInterruptHandler(const char *message, int exitCode, bool terminal) {
  // The handler reads these three values, so they are set before sigaction makes it reachable; a
  // pending signal may run it as soon as the last line unblocks.
  interruptMessage = message;
  interruptExitCode = exitCode;
  stdoutIsTerminal = terminal ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // The handler ends the process; a second signal while it runs (the terminal's Ctrl-C,
  // then the first process's stop) waits, or the result record would be written twice.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  UnblockInterrupts();
}
