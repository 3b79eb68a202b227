// The path is UTF-8: it is turned into the system's UTF-16 before anything is looked up.
#include "image/text_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// An empty string when `path` is not valid UTF-8.
std::wstring FromUtf8(const char *path) {
  const int length = static_cast<int>(std::strlen(path));
  if (length == 0) return {};
  const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring out(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, out.data(), wide);
  return out;
}

}  // namespace

std::FILE *OpenRegularTextFile(const char *path) {
  const std::wstring wide = FromUtf8(path);
  if (wide.empty()) return nullptr;
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::path(wide), error)) return nullptr;
  return _wfopen(wide.c_str(), L"r");
}
