// What the console front end needs of the operating system: the standard streams, whether
// output goes to a terminal, and the handling of an interrupt (Ctrl-C, SIGTERM, SIGHUP; on
// Windows the console's control events). One implementation file per platform, chosen in
// CMake: console_platform_unix.cpp, console_platform_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first thing main does. Makes the standard streams safe to use: on POSIX every one of
// descriptors 0..2 that is closed is opened on /dev/null, so that no port or file opened
// later takes its number (a port opened as descriptor 1 would receive the tool's own
// messages), and SIGPIPE is ignored, so that a reader that went away (`| head -1`) makes a
// write fail instead of killing the tool halfway through an upgrade.
void PrepareConsoleProcess();

// Whether this process's console is its own: no other process is attached to it, as when
// Windows opened a console window for a program started by a double click, which closes
// the moment the program ends. Always false on POSIX, and without a console.
bool ConsoleOfItsOwn();
// Waits until a line (Enter) or the end of the input comes on standard input.
void WaitForEnter();

// Whether standard output is a terminal (the bar is then redrawn in place).
bool StdoutIsTerminal();
// Whether standard input is a terminal (a person, not a pipe from the process that started
// this one).
bool StdinIsTerminal();
// Reads standard input to its end into `bytes`. Returns 0, or -1 with `problem` when a read
// fails or more than `limit` bytes come.
int ReadStandardInput(std::string &bytes, size_t limit, std::string &problem);
// The same for standard error, where the bar goes when JSON takes standard output.
bool StderrIsTerminal();
// The width of the terminal on stdout (on stderr when `useStderr`), so that a bar redrawn
// in place never wraps; 80 when it is not known.
int TerminalColumns(bool useStderr);
// Starts watching for the terminal's window being resized, so that bars redrawn in place
// follow the new width. On POSIX a SIGWINCH handler that only sets a flag (the redraw
// happens on the program's own path, never in the handler), installed with SA_RESTART so
// that no wait or write of the upgrade is cut short by it.
void WatchTerminalSize();
// Whether the terminal's size may have changed since the last call: the caller then reads
// TerminalColumns again. On POSIX after a SIGWINCH; on Windows, where a console's resize
// reaches a program only as an input event, always (reading the width is cheap).
bool TerminalSizeChanged();

// Installs the interrupt handler. On an interrupt it puts back the port's device state
// (RestorePortForExit on PortHandle), ends the bar's line when stdout is a terminal,
// writes the result record of the upgrade cut short where one is kept
// (interrupt_record.h) to the --log file and, when asked below, to stdout, writes `message`
// (a string that lives until the process ends) to stderr and ends the process at once with
// `exitCode`. Once it is installed the interrupts are unblocked: a process started with them
// blocked (a port's process) handles one that came before this point now.
void InstallInterruptHandler(const char *message, int exitCode, bool stdoutIsTerminal);

// For main, first of all: holds the interrupts back (SIGINT, SIGTERM, SIGHUP blocked on
// POSIX) until the run's own handler is installed (InstallInterruptHandler or
// InstallInterruptFlag unblock them), so that one that comes while the program starts is
// handled by it - said as that run says it, with its exit code - instead of ending the
// program by the system's default. ReleaseInterrupts unblocks them for the runs that handle
// none (a pending one then ends the program as it would have). Also called once an
// upgrade has ended, for good: its real result is then what the port says. Nothing on
// Windows.
void HoldInterruptsUntilHandled();
void ReleaseInterrupts();

// Changes the message the interrupt handler writes (a string that lives until the process
// ends): "nothing was sent" until the first byte goes to the device, then the partial image.
void SetInterruptMessage(const char *message);

// Holds the interrupts back (on POSIX blocks SIGINT, SIGTERM and SIGHUP) while it lives, so
// that one that comes meanwhile is handled when it goes, by the handler then installed:
// around starting a port's process (whose new program unblocks them only once its own
// handler is in place).
// Nothing on Windows, whose console events reach a handler on a thread of its own.
class InterruptsHeld {
public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld &) = delete;
  InterruptsHeld &operator=(const InterruptsHeld &) = delete;

private:
  unsigned char saved_[128];  // the signal mask before
};

// Whether the interrupt handler writes the kept result record to stdout (--json), in place
// of the bar's line end.
void SetInterruptRecordOnStdout(bool onStdout);

// The multi-port runner's handling of the same interrupts: it only notes that one came
// (a wait in progress is cut short), so that the runner can stop its children and report
// the ports cut short itself. Also unblocks the interrupts once installed.
void InstallInterruptFlag();
bool InterruptRequested();
