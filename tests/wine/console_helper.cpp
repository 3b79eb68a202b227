// A Windows program for the Wine tests: starts a program the way a double click does - in a
// console of its own - or on a console it shares with this helper, as a script's would be,
// with the program's standard handles on pipes so that the test reads what it writes and
// answers with Enter. Without a console of its own to share, it runs itself again in one.
//
//   vantor2_console_helper own|shared PROGRAM [ARGS...]
//
// Reads the program's output until it asks for Enter or ends; notes whether it asked and
// whether it was still running then (waiting); sends Enter; reads the rest and waits for its
// end. Prints the output between "--- output ---" and "--- end ---", then "asked for Enter:
// yes|no", "running when it asked: yes|no" and "exit code: N". Exit code 0, or 3 when the
// program could not be started.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char Prompt[] = "Press Enter to close this window.";

std::wstring Quoted(const wchar_t *argument) { return std::wstring(L"\"") + argument + L"\""; }

// Reads from the pipe until `until` is in `output` or the pipe ends; false at the end.
bool ReadUntil(HANDLE pipe, std::string &output, const char *until) {
  char chunk[4096];
  DWORD got = 0;
  while (until == nullptr || output.find(until) == std::string::npos) {
    if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
    output.append(chunk, got);
  }
  return true;
}

// For "shared" without a console (Wine's programs run from a Linux process have none, and
// cannot make one): runs this helper again in a console of its own, which it then shares with
// the program, with this helper's standard output. Returns its exit code.
int InAConsoleOfItsOwn(const wchar_t *self, const std::wstring &programCommandLine) {
  std::wstring commandLine = Quoted(self) + L" shared " + programCommandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE out = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &out, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  startup.hStdInput = nul;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "cannot start a console to share: error %lu\n", GetLastError());
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 3 || (std::wcscmp(argv[1], L"own") != 0 && std::wcscmp(argv[1], L"shared") != 0)) {
    std::fprintf(stderr, "usage: vantor2_console_helper own|shared PROGRAM [ARGS...]\n");
    return 3;
  }
  const bool own = std::wcscmp(argv[1], L"own") == 0;
  std::wstring commandLine = Quoted(argv[2]);
  for (int i = 3; i < argc; ++i) commandLine += L" " + Quoted(argv[i]);
  DWORD attached[1];
  if (!own && GetConsoleProcessList(attached, 1) == 0) return InAConsoleOfItsOwn(argv[0], commandLine);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE inputRead, inputWrite, outputRead, outputWrite;
  if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0) || !CreatePipe(&outputRead, &outputWrite, &inheritable, 0))
    return 3;
  SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inputRead;
  startup.hStdOutput = outputWrite;
  startup.hStdError = outputWrite;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, TRUE, own ? CREATE_NEW_CONSOLE : 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
    return 3;
  }
  CloseHandle(inputRead);
  CloseHandle(outputWrite);

  std::string output;
  const bool asked = ReadUntil(outputRead, output, Prompt);
  const bool running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  DWORD written = 0;
  WriteFile(inputWrite, "\r\n", 2, &written, nullptr);
  CloseHandle(inputWrite);
  ReadUntil(outputRead, output, nullptr);
  WaitForSingleObject(process.hProcess, INFINITE);  // the test's time-out bounds it
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("--- output ---\n%s\n--- end ---\nasked for Enter: %s\nrunning when it asked: %s\nexit code: %lu\n",
              output.c_str(), asked ? "yes" : "no", asked && running ? "yes" : "no", code);
  return 0;
}
