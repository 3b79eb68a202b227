// Opening the file that LoadImageFromFile reads, one implementation file per platform.
// Only a regular file is opened: a FIFO with no writer or a device could block the caller
// for ever, and a directory holds no lines.
#pragma once

#include <cstdio>

// Opens `path` for reading text, or returns nullptr when it is not a regular file or cannot
// be opened. On Windows the path is UTF-8, so that every file name the open-file dialog
// gives can be reached (the system's 8-bit code page holds only some); elsewhere it is the
// system's own bytes.
std::FILE *OpenRegularTextFile(const char *path);
