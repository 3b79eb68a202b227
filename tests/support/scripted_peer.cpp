/*
 * Plays the device at the master end of a pty: a thread polls for bytes, records each with its
 * time, feeds it to the frame finder and answers a well-formed request before it handles the next
 * byte. The constructors start that thread and Stop joins it. One mutex guards the recorded bytes,
 * requests and times, and the getters return copies, so a test can look while the peer runs.
 */
#include "tests/support/scripted_peer.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {
double SecondsBetween(ScriptedPeer::Clock::time_point from, ScriptedPeer::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

// When openpty fails, the path stays empty and no thread starts. The slave end is kept open here
// too, so the master sees no hang-up when the tool closes its own.
ScriptedPeer::ScriptedPeer(Options options) : options_(std::move(options)), ownsPty_(true) {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  tcgetattr(master_, &raw);
  cfmakeraw(&raw);
  tcsetattr(master_, TCSANOW, &raw);
  path_ = name;
  start_ = Clock::now();
  lastByte_ = start_;
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::ScriptedPeer(int master, Options options) : options_(std::move(options)), master_(master) {
  // Set before the thread starts, because the thread reads start_ without the lock.
  start_ = Clock::now();
  lastByte_ = start_;
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  Stop();
  if (!ownsPty_) return;
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// An idle thread ends within about one 20 ms poll, but a scripted delay under way runs to its end
// first. A second call finds nothing to join.
void ScriptedPeer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::Run() {
  uint8_t chunk[512];
  while (!stop_) {
    pollfd watch{master_, POLLIN, 0};
    const int ready = poll(&watch, 1, 20);
    if (ready <= 0 || (watch.revents & POLLIN) == 0) {
      if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the tool's end is closed for now
      continue;
    }
    const ssize_t got = read(master_, chunk, sizeof chunk);
    if (got <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const double seconds = SecondsBetween(start_, Clock::now());
    for (ssize_t i = 0; i < got; ++i) Take(chunk[i], seconds);
  }
}

void ScriptedPeer::Take(uint8_t byte, double seconds) {
  Bytes request;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.push_back(byte);
    byteTimes_.push_back(seconds);
    lastByte_ = Clock::now();
    const FrameFinder::Event event = finder_.Feed(byte);
    if (event == FrameFinder::Event::Started) {
      // The frame is timed from the byte before the one that made the finder report a start.
      frameStart_ = byteTimes_.size() >= 2 ? byteTimes_[byteTimes_.size() - 2] : seconds;
      return;
    }
    if (event != FrameFinder::Event::Ended || !finder_.LastWellFormed()) return;
    request = finder_.LastPayload();
    index = requests_.size();
    requests_.push_back(request);
    requestTimes_.push_back(frameStart_);
  }
  // Called with the lock released, since a script's pauses would otherwise block the getters.
  Reply(index, request);
}

void ScriptedPeer::Reply(size_t index, const Bytes &request) {
  if (!options_.script.empty()) {
    if (index >= options_.script.size()) return;
    if (index < options_.delaysMs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delaysMs[index]));
    const std::vector<Bytes> &pieces = options_.script[index];
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.pauseMs));
      Send(pieces[k]);
    }
    return;
  }
  if (!options_.answer || request.empty()) return;
  Bytes payload;
  if (request[0] == 0x00) {
    for (int i = 0; i < options_.versionPayload; ++i) payload.push_back(static_cast<uint8_t>(0x21 + i));
  } else {
    payload.push_back(request[0]);
  }
  Send(Frame(payload));
}

void ScriptedPeer::Send(const Bytes &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A write may take only part of the bytes; the next round sends the rest, and an error other
    // than EINTR drops it.
    const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::vector<ScriptedPeer::Bytes> ScriptedPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

ScriptedPeer::Bytes ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::vector<double> ScriptedPeer::RequestTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestTimes_;
}

std::vector<double> ScriptedPeer::WakeUpLineTimes() const {
  static const std::string line = "#VANTX_FLASH\r\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<double> times;
  // Adding on the left keeps the unsigned arithmetic from wrapping when fewer than the line's 14
  // bytes have come.
  for (size_t i = 0; i + line.size() <= bytes_.size(); ++i) {
    if (std::memcmp(bytes_.data() + i, line.data(), line.size()) == 0) times.push_back(byteTimes_[i]);
  }
  return times;
}

// With quietMs 100 and the last byte 30 ms ago it sleeps 70 ms, then looks again, as a byte may
// have come meanwhile. Before the first byte, the quiet counts from the peer's start.
void ScriptedPeer::WaitQuiet(int quietMs) const {
  const auto quiet = std::chrono::milliseconds(quietMs);
  for (;;) {
    Clock::time_point last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = lastByte_;
    }
    const Clock::time_point now = Clock::now();
    if (now - last >= quiet) return;
    std::this_thread::sleep_for(last + quiet - now);
  }
}

}  // namespace testsupport
