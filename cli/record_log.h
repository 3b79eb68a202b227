// --log FILE: every port's result record appended to FILE as one line. Several stations
// (and the processes of one several-port run) may share the file: it is opened for
// appending, and each record goes out in a single write, so lines never interleave; the
// file is flushed to the disk when the run ends. The handle is process-wide so that the
// interrupt handler can append the record of an upgrade cut short. One implementation file
// per platform: record_log_posix.cpp (O_APPEND, fsync), record_log_win.cpp
// (FILE_APPEND_DATA, FlushFileBuffers).
#pragma once

#include <cstddef>
#include <string>

// Opens (creating it when missing) FILE for appending. Returns 0, or -1 with the reason.
int OpenRecordLog(const std::string &path, std::string &problem);
bool RecordLogIsOpen();

// Appends `line` (a record with its line end) in one write. Returns 0, or -1 with the
// reason (a write that fell short, a full disk).
int AppendRecordLine(const std::string &line, std::string &problem);

// Flushes the file to the disk and closes it. Returns 0, or -1 with the reason. No effect
// when no log is open.
int CloseRecordLog(std::string &problem);

// For the interrupt handler: appends in one write and flushes to the disk, without
// allocating; errors are ignored (the process is ending).
void AppendRecordLineAtInterrupt(const char *line, size_t length);
