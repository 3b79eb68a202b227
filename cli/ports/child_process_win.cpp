// Starting this program again for one port, on Windows: CreateProcessW of the program's own
// file with anonymous pipes as its standard handles, in a job that ends it with this process.
//
// Anonymous pipes cannot be waited on together, so each child's output pipe has a thread of
// its own that reads it (a blocking ReadFile) and hands what came to ReadChildren. A child is
// asked to stop through its stop-request event (stop_request_win.h), which runs the same
// handler in the child as Ctrl-C: it puts its port back, writes its "Interrupted" record and
// ends with exit code 130.
#include "cli/ports/child_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "cli/ports/stop_request_win.h"

namespace {

// What this process keeps of one child, from its start until WaitChild.
struct Child {
  HANDLE process = nullptr;
  HANDLE stopRequest = nullptr;  // nullptr when it could not be made: StopChild then ends the child
  HANDLE output = nullptr;       // the read end of the child's standard output
  HANDLE reader = nullptr;       // the thread that reads it
  std::string received;          // read and not yet taken; guarded by childrenMutex
  bool atEnd = false;            // the pipe has ended; guarded by childrenMutex
};

std::mutex childrenMutex;
std::condition_variable outputArrived;               // with childrenMutex
std::map<int64_t, std::unique_ptr<Child>> children;  // by process id; guarded by childrenMutex

std::string Message(const char *what, DWORD error) {
  return std::string(what) + ": Windows error " + std::to_string(error);
}

// The job every child is put in: when this process ends, however it ends, the system closes
// the job's handle and ends every process in it.
HANDLE ChildrenJob() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE(nullptr);
    }
    return made;
  }();
  return job;
}

// The program file this process runs.
std::wstring OwnProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// An argument as the ANSI code page has it (main's argv), in UTF-16.
std::wstring Widen(const std::string &text) {
  if (text.empty()) return L"";
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// One argument of a command line, quoted so that the C runtime's parsing of the child's
// command line gives it back unchanged: backslashes are literal except before a quote, where
// each must be doubled, and a quote inside is escaped.
std::wstring QuoteArgument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');  // the closing quote follows
      break;
    }
    if (argument[i] == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    quoted += argument[i];
  }
  return quoted + L"\"";
}

// An inheritable copy of one of this process's standard handles; nullptr when it has none.
HANDLE InheritableCopy(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// The NUL device, inheritable, for reading or writing.
HANDLE InheritableNul(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  return nul == INVALID_HANDLE_VALUE ? nullptr : nul;
}

// Whether this process has a console. A child of a process without one gets none either:
// otherwise Windows would open a console window for each.
bool HasConsole() {
  DWORD processes[1];
  return GetConsoleProcessList(processes, 1) > 0;
}

// The child's three standard handles, inheritable, and this process's ends of its pipes.
struct Pipes {
  HANDLE input = nullptr, output = nullptr, error = nullptr;  // the child's ends
  HANDLE inputWriter = nullptr, outputReader = nullptr;       // this process's ends
  void CloseChildEnds() {
    for (HANDLE *h : {&input, &output, &error}) {
      if (*h != nullptr) CloseHandle(*h);
      *h = nullptr;
    }
  }
  void CloseAll() {
    CloseChildEnds();
    for (HANDLE *h : {&inputWriter, &outputReader}) {
      if (*h != nullptr) CloseHandle(*h);
      *h = nullptr;
    }
  }
};

int MakePipes(bool keepStderr, const std::string *input, Pipes &pipes, std::string &problem) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!CreatePipe(&pipes.outputReader, &pipes.output, &inheritable, 0)) {
    problem = Message("cannot make a pipe", GetLastError());
    return -1;
  }
  SetHandleInformation(pipes.outputReader, HANDLE_FLAG_INHERIT, 0);
  if (input != nullptr) {
    // Room for all of it, so that writing it never waits for the child to start reading.
    const DWORD room = static_cast<DWORD>(input->size() < 4096 ? 4096 : input->size());
    if (!CreatePipe(&pipes.input, &pipes.inputWriter, &inheritable, room)) {
      problem = Message("cannot make a pipe", GetLastError());
      return -1;
    }
    SetHandleInformation(pipes.inputWriter, HANDLE_FLAG_INHERIT, 0);
  } else {
    pipes.input = InheritableCopy(STD_INPUT_HANDLE);
    if (pipes.input == nullptr) pipes.input = InheritableNul(GENERIC_READ);
  }
  if (keepStderr) pipes.error = InheritableCopy(STD_ERROR_HANDLE);
  if (pipes.error == nullptr) pipes.error = InheritableNul(GENERIC_WRITE);
  if (pipes.input == nullptr || pipes.error == nullptr) {
    problem = Message("cannot open the NUL device", GetLastError());
    return -1;
  }
  return 0;
}

