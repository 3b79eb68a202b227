// How a process that started vantor2-cli for one port asks it to stop as Ctrl-C would, on
// Windows: through an event named after the child's process id, which the starter makes
// before the child runs (child_process_win.cpp) and the child waits on once its interrupt handling is
// in place (console_platform_win.cpp). A console control event cannot serve: it reaches only processes
// on the sender's console, and a run from a service, a scheduler or a program with pipes has
// no console at all.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// The name of the stop-request event of the process `processId` (in the session's name space).
inline std::wstring StopRequestName(DWORD processId) {
  return L"Local\\vantor2-stop-request-" + std::to_wstring(processId);
}
