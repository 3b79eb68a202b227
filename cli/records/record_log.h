// --log FILE: every port's result record appended to FILE as one line. Several stations
// (and the processes of one several-port run) may share the file: it is opened for
// appending, and each record goes out in a single write, so lines never interleave; the
// file is flushed to the disk when the run ends. The log holds whole records only: a
// record the file took only in part (a full disk) is taken back, and a last line found
// without its line end (a crash, another program) is ended before the next record. Only a
// regular file (or /dev/null) is taken: a FIFO, a socket or a device could hold the tool
// in open() or write() for ever, or lose records. The handle is process-wide so that the
// interrupt handler can append the record of an upgrade cut short. One implementation file
// per platform: record_log_unix.cpp (O_APPEND, fcntl locks, fsync),
// record_log_win.cpp (writes at the end of the file, LockFileEx, FlushFileBuffers); what they
// say of a record that fell short is record_log_text.cpp.
#pragma once

#include <cstddef>
#include <string>

// Opens (creating it when missing) FILE for appending, never blocking. Returns 0, or -1 with
// the reason (it cannot be opened, or it is not a regular file or /dev/null).
int OpenRecordLog(const std::string &path, std::string &problem);
bool RecordLogIsOpen();

// Appends `line` (a record with its line end) in one write. Returns 0, or -1 with the
// reason (a write that fell short, a full disk), which says whether the part written was
// taken back.
int AppendRecordLine(const std::string &line, std::string &problem);

// Flushes the file to the disk and closes it. Returns 0, or -1 with the reason. No effect
// when no log is open.
int CloseRecordLog(std::string &problem);

// For the interrupt handler: appends in one write and flushes to the disk, without
// allocating; errors are ignored (the process is ending).
void AppendRecordLineAtInterrupt(const char *line, size_t length);

// What became of one record appended to a log.
struct AppendOutcome {
  long long written = 0;       // bytes of the record the file took; -1 when the write failed
  int error = 0;               // errno (POSIX) or GetLastError() (Windows) of a failed write
  bool endedTornLine = false;  // the file's last line had no line end: one was added first
  bool takenBack = false;      // a part written was cut off again
};

// The rule of the log for one record: under a lock of the whole file (`regular`), a torn
// last line is ended first, then the record is written in one write at the file's end, and
// a part of it is cut off again. Allocates nothing (the interrupt handler uses it). Without
// `regular` (/dev/null, NUL) the record is only written.
#ifdef _WIN32
// `file`: a HANDLE that can read, write and append (record_log_win.cpp).
AppendOutcome AppendWholeRecord(void *file, bool regular, const char *line, size_t length);
#else
// `fd`: opened with O_APPEND.
AppendOutcome AppendWholeRecord(int fd, bool regular, const char *line, size_t length);
#endif

// Why a record did not go in whole, and what became of the part that did; `errorText`
// says what the system said of a failed write.
std::string DescribeShortAppend(const AppendOutcome &outcome, size_t length, const std::string &errorText);
