// Runs the built vantor2-cli as a child process in the surroundings a user or a script can
// give it: standard output a pipe or a terminal, standard descriptors closed, standard output
// into a pipe whose reader goes away, another user, a signal once some output has appeared.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace clitest {

struct CliRun {
  std::vector<std::string> args;
  // Standard output on a raw pseudo-terminal instead of a pipe.
  bool terminal = false;
  // With `terminal`: the terminal's width at the start (0 leaves the pseudo-terminal's own,
  // which reads as unknown), and the width it takes, as a resized window, right before the
  // signal `whenOutput` returns is sent when that signal is SIGWINCH (0: no change).
  unsigned short columns = 0;
  unsigned short resizeColumns = 0;
  // Standard input: these bytes through a pipe that then ends, when not empty; otherwise
  // the test's own standard input, or a pseudo-terminal with `terminalInput`.
  std::string input;
  bool terminalInput = false;
  // Standard descriptors (0, 1, 2) closed in the child before it runs the program.
  std::vector<int> closed;
  // When 0 or more: the reader of standard output closes its end once it has this many
  // complete lines (0: before the program writes anything), as `| head -N` does.
  int stdoutLinesRead = -1;
  // When not 0: this signal is sent `signalAfterMs` after the start (once), to the program,
  // or with `signalGroup` to its process group (the program then runs in a group of its own,
  // as a shell's job does), whatever the output.
  int timedSignal = 0;
  int signalAfterMs = 0;
  bool signalGroup = false;
  // When set, the program starts with SIGINT, SIGTERM and SIGHUP blocked, as its main blocks
  // them first thing: a timed signal due before main (the sanitizers' start-up alone takes
  // some 20 ms) then waits for the program's handler instead of killing a program that has
  // not started yet. Its own port processes are started as always.
  bool interruptsHeldAtStart = false;
  // Called with stdout and stderr so far; a signal number it returns is sent to the child
  // (once). `signalledAt` is then the length stdout had when it was sent.
  std::function<int(const std::string &out, const std::string &err)> whenOutput;
  // When not -1, the child takes this user and group id (the test must run as root). The
  // program then runs from a copy in a private temporary folder that user can reach: the
  // build tree may lie in a folder only its owner can enter (a home folder of mode 0700).
  uid_t user = static_cast<uid_t>(-1);
  // When set, standard error starts out full, so that the program stops at its first write
  // to it; this is called on the test's thread before anything is read, and standard error
  // drains once it returns. A controlled step at a known point of the program's run. (The
  // filler is not part of the outcome's `err`.) It is given the program's process id.
  std::function<void(pid_t)> whileStderrHeld;
};

struct CliOutcome {
  // Set when the program could not be run as asked (no place the other user can reach):
  // why. The test is then skipped, never failed.
  std::string notRun;
  int exitCode = -1;  // -1 when it did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  std::string out;    // what standard output carried (up to the reader's close)
  size_t signalledAt = 0;  // the length `out` had when whenOutput's signal was sent
  std::string err;
};

// Runs the program to its end (killed after 100 s). The program is the build's
// vantor2-cli, or the one $VANTOR2_TEST_CLI names (the location check runs the suite from a
// copy of the build elsewhere).
CliOutcome RunCliProcess(const CliRun &run);

bool Contains(const std::string &text, const std::string &part);
int CountLines(const std::string &text);

}  // namespace clitest
