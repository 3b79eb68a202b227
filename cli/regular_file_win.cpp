// Reading a regular file on Windows: its kind is checked by name first, then again on the
// opened handle (a disk file, not a pipe or a device), and only then is it read.
#include "regular_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <system_error>

namespace {

std::string KindProblem(const std::string &path, const char *kind) {
  return path + " is " + kind + ", not a regular file; the tool reads only whole files";
}

// The code is a GetLastError value, for which std::system_category gives the system's own text on
// Windows.
std::string SystemProblem(const std::string &path, int code) {
  return "cannot read " + path + ": " + std::system_category().message(code);
}

}  // namespace

// Returns 0 with the whole content in bytes, or -1 with the reason in problem. Every failing path
// leaves bytes empty, so a caller never sees part of a file; problem is not touched on success.
int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem) {
  bytes.clear();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) {
    problem = "cannot read " + path + ": " + error.message();
    return -1;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    problem = KindProblem(path, "a directory");
    return -1;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    problem = KindProblem(path, "not a file");
    return -1;
  }

  // Sharing for reading only: while this handle is open nobody else can open the file for writing,
  // and the open fails if somebody already has.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = SystemProblem(path, static_cast<int>(GetLastError()));
    return -1;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {  // swapped for a pipe or a device since the first look
    CloseHandle(file);
    problem = KindProblem(path, "not a file");
    return -1;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    // The error is fetched before CloseHandle, which may itself replace the thread's last error.
    const int code = static_cast<int>(GetLastError());
    CloseHandle(file);
    problem = SystemProblem(path, code);
    return -1;
  }
  // A file of exactly the limit passes. The shift by 20 in the message turns bytes into MiB:
  // 3145728 >> 20 gives 3.
  if (static_cast<unsigned long long>(size.QuadPart) > RegularFileLimit) {
    CloseHandle(file);
    problem = path + " is larger than " + std::to_string(RegularFileLimit >> 20) +
              " MiB; no firmware image for the device is that large";
    return -1;
  }
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      const int code = static_cast<int>(GetLastError());
      CloseHandle(file);
      bytes.clear();
      problem = SystemProblem(path, code);
      return -1;
    }
    // A read that succeeds with no bytes is the end of the file.
    if (got == 0) break;
    // Tested before the append, so bytes never grows past the limit whatever size was measured
    // above.
    if (bytes.size() + got > RegularFileLimit) {
      CloseHandle(file);
      bytes.clear();
      problem = path + " grew past " + std::to_string(RegularFileLimit >> 20) + " MiB while it was read";
      return -1;
    }
    bytes.append(chunk, got);
  }
  CloseHandle(file);
  return 0;
}
