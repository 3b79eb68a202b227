// Helpers of the link tests: pseudo-terminal pairs, a temporary port map, an in-memory
// byte channel; the frames and the scripted peer on the master side are tests/support's.
#pragma once

#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/codec.h"
#include "tests/support/frame.h"
#include "tests/support/port_map.h"
#include "tests/support/scripted_peer.h"
#include "link/port.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A pseudo-terminal pair. The test keeps the master; the slave is closed again at once
// (after optional settings) and opened by path through the port layer, like a device.
class Pty {
public:
  // The slave keeps the cooked defaults of a fresh terminal (ICRNL, ECHO, OPOST, ICANON,
  // IXON...) so that the port layer has to make it raw. speed: initial rate of the slave.
  explicit Pty(speed_t speed = B9600) {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    slavePath_ = name;
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    tcgetattr(slave, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string &slavePath() const { return slavePath_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void Write(const Bytes &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until `count` bytes came or nothing more arrives within quietMs.
  Bytes Read(size_t count, int quietMs = 1000) const {
    Bytes out;
    while (out.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) break;
      uint8_t buf[512];
      ssize_t n = read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

private:
  int master_ = -1;
  std::string slavePath_;
};

using testsupport::PortMap;

using testsupport::Frame;
using testsupport::FrameFinder;
using testsupport::ScriptedPeer;
using testsupport::ScriptedReplies;

// The device side in memory: what the codec writes is recorded; after each complete
// request frame the next scripted reply (raw line bytes) becomes readable. Reading past
// the available input gives NoByte, or Failed once failReads is set.
class MemoryChannel : public ByteChannel {
public:
  PortRead ReadByte(uint8_t &byte) override {
    ++reads;
    if (input.empty()) return failWhenEmpty ? PortRead::Failed : PortRead::NoByte;
    byte = input.front();
    input.pop_front();
    return PortRead::Byte;
  }
  bool WriteByte(uint8_t byte) override {
    ++writeCalls;
    if (failWriteAt && writeCalls == failWriteAt) return false;
    written.push_back(byte);
    if (splitter.Feed(byte) == FrameFinder::Event::Ended) {
      ++requests;
      if (!replies.empty()) {
        input.insert(input.end(), replies.front().begin(), replies.front().end());
        replies.pop_front();
      }
    }
    return true;
  }

  std::deque<uint8_t> input;
  std::deque<Bytes> replies;
  bool failWhenEmpty = false;
  uint32_t failWriteAt = 0;  // 1-based write call that fails; 0: none
  Bytes written;
  uint32_t writeCalls = 0;
  uint64_t reads = 0;
  uint32_t requests = 0;
  FrameFinder splitter;
};

}  // namespace linktest
