// A device on the master side of a pseudo-terminal, on a thread of its own: records every
// byte the tool sends with its time, finds the request frames as the bootloader does and
// answers each well-formed one, either as the bootloader usually does or from a script of
// replies (each in pieces, with delays), as the test asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame.h"

namespace testsupport {

class ScriptedPeer {
public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Without a script: each request gets the bootloader's usual reply (the version
    // request `versionPayload` bytes, every other request its command byte), or none.
    bool answer = true;
    int versionPayload = 4;
    // The i-th request gets script[i], its pieces each in one write, `pauseMs` apart, after
    // delaysMs[i] (none: at once); no piece is silence, and so is every request past the
    // script. The peer reads nothing meanwhile, as a device busy with a request.
    std::vector<std::vector<Bytes>> script = {};
    std::vector<int> delaysMs = {};
    int pauseMs = 0;
  };

  // On a pty of its own, both ends raw; the tool opens PortPath().
  explicit ScriptedPeer(Options options);
  // On the master side of a pty the test keeps (and closes).
  ScriptedPeer(int master, Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  // Ends the peer's thread; what it recorded stays.
  void Stop();

  const std::string &PortPath() const { return path_; }
  // Well-formed requests (payload without the checksum byte), in order.
  std::vector<Bytes> Requests() const;
  // Every byte the tool sent.
  Bytes Received() const;
  // Seconds since the peer started at which each wake-up line began.
  std::vector<double> WakeUpLineTimes() const;
  // Seconds since start of the first byte of each well-formed request.
  std::vector<double> RequestTimes() const;
  // Waits until no byte has arrived for `quietMs`.
  void WaitQuiet(int quietMs) const;

private:
  void Run();
  void Take(uint8_t byte, double seconds);
  void Reply(size_t index, const Bytes &request);
  void Send(const Bytes &bytes);

  Options options_;
  bool ownsPty_ = false;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  Bytes bytes_;
  std::vector<double> byteTimes_;
  std::vector<Bytes> requests_;
  std::vector<double> requestTimes_;
  Clock::time_point lastByte_;
  FrameFinder finder_;
  double frameStart_ = 0;
};

// A script of whole replies, one a request, with optional delays; silence after it.
inline ScriptedPeer::Options ScriptedReplies(std::vector<std::vector<uint8_t>> replies, std::vector<int> delaysMs = {}) {
  ScriptedPeer::Options options;
  options.answer = false;
  for (std::vector<uint8_t> &reply : replies) options.script.push_back({std::move(reply)});
  options.delaysMs = std::move(delaysMs);
  return options;
}

}  // namespace testsupport
