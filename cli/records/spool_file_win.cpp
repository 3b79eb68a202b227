/*
 * Holds the spool through one Windows handle, null while closed, and locks it by a single agreed
 * byte rather than by its contents. Open must succeed before Lock, ReadAll or Replace, and the
 * caller takes the lock before reading or rewriting, as neither does so itself. ReadAll and
 * Replace share the handle's file pointer and each sets it first. The free functions work by path
 * with handles of their own and no lock. Reasons come from GetLastError.
 */
#include "cli/records/spool_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

// Takes the calling thread's last error, so nothing that could set it may come between the failure
// and this call.
std::string Reason(const char *what, const std::string &path) {
  return std::string(what) + " " + path + ": " + std::system_category().message(static_cast<int>(GetLastError()));
}

// The search starts at 3 to step over a drive root: "C:\a\b\spool" makes "C:\a", then "C:\a\b".
// Failures are ignored, since an existing folder is one of them, and a missing one shows up in
// CreateFileA.
void MakeFolders(const std::string &path) {
  for (size_t at = path.find_first_of("\\/", 3); at != std::string::npos; at = path.find_first_of("\\/", at + 1))
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
}

// The lock is one byte far past any spool's end, so it never stands in the way of reading
// or appending the records themselves.
OVERLAPPED LockPlace() {
  OVERLAPPED place{};
  // The halves join to 0x7FFFFFFFFFFFFFFE, just under the largest signed 64-bit offset. Lock and
  // Unlock must name the same byte, or the lock would not be found again.
  place.Offset = 0xFFFFFFFEu;
  place.OffsetHigh = 0x7FFFFFFFu;
  return place;
}

int WriteAll(HANDLE file, const char *data, size_t size) {
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &put, nullptr) || put == 0) return -1;
    data += put;
    size -= put;
  }
  return 0;
}

}  // namespace

SpoolFile::~SpoolFile() { Close(); }

int SpoolFile::Open(const std::string &path, std::string &problem) {
  Close();
  MakeFolders(path);
  // Sharing lets other processes open, append to and rename the file while this handle is open;
  // without it their opens would fail. OPEN_ALWAYS keeps the records of an existing file.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileA fails with INVALID_HANDLE_VALUE, not null. Returning before the assignment keeps
  // handle_ null, which Unlock and Close test for.
  if (file == INVALID_HANDLE_VALUE) {
    problem = Reason("cannot open the spool", path);
    return -1;
  }
  handle_ = file;
  path_ = path;
  return 0;
}

int SpoolFile::Lock(int waitMs, std::string &problem) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  for (;;) {
    OVERLAPPED place = LockPlace();
    // Without the fail-at-once flag, LockFileEx itself waits for the lock. With it, the loop tries
    // about every 20 ms: a wait of 50 tries near 0, 20, 40 and 60, then returns 1.
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (waitMs < 0 ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(static_cast<HANDLE>(handle_), flags, 0, 1, 0, &place)) return 0;
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
      problem = Reason("cannot lock the spool", path_);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SpoolFile::Unlock() {
  if (handle_ == nullptr) return;
  OVERLAPPED place = LockPlace();
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &place);
}

int SpoolFile::ReadAll(std::string &content, std::string &problem) {
  content.clear();
  HANDLE file = static_cast<HANDLE>(handle_);
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    problem = Reason("cannot read the spool", path_);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      problem = Reason("cannot read the spool", path_);
      return -1;
    }
    // A successful read of no bytes is the end of the file.
    if (got == 0) return 0;
    content.append(buffer, got);
  }
}

int SpoolFile::Replace(const std::string &content, std::string &problem) {
  HANDLE file = static_cast<HANDLE>(handle_);
  // SetEndOfFile cuts at the file pointer, so the move to the start must come first; otherwise the
  // old records up to the pointer would stay. The flush comes last, so 0 means the new text was
  // handed to the disk.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(file) ||
      WriteAll(file, content.data(), content.size()) != 0 || !FlushFileBuffers(file)) {
    problem = Reason("cannot rewrite the spool", path_);
    return -1;
  }
  return 0;
}

void SpoolFile::Close() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  // The null makes a second Close, or an Unlock after it, do nothing.
  handle_ = nullptr;
}

std::string SpoolFolder() {
  const char *local = std::getenv("LOCALAPPDATA");
  // An empty value counts as unset. With neither variable set, the spool goes in ".\vantor2",
  // under the working folder.
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\vantor2";
  const char *temp = std::getenv("TEMP");
  return std::string(temp != nullptr ? temp : ".") + "\\vantor2";
}

int AppendToFile(const std::string &path, const std::string &text, bool flush, std::string &problem) {
  // Append access without general write access makes each write land at the file's end, wherever
  // that is by then.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = Reason("cannot open", path);
    return -1;
  }
  int result = WriteAll(file, text.data(), text.size());
  if (result == 0 && flush && !FlushFileBuffers(file)) result = -1;
  if (result != 0) problem = Reason("cannot write", path);
  CloseHandle(file);
  return result;
}

int ReadWholeFile(const std::string &path, std::string &content) {
  content.clear();
  // OPEN_EXISTING makes a missing file return -1 instead of creating it; SendSpool tells by this
  // whether a .keep copy was left.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  return 0;
}

void RemoveFile(const std::string &path) { DeleteFileA(path.c_str()); }

int RenameFile(const std::string &from, const std::string &to, std::string &problem) {
  // Write-through holds the call until the move is on the disk, so SendSpool's .keep copy is in
  // place before the spool is cut.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  problem = Reason("cannot rename", from);
  return -1;
}
