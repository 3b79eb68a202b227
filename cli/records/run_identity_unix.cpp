// The host name and random bytes on POSIX systems: gethostname and /dev/urandom.
#include "cli/records/run_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

std::string HostName() {
  // The array starts zeroed and the call gets one byte less than its size, so a name cut to fit
  // still ends in a null.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string NewRunId() {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  uint8_t bytes[16];
  size_t got = 0;
  // A read may bring fewer bytes than asked. Each pass continues at `got`, and a signal only
  // repeats it.
  while (got < sizeof bytes) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != sizeof bytes) return "";
  std::string id;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    id += digits;
  }
  return id;
}
