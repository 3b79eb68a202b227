// The result-record log on POSIX systems: O_APPEND makes every write land whole at the
// file's end, whichever process writes it.
#include "record_log.h"

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/database_log.h"

namespace {

volatile int g_log = -1;
volatile bool g_spool = false;  // --log odbc:...: the file is the spool, written under its lock

}  // namespace

int OpenRecordLog(const std::string &logSpec, std::string &problem) {
  std::string path = logSpec;
  if (IsDatabaseLog(logSpec) && OpenDatabaseLog(logSpec, path, problem) != 0) return -1;
  g_spool = IsDatabaseLog(logSpec);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    problem = "cannot open the log " + path + " for appending: " + std::strerror(errno);
    return -1;
  }
  g_log = fd;
  return 0;
}

bool RecordLogIsOpen() { return g_log >= 0; }

int AppendRecordLine(const std::string &line, std::string &problem) {
  if (g_log < 0) return 0;
  ssize_t put;
  if (g_spool) flock(g_log, LOCK_EX);
  do put = write(g_log, line.data(), line.size());
  while (put < 0 && errno == EINTR);
  if (g_spool) flock(g_log, LOCK_UN);
  if (put == static_cast<ssize_t>(line.size())) return 0;
  problem = put < 0 ? std::string("cannot write to the log: ") + std::strerror(errno)
                    : "the log took only " + std::to_string(put) + " of the record's " + std::to_string(line.size()) +
                          " bytes (is the disk full?)";
  return -1;
}

int CloseRecordLog(std::string &problem) {
  const int fd = g_log;
  if (fd < 0) return 0;
  g_log = -1;
  int result = 0;
  if (fsync(fd) != 0 && errno != EINVAL) {  // EINVAL: a pipe or a terminal, nothing to flush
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
  if (g_spool) flock(fd, LOCK_EX);
  ssize_t ignored = write(fd, line, length);
  (void)ignored;
  fsync(fd);
}
