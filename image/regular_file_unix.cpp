// Reading a regular file on Unix systems: its kind is checked by name first, then again on
// the opened descriptor (opened non-blocking, so that even a FIFO swapped in between cannot
// block the open), and only then is it read - twice, to see that it held still.
#include "image/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

std::function<void(size_t)> g_readStep;

std::string KindProblem(const std::string &path, const char *kind) {
  return path + " is " + kind + ", not a regular file; the tool reads only whole files";
}

const char *KindOf(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
  case file_type::directory: return "a directory";
  case file_type::fifo: return "a FIFO (named pipe)";
  case file_type::character: return "a character device";
  case file_type::block: return "a block device";
  case file_type::socket: return "a socket";
  default: return "not a file";
  }
}

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string ErrnoProblem(const std::string &path, int err) {
  return "cannot read " + path + ": " + std::strerror(err);
}

bool SameSizeAndTime(const struct stat &a, const struct stat &b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the descriptor to its end; false with errno set on a failed read, or with EFBIG
// when the file grows past the limit while it is read.
bool ReadAll(int fd, std::string &bytes) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + static_cast<size_t>(got) > RegularFileLimit) {
      errno = EFBIG;
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(got));
    if (g_readStep) g_readStep(bytes.size());
  }
}

}  // namespace

void SetRegularFileReadStep(std::function<void(size_t bytesRead)> step) { g_readStep = std::move(step); }

int ReadRegularFile(const std::string &path, std::string &bytes, std::string &problem) {
  bytes.clear();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) {
    problem = ErrnoProblem(path, error.value());
    return -1;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    problem = KindProblem(path, KindOf(status.type()));
    return -1;
  }

  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    problem = ErrnoProblem(path, errno);
    return -1;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    problem = ErrnoProblem(path, errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(opened.st_mode)) {  // swapped for something else since the first look
    problem = KindProblem(path, KindOf(opened.st_mode));
    close(fd);
    return -1;
  }
  const bool tooLarge = static_cast<unsigned long long>(opened.st_size) > RegularFileLimit;
  // Read twice from the start, and compare the second reading and the file's size and
  // modification time with the first: a file being written meanwhile is not taken.
  std::string again;
  bool read = !tooLarge && ReadAll(fd, bytes);
  if (read) read = lseek(fd, 0, SEEK_SET) == 0 && ReadAll(fd, again);
  const int err = errno;
  struct stat after {};
  const bool stable = read && fstat(fd, &after) == 0 && SameSizeAndTime(opened, after) && again == bytes &&
                      static_cast<unsigned long long>(opened.st_size) == bytes.size();
  close(fd);
  if (tooLarge || (!read && err == EFBIG)) {
    bytes.clear();
    problem = path + " is larger than " + std::to_string(RegularFileLimit >> 20) +
              " MiB; no firmware image for the device is that large";
    return -1;
  }
  if (!read) {
    bytes.clear();
    problem = ErrnoProblem(path, err);
    return -1;
  }
  if (!stable) {
    bytes.clear();
    problem = ChangedWhileReadProblem(path);
    return RegularFileChanged;
  }
  return 0;
}

// The C library reads text as it is stored here: the same bytes.
int ReadRegularTextFile(const std::string &path, std::string &text, std::string &problem) {
  return ReadRegularFile(path, text, problem);
}
