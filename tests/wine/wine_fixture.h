// What the Wine test suites share: a Wine session per test with the virtual device mapped as
// a COM port of the prefix, and small helpers for what the programs print.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/virtual_device.h"
#include "tests/wine/wine_support.h"

namespace winetest {

inline bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The lines of `text` that hold `part`.
inline std::vector<std::string> LinesWith(const std::string &text, const std::string &part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (Contains(line, part)) found.push_back(line);
  return found;
}

// Waits until `done` holds, for at most `timeoutMs`; whether it came to hold.
template <typename Done> bool WaitUntil(Done done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WineTest : public ::testing::Test {
protected:
  void SetUp() override {
    session_ = std::make_unique<WineSession>();
    ASSERT_TRUE(session_->ok()) << session_->error();
  }
  void TearDown() override { session_.reset(); }

  // Starts a virtual device and maps it as COMn.
  void StartDevice(const devsim::Options &options, int com = 5) {
    device_ = std::make_unique<devsim::VirtualDevice>(options);
    ASSERT_TRUE(device_->Start()) << device_->Error();
    session_->LinkCom(com, device_->PortPath());
  }

  std::unique_ptr<devsim::VirtualDevice> device_;  // goes after the session
  std::unique_ptr<WineSession> session_;
};

}  // namespace winetest
