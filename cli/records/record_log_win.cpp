// The result-record log on Windows: a handle opened with FILE_APPEND_DATA alone writes every
// WriteFile at the file's end, whichever process writes it.
#include "cli/records/record_log.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <system_error>

#include "cli/records/database_log.h"

namespace {

HANDLE volatile g_log = INVALID_HANDLE_VALUE;
volatile bool g_spool = false;  // --log odbc:...: the file is the spool, written under its lock

// The spool's lock (spool_file_win.cpp): one byte far past the file's end.
void LockSpool(HANDLE file, bool lock) {
  if (!g_spool) return;
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFEu;
  place.OffsetHigh = 0x7FFFFFFFu;
  if (lock) LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place);
  else UnlockFileEx(file, 0, 1, 0, &place);
}

std::string SystemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

bool IsNulDevice(const std::string &path) {
  std::string name = path;
  for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "NUL" || name == "\\\\.\\NUL";
}

}  // namespace

int OpenRecordLog(const std::string &logSpec, std::string &problem) {
  std::string path = logSpec;
  if (IsDatabaseLog(logSpec) && OpenDatabaseLog(logSpec, path, problem) != 0) return -1;
  g_spool = IsDatabaseLog(logSpec);
  // The name as the command line gave it (the ANSI code page, as argv holds it). The
  // spool's handle can also read, which its lock needs.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | (g_spool ? FILE_READ_DATA : 0),
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = "cannot open the log " + path + " for appending: " + SystemText(GetLastError());
    return -1;
  }
  // A pipe or a device (a console, a COM port) can hold a write for ever or lose records:
  // only a file on a disk is taken, and NUL, where records are thrown away on purpose.
  const DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK && !(type == FILE_TYPE_CHAR && IsNulDevice(path))) {
    CloseHandle(file);
    problem = "the log " + path + " is " + (type == FILE_TYPE_PIPE ? "a pipe" : "a device") +
              ", not a regular file; records go only to a file (or NUL), where no reader can hold the upgrade and "
              "none is lost";
    return -1;
  }
  g_log = file;
  return 0;
}

bool RecordLogIsOpen() { return g_log != INVALID_HANDLE_VALUE; }

int AppendRecordLine(const std::string &line, std::string &problem) {
  if (g_log == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  LockSpool(g_log, true);
  const BOOL wrote = WriteFile(g_log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  LockSpool(g_log, false);
  if (!wrote) {
    problem = "cannot write to the log: " + SystemText(GetLastError());
    return -1;
  }
  if (written == line.size()) return 0;
  problem = "the log took only " + std::to_string(written) + " of the record's " + std::to_string(line.size()) +
            " bytes (is the disk full?)";
  return -1;
}

int CloseRecordLog(std::string &problem) {
  HANDLE file = g_log;
  if (file == INVALID_HANDLE_VALUE) return 0;
  g_log = INVALID_HANDLE_VALUE;
  int result = 0;
  if (!FlushFileBuffers(file)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_HANDLE && error != ERROR_INVALID_FUNCTION) {  // a console or a pipe
      problem = "cannot flush the log to the disk: " + SystemText(error);
      result = -1;
    }
  }
  CloseHandle(file);
  if (g_spool) SendDatabaseLog();  // the upgrade has ended: the records go to the database now
  return result;
}

void AppendRecordLineAtInterrupt(const char *line, size_t length) {
  HANDLE file = g_log;
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  LockSpool(file, true);
  WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
  FlushFileBuffers(file);
}
