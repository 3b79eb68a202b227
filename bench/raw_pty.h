// A pseudo-terminal pair in raw mode, for benchmarks that open its slave as the tool opens a
// port and play the line on its master.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

struct RawPty {
  int master = -1, slave = -1;
  std::string slavePath;  // empty when no pair could be had

  RawPty() {
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    slavePath = name;
  }
  ~RawPty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  RawPty(const RawPty &) = delete;
  RawPty &operator=(const RawPty &) = delete;
  bool ok() const { return !slavePath.empty(); }
};
