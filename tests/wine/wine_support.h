// The Linux half of the Wine tests: Windows programs started under Wine with their output
// captured, COM names of the Wine prefix linked to pseudo-terminals, and a relay that joins
// two pseudo-terminals into one line.
//
// Everything comes from the environment that the Windows build's CTest cases set:
// VANTOR2_WINE, VANTOR2_WINESERVER, WINEPREFIX (a prefix made by make_wine_prefix.sh),
// VANTOR2_WIN_CLI and VANTOR2_WIN_PORT_TESTS (the Windows programs).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winetest {

std::string Env(const char *name);

// The prefix's wineserver, kept running while the session lives (so the prefix's device
// manager maps its ports once, before the tests link theirs) and stopped at the end.
class WineSession {
public:
  WineSession();
  ~WineSession();
  WineSession(const WineSession &) = delete;
  WineSession &operator=(const WineSession &) = delete;
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  // Makes COMn of the prefix a link to `target` (a dangling target: a name without a
  // device); the link goes when the session ends.
  void LinkCom(int number, const std::string &target);

private:
  bool ok_ = false;
  std::string error_;
  std::vector<std::string> links_;
};

struct Outcome {
  int exitCode = -1;  // -1 when it did not exit normally (or was still running at the deadline)
  std::string out;
  std::string err;
};

// One program run under Wine (or, with `native`, directly): stdin on /dev/null, stdout
// and stderr collected.
class WineProcess {
public:
  WineProcess(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::string> &environment = {}, bool native = false);
  ~WineProcess();  // kills the process if it still runs
  WineProcess(const WineProcess &) = delete;
  WineProcess &operator=(const WineProcess &) = delete;

  // Output so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until stdout holds `text`; false after timeoutMs or when the process ended first.
  bool WaitForOut(const std::string &text, int timeoutMs) const;
  void Signal(int signal) const;
  // Waits for the end (up to timeoutMs, then kills it).
  Outcome Wait(int timeoutMs = 90000);

private:
  void Collect(int outFd, int errFd);
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::atomic<bool> done_{false};
  std::atomic<bool> exited_{false};
  bool waited_ = false;
  Outcome outcome_;
};

Outcome RunWine(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &environment = {});

// A file of /proc as far as it can be read (a process that ends meanwhile gives what came);
// "" when it cannot be opened.
std::string ProcFileText(const std::string &path);

// The processes of this prefix (WINEPREFIX in their environment) still running whose command
// line holds `program` (e.g. "vantor2-cli.exe"); ended ones that nobody reaped do not count.
std::vector<pid_t> PrefixProcesses(const std::string &program);

// The name under which Windows programs in the prefix reach a Linux path: Z: and backslashes.
std::string WindowsPath(const std::string &linuxPath);
// The same for a Linux program.
Outcome RunProgram(const std::string &program, const std::vector<std::string> &args);

// Two pseudo-terminals whose masters a thread joins: what is written on one slave is read
// on the other. The slaves are closed again at once and opened by path, like devices.
class PtyRelay {
public:
  PtyRelay();
  ~PtyRelay();
  PtyRelay(const PtyRelay &) = delete;
  PtyRelay &operator=(const PtyRelay &) = delete;
  bool ok() const { return master_[0] >= 0 && master_[1] >= 0; }
  const std::string &path(int end) const { return path_[end]; }

private:
  void Run();
  int master_[2] = {-1, -1};
  std::string path_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pseudo-terminal whose master nobody reads: what is written on its slave fills the
// queue and stays there.
class StalledPty {
public:
  StalledPty();
  ~StalledPty();
  StalledPty(const StalledPty &) = delete;
  StalledPty &operator=(const StalledPty &) = delete;
  const std::string &path() const { return path_; }

private:
  int master_ = -1;
  std::string path_;
};

}  // namespace winetest
