// Helpers of the link tests: pseudo-terminal pairs, a temporary port map, an in-memory
// byte channel and a scripted peer that answers request frames on the master side.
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
#include "tests/support/port_map.h"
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

// Follows the frames of one direction of the line: true once a frame is complete.
// Keeps the decoded payload (checksum byte dropped) of the last complete frame.
class FrameSplitter {
public:
  bool Feed(uint8_t b) {
    if (!inFrame_) {
      starts_ = (b == 0x0F) ? starts_ + 1 : 0;
      if (starts_ == 2) {
        inFrame_ = true;
        current_.clear();
      }
      return false;
    }
    if (escape_) {
      escape_ = false;
      current_.push_back(b);
      return false;
    }
    if (b == 0x05) {
      escape_ = true;
    } else if (b == 0x04) {
      inFrame_ = false;
      starts_ = 0;
      last_ = current_;
      if (!last_.empty()) last_.pop_back();
      return true;
    } else if (b == 0x0F) {
      inFrame_ = false;
      starts_ = 1;
    } else {
      current_.push_back(b);
    }
    return false;
  }
  const Bytes &LastPayload() const { return last_; }

private:
  bool inFrame_ = false;
  bool escape_ = false;
  int starts_ = 0;
  Bytes current_;
  Bytes last_;
};

// Frame bytes written out by hand, for replies: start pair, escaped payload, checksum
// (or the given one), end byte.
inline Bytes Frame(const Bytes &payload, std::optional<uint8_t> checksum = std::nullopt) {
  Bytes out{0x0F, 0x0F};
  uint8_t sum = 0;
  auto put = [&out](uint8_t b) {
    if (b == 0x04 || b == 0x05 || b == 0x0F) out.push_back(0x05);
    out.push_back(b);
  };
  for (uint8_t b : payload) {
    put(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  put(checksum ? *checksum : static_cast<uint8_t>(0x100 - sum));
  out.push_back(0x04);
  return out;
}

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
    if (splitter.Feed(byte)) {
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
  FrameSplitter splitter;
};

// A device on the master side of a pty, on a thread of its own: records every byte the
// tool sends and answers each complete request frame with the next scripted reply (raw
// line bytes; an empty reply is silence). Stop() before looking at what it recorded.
class ScriptedPeer {
public:
  // delaysMs[i]: how long the i-th reply waits before it goes out (none: at once). The peer
  // reads nothing meanwhile, as a device busy with a request.
  ScriptedPeer(const Pty &pty, std::vector<Bytes> replies, std::vector<int> delaysMs = {})
      : fd_(pty.master()), replies_(std::move(replies)), delaysMs_(std::move(delaysMs)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const Bytes &received() const { return received_; }
  const std::vector<Bytes> &requests() const { return requests_; }

private:
  void Run() {
    FrameSplitter splitter;
    size_t next = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r <= 0) continue;
      if (!(p.revents & POLLIN)) {  // the tool's end is closed for now
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      uint8_t buf[512];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        received_.push_back(buf[i]);
        if (!splitter.Feed(buf[i])) continue;
        requests_.push_back(splitter.LastPayload());
        if (next < replies_.size()) {
          if (next < delaysMs_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs_[next]));
          const Bytes &reply = replies_[next++];
          size_t done = 0;
          while (done < reply.size()) {
            ssize_t w = write(fd_, reply.data() + done, reply.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
          }
        }
      }
    }
  }

  int fd_;
  std::vector<Bytes> replies_;
  std::vector<int> delaysMs_;
  std::atomic<bool> stop_{false};
  Bytes received_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace linktest
