// Reading a regular file on Windows: its kind is checked by name first, then again on the
// opened handle (a disk file, not a pipe or a device), and only then is it read - twice, to
// see that it held still. Paths are turned into the system's UTF-16 before anything is
// looked up: from the system's code page (the console's command line) or from UTF-8 (the
// window's open-file dialog).
#include "image/regular_file.h"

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

// `path` in UTF-16, read in the code page given; false when it is not valid there (only
// UTF-8 can fail so).
bool Widened(const std::string &path, UINT page, std::wstring &wide) {
  wide.clear();
  if (path.empty()) return true;
  const DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(path.size());
  const int length = MultiByteToWideChar(page, flags, path.data(), size, nullptr, 0);
  if (length <= 0) return false;
  wide.assign(static_cast<size_t>(length), L'\0');
  return MultiByteToWideChar(page, flags, path.data(), size, wide.data(), length) == length;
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

// Reads the file at `wide`; `path` is how the messages name it.
int ReadWide(const std::wstring &wide, const std::string &path, std::string &bytes, std::string &problem) {
  bytes.clear();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(wide), error);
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

  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    return RegularFileChanged;
  }
  return 0;
}

// The bytes as the C library's text mode reads them: a CR LF pair is one LF, a Ctrl-Z ends
// the text, everything else stays.
std::string AsCText(const std::string &bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1a') break;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

}  // namespace

void SetRegularFileReadStep(std::function<void(size_t bytesRead)> step) { g_readStep = std::move(step); }

int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem) {
  std::wstring wide;
  Widened(path, CP_ACP, wide);
  return ReadWide(wide, path, bytes, problem);
}

int ReadRegularTextFile(const std::string &path, std::string &text, std::string &problem) {
  text.clear();
  std::wstring wide;
  if (!Widened(path, CP_UTF8, wide)) {
    problem = "cannot read " + path + ": the name is not UTF-8";
    return -1;
  }
  std::string bytes;
  const int read = ReadWide(wide, path, bytes, problem);
  if (read == 0) text = AsCText(bytes);
  return read;
}
