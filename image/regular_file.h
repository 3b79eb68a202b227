// Reading a file the user named, whole, into memory - only when it is a regular file.
// A FIFO, a directory or a device is refused before anything reads from it, so a pipe with
// no writer (or a terminal) can never hold the tool. Both HEX loaders read their file through
// it: the window's open button (LoadImageFromFile) and the console's --hex. One
// implementation file per platform, chosen in CMake: regular_file_unix.cpp,
// regular_file_win.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Files larger than this are refused unread: no firmware image for the device comes near.
inline constexpr size_t RegularFileLimit = 32u << 20;

// ReadRegularFile's result for a file that changed while it was read.
inline constexpr int RegularFileChanged = -2;

// Returns 0 with the file's bytes, or a negative code with `problem`, a sentence without a
// final full stop that names the path and what is wrong ("... is a directory, not a file"):
// RegularFileChanged (see below), or -1 for every other refusal. `bytes` is empty then.
//
// A file that changes while it is read (a build writing it, a copy still arriving) would
// give the start of one version and the rest of another. The file is read twice from the
// start through the same open file, and its size and modification time are taken before
// and after; when the two readings differ, or the size or the time changed, or the bytes
// read are not the size the file had, it is refused with RegularFileChanged and
// ChangedWhileReadProblem.
//
// On Windows the path is in the system's code page, as a console program's command line
// gives it; elsewhere it is the system's own bytes.
int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem);

// The same for the window's open button: on Windows the path is UTF-8 (so that every name
// the open-file dialog gives can be reached; the system's code page holds only some), and
// the text comes as the C library's text mode reads a file there (a CR LF pair is one LF, a
// Ctrl-Z ends the text), as the window's loader has always read its file. Elsewhere it is
// ReadRegularFile.
int ReadRegularTextFile(const std::string &path, std::string &text, std::string &problem);

inline std::string ChangedWhileReadProblem(const std::string &path) {
  return path + " changed while it was read (a build or a copy still writing it?); run the upgrade again once "
                "the file is complete";
}

// For the tests: called after each chunk read from the file with the bytes read so far in
// that pass, so that a test can change the file at a known point of the reading. Empty (the
// default) in the program.
void SetRegularFileReadStep(std::function<void(size_t bytesRead)> step);
