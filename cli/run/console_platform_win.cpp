// The console front end on Windows: standard handles, console test, control events.
#include "cli/run/console_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/records/interrupt_record.h"
#include "link/port.h"
#include "cli/records/record_log.h"
#include "cli/ports/stop_request_win.h"

namespace {

const char *volatile interruptMessage = "";
volatile LONG recordOnStdout = 0;
int interruptExitCode = 130;
volatile LONG stdoutIsTerminal = 0;
volatile LONG interruptRequested = 0;

bool IsInterrupt(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    return true;
  default:
    return false;
  }
}

// The multi-port runner's handler: notes the interrupt and lets the runner stop its children.
// Closing the console (and logging off or shutting down) ends the process as soon as the
// handler returns, which would leave the children to the job's plain termination: the handler
// holds on instead, while the runner stops every child and reports, until the runner's return
// from main ends the process (or the system's own deadline for the event does).
BOOL WINAPI OnControlEventFlag(DWORD event) {
  if (!IsInterrupt(event)) return FALSE;
  InterlockedExchange(&interruptRequested, 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

// The handler that a stop request of the process that started this one runs, as Ctrl-C.
PHANDLER_ROUTINE volatile stopRequestHandler = nullptr;

DWORD WINAPI WaitForStopRequest(void *request) {
  WaitForSingleObject(static_cast<HANDLE>(request), INFINITE);
  stopRequestHandler(CTRL_BREAK_EVENT);
  return 0;
}

// When the process that started this one made a stop request for it (the multi-port runner
// does for every port's process), a thread waits for it and then runs `handler` as for Ctrl-C.
void WatchStopRequest(PHANDLER_ROUTINE handler) {
  const bool watching = stopRequestHandler != nullptr;
  stopRequestHandler = handler;
  if (watching) return;
  HANDLE request = OpenEventW(SYNCHRONIZE, FALSE, StopRequestName(GetCurrentProcessId()).c_str());
  if (request == nullptr) return;  // started by a person or a script: Ctrl-C is the way
  HANDLE thread = CreateThread(nullptr, 0, WaitForStopRequest, request, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

void WriteHandle(DWORD which, const char *text, size_t length) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr);
}

// Runs on a thread of its own that the system starts for the event. Ends the process at
// once, as the POSIX signal handler does with _exit: no atexit handlers and no stream
// flushing, which could wait on a lock the main thread holds mid-write.
BOOL WINAPI OnControlEvent(DWORD event) {
  if (!IsInterrupt(event)) return FALSE;
  // A second event (Ctrl-C and the first process's stop request, each on its own thread)
  // waits for the first to end the process, or the result record would be written twice.
  static volatile LONG ending = 0;
  if (InterlockedExchange(&ending, 1) != 0) {
    Sleep(INFINITE);
    return TRUE;
  }
  RestorePortForExit(PortHandle);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 100-ns ticks since 1601 to milliseconds since 1970.
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  size_t length = 0;
  const char *record = ComposeInterruptRecord((ticks - 116444736000000000LL) / 10000, length);
  if (record != nullptr) AppendRecordLineAtInterrupt(record, length);
  if (record != nullptr && recordOnStdout) WriteHandle(STD_OUTPUT_HANDLE, record, length);
  else if (stdoutIsTerminal) WriteHandle(STD_OUTPUT_HANDLE, "\r\n", 2);
  WriteHandle(STD_ERROR_HANDLE, interruptMessage, std::strlen(interruptMessage));
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(interruptExitCode));
  return TRUE;
}

// A standard stream whose handle is missing (a program started without a console and
// without redirection) is opened on NUL, so writes to it go nowhere instead of failing.
void OpenOnNulWhenMissing(DWORD which, std::FILE *stream, const char *mode) {
  HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return;
  std::FILE *reopened = std::freopen("NUL", mode, stream);
  (void)reopened;
}

// Whether the stream is a console that understands the cursor sequences the bar uses
// (carriage return and "erase to end of line"), switching them on where the console
// knows them but has them off.
bool ConsoleWithCursorControl(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void PrepareConsoleProcess() {
  // No system error box may wait for a click on a production line or in a test: errors
  // such as a missing drive come back as return values instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  OpenOnNulWhenMissing(STD_INPUT_HANDLE, stdin, "r");
  OpenOnNulWhenMissing(STD_OUTPUT_HANDLE, stdout, "w");
  OpenOnNulWhenMissing(STD_ERROR_HANDLE, stderr, "w");
}

bool ConsoleOfItsOwn() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;  // 0 without a console, more when shared
}

void WaitForEnter() {
  // The standard input handle: the console in line mode (ReadFile returns once Enter is
  // pressed), or whatever it was redirected to.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[256];
  DWORD got = 0;
  while (ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0)
    if (std::memchr(chunk, '\n', got) != nullptr) return;
}

bool StdoutIsTerminal() {
  // _isatty alone also says yes for the NUL device; a console has a console mode.
  return _isatty(_fileno(stdout)) != 0 && ConsoleWithCursorControl(STD_OUTPUT_HANDLE);
}

void InstallInterruptHandler(const char *message, int exitCode, bool terminal) {
  interruptMessage = message;
  interruptExitCode = exitCode;
  stdoutIsTerminal = terminal ? 1 : 0;
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
  WatchStopRequest(OnControlEvent);
}

bool StdinIsTerminal() {
  // A console has a console mode; the NUL device, which _isatty also calls a terminal, has not.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int ReadStandardInput(std::string &bytes, size_t limit, std::string &problem) {
  bytes.clear();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end: the end of the input
      problem = "cannot read standard input: error " + std::to_string(error);
      return -1;
    }
    if (got == 0) return 0;
    if (bytes.size() + got > limit) {
      problem = "standard input holds more than " + std::to_string(limit) + " bytes";
      return -1;
    }
    bytes.append(chunk, got);
  }
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0 && ConsoleWithCursorControl(STD_ERROR_HANDLE);
}

int TerminalColumns(bool useStderr) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE handle = GetStdHandle(useStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}

// A console's resize comes as an input event (WINDOW_BUFFER_SIZE_EVENT), which only a
// program that reads its console input sees; the width is read again at each redraw instead.
void WatchTerminalSize() {}

bool TerminalSizeChanged() { return true; }

void HoldInterruptsUntilHandled() {}
void ReleaseInterrupts() {}

InterruptsHeld::InterruptsHeld() {}
InterruptsHeld::~InterruptsHeld() {}

void SetInterruptMessage(const char *message) { interruptMessage = message; }

void SetInterruptRecordOnStdout(bool onStdout) { InterlockedExchange(&recordOnStdout, onStdout ? 1 : 0); }

void InstallInterruptFlag() {
  SetConsoleCtrlHandler(OnControlEventFlag, TRUE);
  WatchStopRequest(OnControlEventFlag);
}

bool InterruptRequested() { return InterlockedCompareExchange(&interruptRequested, 0, 0) != 0; }
