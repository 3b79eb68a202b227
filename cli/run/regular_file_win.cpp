// Reading a regular file on Windows: its kind is checked by name first, then again on the
// opened handle (a disk file, not a pipe or a device), and only then is it read - twice, to
// see that it held still.
#include "cli/run/regular_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <system_error>

namespace {

std::function<void(size_t)> g_readStep;

std::string KindProblem(const std::string &path, const char *kind) {
  return path + " is " + kind + ", not a regular file; the tool reads only whole files";
}

std::string SystemProblem(const std::string &path, int code) {
  return "cannot read " + path + ": " + std::system_category().message(code);
}

// ReadToEnd's result for a file that grows past RegularFileLimit while it is read.
constexpr int TooLargeCode = -1;

// Reads the file from where it stands to its end into `bytes`. Returns 0, the system's
// error code of a failed read, or TooLargeCode.
int ReadToEnd(HANDLE file, std::string &bytes) {
  bytes.clear();
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return static_cast<int>(GetLastError());
    if (got == 0) return 0;
    if (bytes.size() + got > RegularFileLimit) return TooLargeCode;
    bytes.append(chunk, got);
    if (g_readStep) g_readStep(bytes.size());
  }
}

}  // namespace

void SetRegularFileReadStep(std::function<void(size_t bytesRead)> step) { g_readStep = std::move(step); }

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
    const int code = static_cast<int>(GetLastError());
    CloseHandle(file);
    problem = SystemProblem(path, code);
    return -1;
  }
  if (static_cast<unsigned long long>(size.QuadPart) > RegularFileLimit) {
    CloseHandle(file);
    problem = path + " is larger than " + std::to_string(RegularFileLimit >> 20) +
              " MiB; no firmware image for the device is that large";
    return -1;
  }
  // Read twice from the start, and compare the second reading and the file's size and
  // last write time with the first. (The share mode above already keeps writers out while
  // the file is open; this also covers a file system that does not.)
  FILETIME writtenBefore{};
  const bool timeBefore = GetFileTime(file, nullptr, nullptr, &writtenBefore) != 0;
  std::string again;
  int code = ReadToEnd(file, bytes);
  LARGE_INTEGER start{};
  if (code == 0) code = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ? ReadToEnd(file, again)
                                                                          : static_cast<int>(GetLastError());
  FILETIME writtenAfter{};
  LARGE_INTEGER sizeAfter{};
  const bool stable = code == 0 && timeBefore && GetFileTime(file, nullptr, nullptr, &writtenAfter) &&
                      GetFileSizeEx(file, &sizeAfter) && sizeAfter.QuadPart == size.QuadPart &&
                      CompareFileTime(&writtenBefore, &writtenAfter) == 0 && again == bytes &&
                      static_cast<unsigned long long>(size.QuadPart) == bytes.size();
  CloseHandle(file);
  if (code == TooLargeCode) {
    bytes.clear();
    problem = path + " grew past " + std::to_string(RegularFileLimit >> 20) + " MiB while it was read";
    return -1;
  }
  if (code != 0) {
    bytes.clear();
    problem = SystemProblem(path, code);
    return -1;
  }
  if (!stable) {
    bytes.clear();
    problem = ChangedWhileReadProblem(path);
    return -1;
  }
  return 0;
}
