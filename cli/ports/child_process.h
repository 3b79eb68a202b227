// Starting this program again for one port, with a pipe that brings its standard output
// (the JSON events) back: what the multi-port runner needs of the operating system. One
// implementation file per platform, chosen in CMake: child_process_unix.cpp, child_process_win.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ChildProcess {
  int64_t id = -1;      // the process's id; -1 when not started
  int64_t output = -1;  // the read end of the pipe; -1 once it is closed
};

// Whether this platform can start children at all; when not, `problem` says so.
bool CanStartChildren(std::string &problem);

// Starts this program - the same program file this process runs, even if its path has been
// given to another file meanwhile - with `args` (without the program's name). Its standard
// output is a pipe to `child.output`; its standard error is this process's when
// `keepStderr`, else discarded. Its standard input is this process's when `input` is
// nullptr; otherwise a pipe that carries exactly the bytes of `input` and then ends (they
// are written before StartChild returns, so the child must read them at once; with
// CreateProcess, the read end of an anonymous pipe as the child's standard input handle).
// The child also ends when this process dies. Returns 0, or -1 with the reason in `problem`.
int StartChild(const std::vector<std::string> &args, bool keepStderr, const std::string *input, ChildProcess &child,
               std::string &problem);

// Waits up to `timeoutMs` for output of the children whose pipe is open and appends what
// came to `received[i]` (one string per child). A pipe at its end is closed (output -1).
// Returns 0, or -1 when a signal cut the wait short (the caller checks for an interrupt).
// `wake`, a descriptor of this process (-1: none), also ends the wait when it becomes
// readable; it is not read. On Windows it is an event's handle, which ends the wait while
// it is signalled; with `wake` the wait lasts its time even when no pipe is open.
int ReadChildren(std::vector<ChildProcess> &children, std::vector<std::string> &received, int timeoutMs,
                 int64_t wake = -1);

// Asks the child to end (as an interrupt would). No effect on a child not started.
void StopChild(const ChildProcess &child);

// Waits for the child to end and returns its exit code, or 128 + the signal that ended it;
// -1 for a child not started. Closes its pipe.
int WaitChild(ChildProcess &child);
