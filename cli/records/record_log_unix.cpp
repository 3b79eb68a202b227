// The result-record log on POSIX systems. O_APPEND makes every write land at the file's end,
// whichever process writes it; an advisory lock on the whole file (fcntl, which the
// interrupt handler may call too) is held while a record is appended, so that what comes
// with it - ending a torn last line first, taking back a record written only in part - sees
// no other appender's record arrive in between.
#include "cli/records/record_log.h"

#include <sys/file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/records/database_log.h"

namespace {

volatile int g_log = -1;
volatile bool g_spool = false;  // --log odbc:...: the file is the spool, written under its lock
// The log is a regular file (not /dev/null): it can be locked, read back and cut.
volatile sig_atomic_t g_regular = 0;

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool IsDevNull(const struct stat &status) {
  struct stat null {};
  return S_ISCHR(status.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         status.st_rdev == null.st_rdev;
}

// A log is a regular file, or /dev/null (records thrown away on purpose). A FIFO, a socket,
// a terminal or another device can block a write for ever or lose records.
bool Acceptable(const struct stat &status) { return S_ISREG(status.st_mode) || IsDevNull(status); }

std::string KindProblem(const std::string &path, mode_t mode) {
  return "the log " + path + " is " + KindOf(mode) +
         ", not a regular file; records go only to a file (or /dev/null), where no reader can hold the "
         "upgrade and none is lost";
}

bool Lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  int result;
  do result = fcntl(fd, F_SETLKW, &lock);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

ssize_t WriteOnce(int fd, const char *data, size_t length) {
  ssize_t put;
  do put = write(fd, data, length);
  while (put < 0 && errno == EINTR);
  return put;
}

}  // namespace

AppendOutcome AppendWholeRecord(int fd, bool regular, const char *line, size_t length) {
  AppendOutcome outcome;
  if (!regular) {
    outcome.written = WriteOnce(fd, line, length);
    outcome.error = outcome.written < 0 ? errno : 0;
    return outcome;
  }
  const bool locked = Lock(fd, F_WRLCK);
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size > 0) {
    // A last line without its line end (a crash, another program, a record cut short
    // before this lock existed) is ended first, so that this record is a line of its own.
    char last = '\n';
    if (pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n') {
      if (WriteOnce(fd, "\n", 1) == 1) {
        outcome.endedTornLine = true;
        ++status.st_size;
      } else {
        outcome.written = -1;
        outcome.error = errno == 0 ? ENOSPC : errno;
        if (locked) Lock(fd, F_UNLCK);
        return outcome;
      }
    }
  }
  const off_t start = status.st_size;
  outcome.written = WriteOnce(fd, line, length);
  outcome.error = outcome.written < 0 ? errno : 0;
  if (outcome.written > 0 && outcome.written != static_cast<long long>(length)) {
    // Part of the record went in: the file is cut back to where it began, so that the log
    // holds whole records only. (A write that took nothing left nothing to take back.)
    // Without the lock another appender's record may follow it; then it stays.
    struct stat after {};
    const bool alone = locked || (fstat(fd, &after) == 0 && after.st_size == start + outcome.written);
    outcome.takenBack = alone && ftruncate(fd, start) == 0;
  }
  if (locked) Lock(fd, F_UNLCK);
  return outcome;
}

int OpenRecordLog(const std::string &logSpec, std::string &problem) {
  std::string path = logSpec;
  if (IsDatabaseLog(logSpec) && OpenDatabaseLog(logSpec, path, problem) != 0) return -1;
  g_spool = IsDatabaseLog(logSpec);
  // Its kind is looked at by name first, so that no device is opened at all; then on the
  // opened descriptor (opened without blocking, so that a FIFO put there meanwhile cannot
  // hold the open).
  struct stat named {};
  if (stat(path.c_str(), &named) == 0 && !Acceptable(named)) {
    problem = KindProblem(path, named.st_mode);
    return -1;
  }
  // Read access too, to see whether the file ends in a whole line; without it the records
  // are still appended.
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    problem = "cannot open the log " + path + " for appending: " + std::strerror(errno);
    return -1;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !Acceptable(opened)) {
    problem = fstat(fd, &opened) != 0 ? "cannot examine the log " + path + ": " + std::strerror(errno)
                                      : KindProblem(path, opened.st_mode);
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  g_regular = S_ISREG(opened.st_mode) ? 1 : 0;
  g_log = fd;
  return 0;
}

bool RecordLogIsOpen() { return g_log >= 0; }

int AppendRecordLine(const std::string &line, std::string &problem) {
  if (g_log < 0) return 0;
  // The spool is also read and rewritten by whoever sends it, under its flock.
  if (g_spool) flock(g_log, LOCK_EX);
  const AppendOutcome outcome = AppendWholeRecord(g_log, g_regular != 0, line.data(), line.size());
  if (g_spool) flock(g_log, LOCK_UN);
  if (outcome.written == static_cast<long long>(line.size())) return 0;
  problem = DescribeShortAppend(outcome, line.size(), std::strerror(outcome.error));
  return -1;
}

int CloseRecordLog(std::string &problem) {
  const int fd = g_log;
  if (fd < 0) return 0;
  g_log = -1;
  int result = 0;
  if (fsync(fd) != 0 && errno != EINVAL) {  // EINVAL: /dev/null, nothing to flush
    problem = std::string("cannot flush the log to the disk: ") + std::strerror(errno);
    result = -1;
  }
  if (close(fd) != 0 && result == 0) {
    problem = std::string("cannot close the log: ") + std::strerror(errno);
    result = -1;
  }
  if (g_spool) SendDatabaseLog();  // the upgrade has ended: the records go to the database now
  return result;
}

void AppendRecordLineAtInterrupt(const char *line, size_t length) {
  const int fd = g_log;
  if (fd < 0) return;
  // The same whole-record rule; fcntl, fstat, pread, write and ftruncate are all safe in a
  // signal handler. A lock this process already holds is its own, so this never waits on it.
  if (g_spool) flock(fd, LOCK_EX);
  AppendWholeRecord(fd, g_regular != 0, line, length);
  fsync(fd);
}
