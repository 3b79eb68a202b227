#include "tests/upgrade/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "upgrade/upgrade.h"

namespace testsupport {

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------
TableGuard::TableGuard() : saved_(std::make_unique<ImageTableData>(ImageTable)) {}
TableGuard::~TableGuard() { ImageTable = *saved_; }

void FillTable(const std::vector<Byte> &records) {
  ImageTable.RecordCount = 0;
  for (const Byte &record : records) {
    ImageRecord &entry = ImageTable.Records[ImageTable.RecordCount];
    entry.Address = record.address;
    entry.Value = record.value;
    entry.SourceLine = 1;
    ++ImageTable.RecordCount;
  }
}

std::vector<Byte> Consecutive(uint32_t first, int count, uint8_t value) {
  std::vector<Byte> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back({first + static_cast<uint32_t>(i), static_cast<uint8_t>(value + i)});
  return bytes;
}

std::vector<Byte> Blank(uint32_t first, int count) {
  std::vector<Byte> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back({first + static_cast<uint32_t>(i), 0xFF});
  return bytes;
}

std::vector<Byte> Join(std::initializer_list<std::vector<Byte>> parts) {
  std::vector<Byte> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  char item[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += item;
  }
  return text;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> frame{0x0F, 0x0F};
  auto put = [&frame](uint8_t byte) {
    if (byte == 0x04 || byte == 0x05 || byte == 0x0F) frame.push_back(0x05);
    frame.push_back(byte);
  };
  uint8_t sum = 0;
  for (uint8_t byte : payload) {
    put(byte);
    sum = static_cast<uint8_t>(sum + byte);
  }
  put(static_cast<uint8_t>(-sum));
  frame.push_back(0x04);
  return frame;
}

// ---------------------------------------------------------------------------------------
ScriptedPeer::ScriptedPeer(Options options) : options_(options) {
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

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void ScriptedPeer::Run() {
  uint8_t chunk[512];
  while (!stop_) {
    pollfd watch{master_, POLLIN, 0};
    const int ready = poll(&watch, 1, 20);
    if (ready <= 0 || (watch.revents & POLLIN) == 0) {
      if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader yet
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
  std::vector<uint8_t> complete;
  bool haveFrame = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.push_back(byte);
    byteTimes_.push_back(seconds);
    lastByte_ = Clock::now();

    if (!inFrame_) {
      if (byte == 0x0F) {
        if (--startCounter_ == 0) {
          inFrame_ = true;
          escaped_ = false;
          frame_.clear();
          frameStart_ = byteTimes_.size() >= 2 ? byteTimes_[byteTimes_.size() - 2] : seconds;
        }
      } else {
        startCounter_ = 2;
      }
      return;
    }
    if (escaped_) {
      escaped_ = false;
      frame_.push_back(byte);
      return;
    }
    if (byte == 0x05) {
      escaped_ = true;
    } else if (byte == 0x0F) {
      inFrame_ = false;
      startCounter_ = 1;
    } else if (byte == 0x04) {
      inFrame_ = false;
      startCounter_ = 2;
      uint8_t sum = 0;
      for (uint8_t b : frame_) sum = static_cast<uint8_t>(sum + b);
      if (sum == 0 && !frame_.empty()) {
        complete.assign(frame_.begin(), frame_.end() - 1);
        requests_.push_back(complete);
        requestTimes_.push_back(frameStart_);
        haveFrame = true;
      }
    } else {
      frame_.push_back(byte);
    }
  }
  if (haveFrame && options_.answer) Reply(complete);
}

void ScriptedPeer::Reply(const std::vector<uint8_t> &request) {
  std::vector<uint8_t> payload;
  if (!request.empty() && request[0] == 0x00) {
    for (int i = 0; i < options_.versionPayload; ++i) payload.push_back(static_cast<uint8_t>(0x21 + i));
  } else if (!request.empty()) {
    payload.push_back(request[0]);
  }
  const std::vector<uint8_t> frame = Frame(payload);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = write(master_, frame.data() + sent, frame.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::vector<std::vector<uint8_t>> ScriptedPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<uint8_t> ScriptedPeer::Bytes() const {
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
  for (size_t i = 0; i + line.size() <= bytes_.size(); ++i) {
    if (std::memcmp(bytes_.data() + i, line.data(), line.size()) == 0) times.push_back(byteTimes_[i]);
  }
  return times;
}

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

// ---------------------------------------------------------------------------------------
void RecordingView::ShowStatus() {
  HeadlessUpgradeView::ShowStatus();
  ++showStatusCalls;
}

void RecordingView::SetStatusText(const std::string &text) {
  HeadlessUpgradeView::SetStatusText(text);
  texts.push_back({Colour(), text, Clock::now()});
}

void RecordingView::SetProgress(int position) {
  HeadlessUpgradeView::SetProgress(position);
  if (position == 0) {
    ++resets;
  } else {
    ++advances;
    lastAdvance = Clock::now();
    if (advancesWhenFull == 0 && Progress() == ProgressMaximum) advancesWhenFull = advances;
  }
}

void RecordingView::ArmStartTimer() {
  HeadlessUpgradeView::ArmStartTimer();
  arms.push_back(Clock::now());
}

void RecordingView::DisarmStartTimer() {
  HeadlessUpgradeView::DisarmStartTimer();
  ++disarms;
}

ViewScope::ViewScope(UpgradeView *view) { SetUpgradeView(view); }
ViewScope::~ViewScope() { SetUpgradeView(nullptr); }

int CompareImageWithMemory(const std::vector<uint8_t> &program, const std::vector<uint8_t> &eeprom, int &wrong) {
  int compared = 0;
  wrong = 0;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const uint8_t value = static_cast<uint8_t>(r.Value & 0xFF);
    if (r.Address >= 0x200 && r.Address <= 0x262F) {
      ++compared;
      if (program.at(r.Address) != value) ++wrong;
    } else if (r.Address >= 0xF00080 && r.Address <= 0xF000FF) {
      ++compared;
      if (eeprom.at(r.Address & 0xFF) != value) ++wrong;
    }
  }
  return compared;
}

}  // namespace testsupport
