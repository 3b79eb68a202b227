// The tool's end of the line, as the device tests use it: plain termios on the pty slave,
// frames built by hand, and the tool's receiver rules applied to what came back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame.h"

namespace toolside {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline const Bytes WakeUpLine = {'#', 'V', 'A', 'N', 'T', 'X', '_', 'F', 'L', 'A', 'S', 'H', '\r', '\n'};

using testsupport::Frame;

// Bytes that came back after a request, each with its arrival time.
struct Timeline {
  Clock::time_point sent;
  std::vector<std::pair<uint8_t, Clock::time_point>> bytes;
  bool closed = false;  // the line failed (hang-up)

  Bytes Raw() const {
    Bytes out;
    for (auto &b : bytes) out.push_back(b.first);
    return out;
  }
  double MsFromSent(size_t i) const {
    return std::chrono::duration<double, std::milli>(bytes[i].second - sent).count();
  }
  double MaxGapMs() const {
    double gap = 0;
    for (size_t i = 1; i < bytes.size(); ++i)
      gap = std::max(gap, std::chrono::duration<double, std::milli>(bytes[i].second - bytes[i - 1].second).count());
    return gap;
  }
};

// The tool's receiver over a timeline: the count stored (payload and checksum) or
// -2 (no byte within the read time-out), -3 (beyond the capacity), -4 (bad sum).
// timeoutMs < 0 ignores time; capacity 0 ignores size.
inline int Receive(const Timeline &t, Bytes &stored, int timeoutMs = 280, size_t capacity = 256,
                   size_t *frameStart = nullptr, size_t *frameEnd = nullptr) {
  enum { Hunt2, Hunt1, In, Esc } s = Hunt2;
  uint8_t sum = 0;
  auto last = t.sent;
  stored.clear();
  for (size_t i = 0; i < t.bytes.size(); ++i) {
    const uint8_t b = t.bytes[i].first;
    const Clock::time_point at = t.bytes[i].second;
    if (timeoutMs >= 0 && at - last > std::chrono::milliseconds(timeoutMs)) return -2;
    last = at;
    auto store = [&]() {
      if (capacity && stored.size() == capacity) return false;
      stored.push_back(b);
      sum = static_cast<uint8_t>(sum + b);
      s = In;
      return true;
    };
    switch (s) {
      case Hunt2: s = b == 0x0F ? Hunt1 : Hunt2; break;
      case Hunt1:
        if (b == 0x0F) {
          s = In;
          stored.clear();
          sum = 0;
          if (frameStart) *frameStart = i - 1;
        } else {
          s = Hunt2;
        }
        break;
      case In:
        if (b == 0x04) {
          if (frameEnd) *frameEnd = i;
          return sum == 0 ? static_cast<int>(stored.size()) : -4;
        }
        if (b == 0x05) s = Esc;
        else if (b == 0x0F) s = Hunt1;
        else if (!store()) return -3;
        break;
      case Esc:
        if (!store()) return -3;
        break;
    }
  }
  return -2;
}

class Line {
public:
  explicit Line(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Write(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what is waiting now, without waiting.
  void Drain() {
    pending_.clear();
    uint8_t buf[512];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(fd_, buf, sizeof buf) > 0) {
    }
  }

  // Reads exactly count bytes (what is left over stays queued); fewer if none come for
  // timeoutMs.
  Bytes ReadBytes(size_t count, int timeoutMs = 5000) {
    Bytes out;
    while (out.size() < count) {
      if (!pending_.empty()) {
        out.push_back(pending_.front().first);
        pending_.erase(pending_.begin());
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      uint8_t b;
      if (poll(&p, 1, timeoutMs) <= 0 || read(fd_, &b, 1) != 1) break;
      out.push_back(b);
    }
    return out;
  }

  // Collects bytes until a complete frame has come (by the hunt, time and size aside), the
  // line fails, or no byte came for quietMs.
  // Bytes after that frame stay for the next call.
  Timeline Collect(Clock::time_point sent, int quietMs = 1000) {
    Timeline t;
    t.sent = sent;
    t.bytes.swap(pending_);
    for (;;) {
      Bytes stored;
      size_t end = 0;
      if (Receive(t, stored, -1, 0, nullptr, &end) != -2) {
        pending_.assign(t.bytes.begin() + static_cast<long>(end) + 1, t.bytes.end());
        t.bytes.resize(end + 1);
        return t;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, quietMs);
      if (r == 0) return t;
      uint8_t buf[512];
      const ssize_t n = (p.revents & POLLIN) ? read(fd_, buf, sizeof buf) : -1;
      if (n <= 0) {
        t.closed = true;
        return t;
      }
      const auto now = Clock::now();
      for (ssize_t i = 0; i < n; ++i) t.bytes.emplace_back(buf[i], now);
    }
  }

  // Sends one request frame and collects what comes back.
  Timeline Exchange(const Bytes &payload, int quietMs = 1000) {
    const auto sent = Clock::now();
    if (!Write(Frame(payload))) {
      Timeline t;
      t.closed = true;
      return t;
    }
    return Collect(sent, quietMs);
  }

  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::vector<std::pair<uint8_t, Clock::time_point>> pending_;
};

// Polls cond every few milliseconds until it holds or the time is up.
template <class Cond>
bool WaitFor(Cond cond, int timeoutMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Parses Intel HEX into address -> byte, checking every record's checksum.
inline bool ParseHex(const std::string &text, std::map<uint32_t, uint8_t> &mem, std::string &why) {
  std::istringstream in(text);
  std::string l;
  uint32_t base = 0;
  bool eof = false;
  while (std::getline(in, l)) {
    if (eof) return why = "data after EOF", false;
    if (l.size() < 11 || l[0] != ':' || l.size() % 2 != 1) return why = "bad line " + l, false;
    Bytes r;
    for (size_t i = 1; i < l.size(); i += 2) r.push_back(static_cast<uint8_t>(std::stoi(l.substr(i, 2), nullptr, 16)));
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0 || r.size() != r[0] + 5u) return why = "bad checksum or length " + l, false;
    const uint32_t addr = r[1] << 8 | r[2];
    if (r[3] == 0x00) {
      for (size_t i = 0; i < r[0]; ++i) mem[base + addr + i] = r[4 + i];
    } else if (r[3] == 0x04) {
      base = static_cast<uint32_t>(r[4] << 8 | r[5]) << 16;
    } else if (r[3] == 0x01) {
      eof = true;
    } else {
      return why = "unexpected record " + l, false;
    }
  }
  if (!eof) return why = "no EOF record", false;
  return true;
}

}  // namespace toolside
