/*
 * Holds the spool through one open descriptor, on which the flock lock, the reads and the rewrite
 * all work. Open comes first, then Lock, and only then ReadAll and Replace, since neither of those
 * takes the lock itself. The free functions open a path of their own for each call and take no
 * lock, so their callers must keep other processes away. Failures that give a reason build it from
 * errno.
 */
#include "cli/records/spool_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Reads errno, so call it straight after the failure, before another system call can change it.
std::string Reason(const char *what, const std::string &path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Goes on after a short write. A write that puts nothing counts as a failure, so the loop cannot
// spin; bytes written before a failure stay in the file.
int WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

// For "/a/b/spool" this makes "/a", then "/a/b"; the last part is left to open. Results are
// ignored because folders usually exist already, and a folder truly missing makes the later open
// fail.
void MakeFolders(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0700);
}

}  // namespace

SpoolFile::~SpoolFile() { Close(); }

int SpoolFile::Open(const std::string &path, std::string &problem) {
  Close();
  MakeFolders(path);
  // An flock lock belongs to the open file, so a descriptor inherited by a started program could
  // hold it on after Close; O_CLOEXEC prevents that.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) {
    problem = Reason("cannot open the spool", path);
    return -1;
  }
  path_ = path;
  return 0;
}

int SpoolFile::Lock(int waitMs, std::string &problem) {
  if (waitMs < 0) {
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        problem = Reason("cannot lock the spool", path_);
        return -1;
      }
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // The lock is tried before the clock is read, so a wait of 0 still makes one attempt.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem = Reason("cannot lock the spool", path_);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SpoolFile::Unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

int SpoolFile::ReadAll(std::string &content, std::string &problem) {
  content.clear();
  // Reads and rewrites move the descriptor's one offset, so each full read has to go back to the
  // start.
  if (lseek(fd_, 0, SEEK_SET) < 0) {
    problem = Reason("cannot read the spool", path_);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = Reason("cannot read the spool", path_);
      return -1;
    }
    if (got == 0) return 0;
    content.append(buffer, static_cast<size_t>(got));
  }
}

// Truncating does not move the offset: without the seek, the new text would follow a gap of zero
// bytes. A failure after the truncation leaves the file short, so SendSpool saves the waiting
// records in its .keep file first.
int SpoolFile::Replace(const std::string &content, std::string &problem) {
  // In place: the other processes keep the file open to append to it.
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) < 0 || WriteAll(fd_, content.data(), content.size()) != 0 ||
      fsync(fd_) != 0) {
    problem = Reason("cannot rewrite the spool", path_);
    return -1;
  }
  return 0;
}

void SpoolFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string SpoolFolder() {
  const char *state = std::getenv("XDG_STATE_HOME");
  // A relative or empty value is passed over, so the spool does not depend on the working folder.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/vantor2";
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] == '/' ? home : "/tmp") + "/.local/state/vantor2";
}

int AppendToFile(const std::string &path, const std::string &text, bool flush, std::string &problem) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    problem = Reason("cannot open", path);
    return -1;
  }
  int result = WriteAll(fd, text.data(), text.size());
  if (result == 0 && flush && fsync(fd) != 0) result = -1;
  // The reason is built before close, which may change errno.
  if (result != 0) problem = Reason("cannot write", path);
  close(fd);
  return result;
}

int ReadWholeFile(const std::string &path, std::string &content) {
  content.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

void RemoveFile(const std::string &path) { unlink(path.c_str()); }

int RenameFile(const std::string &from, const std::string &to, std::string &problem) {
  // rename swaps the name in one step, so `to` is the old file or the whole new one.
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  problem = Reason("cannot rename", from);
  return -1;
}
