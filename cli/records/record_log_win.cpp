// The result-record log on Windows. Every record is written at the file's end (an OVERLAPPED
// offset of all ones, what a FILE_APPEND_DATA handle does), whichever process writes it; a
// lock of the whole file (LockFileEx, which the console control handler's thread may call
// too) is held while a record is appended, so that what comes with it - ending a torn last
// line first, taking back a record written only in part - sees no other appender's record
// arrive in between.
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
// The log is a file on a disk that this handle can read and cut: it is locked, its last byte
// read back and a record cut short taken back.
volatile bool g_regular = false;
volatile bool g_onDisk = false;  // not NUL, which has nothing to flush

// The spool's lock (spool_file_win.cpp): one byte far past the file's end.
void LockSpool(HANDLE file, bool lock) {
  if (!g_spool) return;
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFEu;
  place.OffsetHigh = 0x7FFFFFFFu;
  if (lock) LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place);
  else UnlockFileEx(file, 0, 1, 0, &place);
}

// The records' lock: every byte up to the spool's lock byte, so that the two never overlap
// (an exclusive lock cannot overlap another, even of the same handle). A lock on Windows
// also keeps other handles from writing in its range: another program's write waits or
// fails rather than landing in the middle of a record.
OVERLAPPED RecordsLockPlace() { return OVERLAPPED{}; }
constexpr DWORD kRecordsLockLow = 0xFFFFFFFEu;
constexpr DWORD kRecordsLockHigh = 0x7FFFFFFFu;

bool LockRecords(HANDLE file) {
  OVERLAPPED place = RecordsLockPlace();
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, kRecordsLockLow, kRecordsLockHigh, &place) != 0;
}

void UnlockRecords(HANDLE file) {
  OVERLAPPED place = RecordsLockPlace();
  UnlockFileEx(file, 0, kRecordsLockLow, kRecordsLockHigh, &place);
}

// One WriteFile at the file's end; the bytes it took, or -1.
long long WriteAtEnd(HANDLE file, const char *data, size_t length, DWORD &error) {
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFFu;  // both all ones: at the end of the file, as FILE_APPEND_DATA writes
  place.OffsetHigh = 0xFFFFFFFFu;
  DWORD put = 0;
  if (WriteFile(file, data, static_cast<DWORD>(length), &put, &place)) return put;
  error = GetLastError();
  return -1;
}

bool SizeOf(HANDLE file, LARGE_INTEGER &size) { return GetFileSizeEx(file, &size) != 0; }

// Cuts the file back to `size` bytes.
bool CutBack(HANDLE file, LONGLONG size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

std::string SystemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

bool IsNulDevice(const std::string &path) {
  std::string name = path;
  for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "NUL" || name == "\\\\.\\NUL";
}

}  // namespace

AppendOutcome AppendWholeRecord(void *handle, bool regular, const char *line, size_t length) {
  HANDLE file = static_cast<HANDLE>(handle);
  AppendOutcome outcome;
  DWORD error = 0;
  if (!regular) {
    outcome.written = WriteAtEnd(file, line, length, error);
    outcome.error = static_cast<int>(error);
    return outcome;
  }
  const bool locked = LockRecords(file);
  LARGE_INTEGER size{};
  const bool sized = SizeOf(file, size);
  if (sized && size.QuadPart > 0) {
    // A last line without its line end (a crash, another program, a record cut short
    // before this lock existed) is ended first, so that this record is a line of its own.
    char last = '\n';
    DWORD got = 0;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(size.QuadPart - 1);
    place.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    if (ReadFile(file, &last, 1, &got, &place) && got == 1 && last != '\n') {
      if (WriteAtEnd(file, "\n", 1, error) == 1) {
        outcome.endedTornLine = true;
        ++size.QuadPart;
      } else {
        outcome.written = -1;
        outcome.error = static_cast<int>(error == 0 ? ERROR_DISK_FULL : error);
        if (locked) UnlockRecords(file);
        return outcome;
      }
    }
  }
  const LONGLONG start = size.QuadPart;
  outcome.written = WriteAtEnd(file, line, length, error);
  outcome.error = static_cast<int>(error);
  if (sized && outcome.written != static_cast<long long>(length)) {
    // Part of the record went in (a short write, or a failed one that still left bytes
    // behind): the file is cut back to where it began, so that the log holds whole records
    // only. Without the lock another appender's record may follow it; then it stays.
    LARGE_INTEGER after{};
    const long long expected = start + (outcome.written > 0 ? outcome.written : 0);
    if (SizeOf(file, after) && after.QuadPart > start && (locked || after.QuadPart == expected))
      outcome.takenBack = CutBack(file, start);
  }
  if (locked) UnlockRecords(file);
  return outcome;
}

int OpenRecordLog(const std::string &logSpec, std::string &problem) {
  std::string path = logSpec;
  if (IsDatabaseLog(logSpec) && OpenDatabaseLog(logSpec, path, problem) != 0) return -1;
  g_spool = IsDatabaseLog(logSpec);
  // The name as the command line gave it (the ANSI code page, as argv holds it). Read and
  // write access too, to see whether the file ends in a whole line and to take back a record
  // cut short (and the spool's lock needs them); without them the records are still
  // appended.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool rewritable = true;
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE, share,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && !g_spool) {
    rewritable = false;
    file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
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
  g_onDisk = type == FILE_TYPE_DISK;
  g_regular = g_onDisk && rewritable;
  g_log = file;
  return 0;
}

bool RecordLogIsOpen() { return g_log != INVALID_HANDLE_VALUE; }

int AppendRecordLine(const std::string &line, std::string &problem) {
  if (g_log == INVALID_HANDLE_VALUE) return 0;
  // The spool is also read and rewritten by whoever sends it, under its own lock.
  LockSpool(g_log, true);
  const AppendOutcome outcome = AppendWholeRecord(g_log, g_regular, line.data(), line.size());
  LockSpool(g_log, false);
  if (outcome.written == static_cast<long long>(line.size())) return 0;
  problem = DescribeShortAppend(outcome, line.size(), SystemText(static_cast<DWORD>(outcome.error)));
  return -1;
}

int CloseRecordLog(std::string &problem) {
  HANDLE file = g_log;
  if (file == INVALID_HANDLE_VALUE) return 0;
  g_log = INVALID_HANDLE_VALUE;
  int result = 0;
  // NUL cannot be flushed (a handle that can also read says "access denied").
  if (g_onDisk && !FlushFileBuffers(file)) {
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
  // The same whole-record rule; the handler's thread may wait for the main thread to release
  // the lock of a record it is appending (Windows locks belong to the handle, not the
  // thread), which it does at once.
  LockSpool(file, true);
  AppendWholeRecord(file, g_regular, line, length);
  if (g_onDisk) FlushFileBuffers(file);
}
