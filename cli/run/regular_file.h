// Reading a file the user named, whole, into memory - only when it is a regular file.
// A FIFO, a directory or a device is refused before anything reads from it, so a pipe with
// no writer (or a terminal) can never hold the tool. One implementation file per platform,
// chosen in CMake: regular_file_unix.cpp, regular_file_win.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Files larger than this are refused unread: no firmware image for the device comes near.
inline constexpr size_t RegularFileLimit = 32u << 20;

// Returns 0 with the file's bytes, or -1 with `problem`, a sentence without a final full
// stop that names the path and what is wrong ("... is a directory, not a file").
//
// A file that changes while it is read (a build writing it, a copy still arriving) would
// give the start of one version and the rest of another. The file is read twice from the
// start through the same open file, and its size and modification time are taken before
// and after; when the two readings differ, or the size or the time changed, or the bytes
// read are not the size the file had, it is refused with ChangedWhileReadProblem.
int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem);

inline std::string ChangedWhileReadProblem(const std::string &path) {
  return path + " changed while it was read (a build or a copy still writing it?); run the upgrade again once "
                "the file is complete";
}

// For the tests: called after each chunk read from the file with the bytes read so far in
// that pass, so that a test can change the file at a known point of the reading. Empty (the
// default) in the program.
void SetRegularFileReadStep(std::function<void(size_t bytesRead)> step);