// Starts the process suspended with exactly the three handles inherited (no other handle of
// this process leaks into it), or with every inheritable handle where the system cannot list
// them.
bool CreateSuspended(const std::wstring &program, std::wstring &commandLine, const Pipes &pipes,
                     PROCESS_INFORMATION &info) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pipes.input;
  startup.StartupInfo.hStdOutput = pipes.output;
  startup.StartupInfo.hStdError = pipes.error;
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (!HasConsole()) flags |= DETACHED_PROCESS;

  HANDLE inherited[] = {pipes.input, pipes.output, pipes.error};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size]);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);
  if (listed) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const BOOL created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &info);
  const DWORD error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(attributes);
  SetLastError(error);
  return created != 0;
}

// The reader thread of one child: everything that comes, until the pipe ends.
DWORD WINAPI ReadOutput(void *parameter) {
  Child &child = *static_cast<Child *>(parameter);
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    const bool read = ReadFile(child.output, chunk, sizeof chunk, &got, nullptr) != 0;
    std::lock_guard<std::mutex> lock(childrenMutex);
    if (!read || got == 0) {  // the child's end closed: it has ended (or closed its output)
      child.atEnd = true;
      outputArrived.notify_all();
      return 0;
    }
    child.received.append(chunk, got);
    outputArrived.notify_all();
  }
}

