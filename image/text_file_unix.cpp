/*
 * Checks what the path names, then opens it for reading.
 */
#include "image/text_file.h"

#include <filesystem>
#include <system_error>

std::FILE *OpenRegularTextFile(const char *path) {
  std::error_code error;
  // A failed lookup also gives false here, without throwing.
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  return std::fopen(path, "r");
}
