// Reading a file the user named, whole, into memory - only when it is a regular file.
// A FIFO, a directory or a device is refused before anything reads from it, so a pipe with
// no writer (or a terminal) can never hold the tool. One implementation file per platform,
// chosen in CMake: regular_file_posix.cpp, regular_file_win.cpp.
#pragma once

#include <cstddef>
#include <string>

// Files larger than this are refused unread: no firmware image for the device comes near.
inline constexpr size_t RegularFileLimit = 32u << 20;

// Returns 0 with the file's bytes, or -1 with `problem`, a sentence without a final full
// stop that names the path and what is wrong ("... is a directory, not a file").
int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem);