bool WriteAll(HANDLE handle, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD put = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

Child *Find(int64_t id) {
  const auto found = children.find(id);
  return found == children.end() ? nullptr : found->second.get();
}

// Ends the reading of a child's pipe: waits for its thread (the pipe has ended, or the child
// is gone and its end with it) and closes both.
void CloseOutput(Child &child) {
  if (child.reader != nullptr) {
    if (WaitForSingleObject(child.reader, 5000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(child.reader);  // something else holds the write end
      WaitForSingleObject(child.reader, INFINITE);
    }
    CloseHandle(child.reader);
    child.reader = nullptr;
  }
  if (child.output != nullptr) {
    CloseHandle(child.output);
    child.output = nullptr;
  }
}

}  // namespace

bool CanStartChildren(std::string &) { return true; }

int StartChild(const std::vector<std::string> &args, bool keepStderr, const std::string *input, ChildProcess &child,
               std::string &problem) {
  const std::wstring program = OwnProgram();
  if (program.empty()) {
    problem = Message("cannot find the program's own file", GetLastError());
    return -1;
  }
  std::wstring commandLine = L"\"" + program + L"\"";
  for (const std::string &arg : args) commandLine += L" " + QuoteArgument(Widen(arg));

  Pipes pipes;
  if (MakePipes(keepStderr, input, pipes, problem) != 0) {
    pipes.CloseAll();
    return -1;
  }
  PROCESS_INFORMATION info{};
  if (!CreateSuspended(program, commandLine, pipes, info)) {
    problem = Message("cannot start a process", GetLastError());
    pipes.CloseAll();
    return -1;
  }
  pipes.CloseChildEnds();  // the child holds its own copies; its output ends when it does

  auto record = std::make_unique<Child>();
  record->process = info.hProcess;
  record->output = pipes.outputReader;
  pipes.outputReader = nullptr;
  // A job cannot be given where this process's own job forbids it (before Windows 8): the
  // child then runs without, and outlives this process only if this one is killed.
  if (HANDLE job = ChildrenJob()) AssignProcessToJobObject(job, info.hProcess);
  record->stopRequest = CreateEventW(nullptr, TRUE, FALSE, StopRequestName(info.dwProcessId).c_str());
  if (record->stopRequest != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) ResetEvent(record->stopRequest);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  Child *started = record.get();
  {
    std::lock_guard<std::mutex> lock(childrenMutex);
    children[info.dwProcessId] = std::move(record);
  }
  child.id = info.dwProcessId;
  started->reader = CreateThread(nullptr, 0, ReadOutput, started, 0, nullptr);
  if (started->reader == nullptr) {  // nobody would read it: the child could block on a full pipe
    problem = Message("cannot start a thread", GetLastError());
    TerminateProcess(started->process, 1);
    pipes.CloseAll();
    WaitChild(child);
    return -1;
  }
  child.output = static_cast<int64_t>(reinterpret_cast<intptr_t>(started->output));
  if (input != nullptr) {
    // A child that went away before reading all of it sees a short input and refuses it (the
    // CRC-32 it is given does not match); its exit code tells the rest.
    WriteAll(pipes.inputWriter, *input);
  }
  pipes.CloseAll();
  return 0;
}

int ReadChildren(std::vector<ChildProcess> &processes, std::vector<std::string> &received, int timeoutMs,
                 int64_t wake) {
  HANDLE wakeEvent = wake == -1 ? nullptr : reinterpret_cast<HANDLE>(static_cast<intptr_t>(wake));
  const auto woken = [&] { return wakeEvent != nullptr && WaitForSingleObject(wakeEvent, 0) == WAIT_OBJECT_0; };
  std::vector<Child *> ended;
  {
    std::unique_lock<std::mutex> lock(childrenMutex);
    const bool open = std::any_of(processes.begin(), processes.end(),
                                  [](const ChildProcess &process) { return process.output >= 0; });
    if (!open) {
      // Nothing to read: the wait is for the event alone (a watch with no upgrade running).
      lock.unlock();
      if (wakeEvent != nullptr) WaitForSingleObject(wakeEvent, static_cast<DWORD>(std::max(timeoutMs, 0)));
      return 0;
    }
    const auto somethingCame = [&] {
      for (const ChildProcess &process : processes) {
        const Child *child = process.output >= 0 ? Find(process.id) : nullptr;
        if (child != nullptr && (!child->received.empty() || child->atEnd)) return true;
      }
      return false;
    };
    if (wakeEvent == nullptr) {
      outputArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), somethingCame);
    } else {
      // The readers wake the condition, the event does not: it is looked at every few
      // milliseconds.
      constexpr auto Slice = std::chrono::milliseconds(20);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!somethingCame() && !woken()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        outputArrived.wait_for(lock, std::min<std::chrono::steady_clock::duration>(Slice, deadline - now),
                               somethingCame);
      }
    }
    for (size_t i = 0; i < processes.size(); ++i) {
      Child *child = processes[i].output >= 0 ? Find(processes[i].id) : nullptr;
      if (child == nullptr) continue;
      received[i] += child->received;
      child->received.clear();
      if (!child->atEnd) continue;
      ended.push_back(child);
      processes[i].output = -1;
    }
  }
  for (Child *child : ended) CloseOutput(*child);  // its thread has returned or is about to
  return 0;
}

void StopChild(const ChildProcess &child) {
  std::lock_guard<std::mutex> lock(childrenMutex);
  Child *record = Find(child.id);
  if (record == nullptr) return;
  if (record->stopRequest != nullptr) SetEvent(record->stopRequest);
  else TerminateProcess(record->process, 130);  // no way to ask it: the exit code of an interrupt
}

int WaitChild(ChildProcess &child) {
  std::unique_ptr<Child> record;
  {
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto found = children.find(child.id);
    if (found != children.end()) {
      record = std::move(found->second);
      children.erase(found);
    }
  }
  child.output = -1;
  child.id = -1;
  if (!record) return -1;
  WaitForSingleObject(record->process, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(record->process, &code) != 0;
  CloseOutput(*record);  // its end of the pipe closed with it
  CloseHandle(record->process);
  if (record->stopRequest != nullptr) CloseHandle(record->stopRequest);
  return known ? static_cast<int>(code) : -1;
}
