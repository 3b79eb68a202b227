// The port layer's behaviour that every platform shares, as tables of cases: names that
// are refused, exclusive use, the one-byte read (a waiting byte at once, "no byte" after
// the read time-out and not before), every byte value both ways, and mode strings.
//
// On Linux the line's other end is the master of a pseudo-terminal. On Windows (run under
// Wine by vantor2_wine_tests) it is a second COM port: the two ports are the ends of two
// pseudo-terminals whose masters a relay joins, so what one port writes the other reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/port.h"

#ifndef _WIN32
#include "tests/link/link_test_support.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The far end of the line.
class Peer {
public:
  virtual ~Peer() = default;
  virtual void Write(const Bytes &bytes) = 0;
  // Reads until `count` bytes came or nothing more arrives within quietMs.
  virtual Bytes Read(size_t count, int quietMs) = 0;
};

// A line: the port under test (opened by name through the port layer) and its peer.
struct Line {
  std::string portName;  // what OpenComPort gets
  std::unique_ptr<Peer> peer;
};

#ifdef _WIN32
// The peer is the other COM port of the relayed pair, opened through the port layer too.
class ComPeer : public Peer {
public:
  explicit ComPeer(const std::string &name) : port_(OpenComPort(name.c_str(), 19200, 50)) {
    if (port_ >= 0) ApplyModeString(port_, "19200,N,8,1");
  }
  ~ComPeer() override { CloseComPort(port_); }
  bool ok() const { return port_ >= 0; }
  void Write(const Bytes &bytes) override { WritePort(port_, bytes.data(), bytes.size()); }
  Bytes Read(size_t count, int quietMs) override {
    Bytes out;
    auto lastByte = Clock::now();
    while (out.size() < count && MsSince(lastByte) < quietMs) {
      uint8_t b = 0;
      PortRead r = ReadPortByte(port_, b);
      if (r == PortRead::Failed) break;
      if (r == PortRead::Byte) {
        out.push_back(b);
        lastByte = Clock::now();
      }
    }
    return out;
  }

private:
  int32_t port_;
};

std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

Line MakeLine() {
  Line line;
  line.portName = Env("VANTOR2_PORT_A");
  auto peer = std::make_unique<ComPeer>(Env("VANTOR2_PORT_B"));
  if (peer->ok()) line.peer = std::move(peer);
  return line;
}
#else
class PtyPeer : public Peer {
public:
  PtyPeer() = default;
  bool ok() const { return pty_.ok(); }
  const std::string &path() const { return pty_.slavePath(); }
  void Write(const Bytes &bytes) override { pty_.Write(bytes); }
  Bytes Read(size_t count, int quietMs) override { return pty_.Read(count, quietMs); }

private:
  linktest::Pty pty_;
};

Line MakeLine() {
  Line line;
  auto peer = std::make_unique<PtyPeer>();
  if (!peer->ok()) return line;
  line.portName = peer->path();
  line.peer = std::move(peer);
  return line;
}
#endif

class PortBehaviour : public ::testing::Test {
protected:
  void SetUp() override {
    line_ = MakeLine();
    ASSERT_TRUE(line_.peer) << "no line to test on";
    ASSERT_FALSE(line_.portName.empty());
  }
  void TearDown() override {
    for (int32_t port : opened_) CloseComPort(port);
  }
  int32_t Open(uint32_t readTimeoutMs) {
    int32_t port = OpenComPort(line_.portName.c_str(), 19200, readTimeoutMs);
    if (port >= 0) opened_.push_back(port);
    return port;
  }

  Line line_;
  std::vector<int32_t> opened_;
};

// Names refused on every platform. (Linux takes COM1..COM11 in upper case only, Windows
// COM1..COM256 in any case: each platform's own port tests hold those.)
TEST(PortNames, RefusedNamesFailWithoutTouchingAnyDevice) {
  for (const char *name : {"", "COM0", "COM257", "COM01", "COM1 ", " COM1", "COM", "COM1x", "COM-1", "Port Select",
                           "LPT1", "NUL"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    EXPECT_EQ(PortDevicePath(name), "");
    EXPECT_EQ(OpenComPort(name, 19200, 280), -1);
    EXPECT_EQ(LastPortError(), PortError::BadName);
  }
}

TEST_F(PortBehaviour, HeldPortIsBusyUntilClosed) {
  const int32_t first = Open(280);
  ASSERT_GE(first, 0) << LastPortErrorText();
  EXPECT_EQ(OpenComPort(line_.portName.c_str(), 19200, 280), -1);
  EXPECT_EQ(LastPortError(), PortError::Busy);
  EXPECT_NE(LastPortErrorText().find("in use by another program"), std::string::npos) << LastPortErrorText();
  CloseComPort(first);
  opened_.clear();
  EXPECT_GE(Open(280), 0) << LastPortErrorText();
}

// An open port is what its own name leads to, and no other path's device; a path that leads
// nowhere does not hold it either.
TEST_F(PortBehaviour, PortIsStillAtItsOwnPathOnly) {
  const int32_t port = Open(280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  const std::string path = PortDevicePath(line_.portName);
  EXPECT_TRUE(PortStillAt(port, path)) << path;
  EXPECT_TRUE(PortStillAt(port, path)) << "a look does not disturb the port held";
  EXPECT_FALSE(PortLineGone(port));
#ifdef _WIN32
  const char *nowhere = "\\\\.\\COM250";
#else
  const char *nowhere = "/nonexistent-vantor2-port";
#endif
  EXPECT_FALSE(PortStillAt(port, nowhere));
  uint8_t byte = 0;
  EXPECT_NE(ReadPortByte(port, byte), PortRead::Failed) << "the port still reads after the looks";
}

// The read time-out in use, and how long a read may take at most before a test calls it
// hung; the lower bound is exact, the upper one only catches a read that does not return.
struct ReadCase {
  const char *name;
  uint32_t timeoutMs;
  bool byteWaiting;
};

TEST_F(PortBehaviour, OneByteRead) {
  const ReadCase cases[] = {
      {"a waiting byte comes at once, however long the time-out", 5000, true},
      {"a waiting byte comes at once at the link's time-out", 280, true},
      {"no byte: after the link's time-out, not before", 280, false},
      {"no byte: after a shorter time-out, not before", 100, false},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t port = Open(c.timeoutMs);
    ASSERT_GE(port, 0) << LastPortErrorText();
    ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
    if (c.byteWaiting) {
      line_.peer->Write({0x42});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the byte is in the port's input now
    }
    uint8_t b = 0;
    const auto start = Clock::now();
    const PortRead result = ReadPortByte(port, b);
    const double ms = MsSince(start);
    if (c.byteWaiting) {
      EXPECT_EQ(result, PortRead::Byte);
      EXPECT_EQ(b, 0x42);
      EXPECT_LT(ms, 1000.0);
    } else {
      EXPECT_EQ(result, PortRead::NoByte);
      EXPECT_GE(ms, static_cast<double>(c.timeoutMs));
      EXPECT_LT(ms, c.timeoutMs + 2000.0);
    }
    CloseComPort(port);
    opened_.clear();
  }
}

TEST_F(PortBehaviour, ByteThatArrivesDuringTheWaitEndsItAtOnce) {
  const int32_t port = Open(5000);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line_.peer->Write({0x43});
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_LT(MsSince(start), 2500.0);
  EXPECT_EQ(b, 0x43);
  later.join();
}

TEST_F(PortBehaviour, EveryByteValuePassesUnchangedBothWays) {
  const int32_t port = Open(280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  // The frame bytes, flow-control and line-end characters first, then every value.
  const Bytes special{0x04, 0x05, 0x0F, 0x11, 0x13, 0x0A, 0x0D, 0x00, 0xFF, 0x03, 0x1A, 0x7F, 0x0D, 0x0A};
  Bytes all = special;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));

  EXPECT_EQ(WritePort(port, all.data(), all.size()), static_cast<int32_t>(all.size()));
  EXPECT_EQ(line_.peer->Read(all.size(), 1000), all);
  for (uint8_t b : special) ASSERT_EQ(WritePort(port, &b, 1), 1);
  EXPECT_EQ(line_.peer->Read(special.size(), 1000), special);

  line_.peer->Write(all);
  Bytes got;
  for (size_t i = 0; i < all.size(); ++i) {
    uint8_t b = 0;
    ASSERT_EQ(ReadPortByte(port, b), PortRead::Byte) << "byte " << i;
    got.push_back(b);
  }
  EXPECT_EQ(got, all);
  uint8_t extra = 0;
  EXPECT_EQ(ReadPortByte(port, extra), PortRead::NoByte);
  EXPECT_TRUE(line_.peer->Read(1, 50).empty()) << "echo on the line";
}

TEST_F(PortBehaviour, ModeStrings) {
  const int32_t port = Open(280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  const struct {
    const char *mode;
    bool ok;
  } cases[] = {
      {"19200,N,8,1", true},
      {"9600,n,8,1", true},
      {" 19200 , N , 8 , 1 ", true},
      {"", false},
      {"19200", false},
      {"19200,N,8", false},
      {"19200,N,8,1,X", false},
      {"19200,X,8,1", false},
      {"19200,NN,8,1", false},
      {"19200,N,9,1", false},
      {"19200,N,4,1", false},
      {"19200,N,8,3", false},
      {"19200,N,8,0", false},
      {"abc,N,8,1", false},
      {",N,8,1", false},
      {"99999999999,N,8,1", false},
      {"19 200,N,8,1", false},
      {"19200,N,8,1 1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.mode + "\"");
    EXPECT_EQ(ApplyModeString(port, c.mode), c.ok);
  }
  // After the last good one, or a refused one after it, the line still carries bytes.
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  EXPECT_FALSE(ApplyModeString(port, "19200,N,8"));
  const Bytes probe{0x04, 0x0F, 0x05};
  EXPECT_EQ(WritePort(port, probe.data(), probe.size()), 3);
  EXPECT_EQ(line_.peer->Read(probe.size(), 1000), probe);
}

TEST_F(PortBehaviour, DiscardDropsWhatWasReceivedAndNothingLater) {
  const int32_t port = Open(280);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  line_.peer->Write({0x01, 0x02, 0x03});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(DiscardPortInput(port));
  uint8_t b = 0;
  EXPECT_EQ(ReadPortByte(port, b), PortRead::NoByte);
  line_.peer->Write({0x44});
  EXPECT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_EQ(b, 0x44);
}

// A read takes every byte that is waiting at once and hands the rest out from memory: the
// bytes of one piece share its times, and the next read after the piece waits again.
TEST_F(PortBehaviour, ReadTakesEveryWaitingByteAsOnePiece) {
  const int32_t port = Open(100);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  const Bytes sent{0x0F, 0x0F, 0x04, 0x05, 0x11, 0x13, 0x00};
  line_.peer->Write(sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Bytes got;
  PortArrival first{};
  for (size_t i = 0; i < sent.size(); ++i) {
    uint8_t b = 0;
    ASSERT_EQ(ReadPortByte(port, b), PortRead::Byte) << "byte " << i;
    got.push_back(b);
    const PortArrival a = LastPortArrival(port);
    if (i == 0) first = a;
    EXPECT_EQ(a.bytesAfter, sent.size() - 1 - i) << "byte " << i << " did not come in the one piece";
    EXPECT_EQ(a.readAt, first.readAt) << "byte " << i;
    EXPECT_LE(a.notBefore, a.readAt);
  }
  EXPECT_EQ(got, sent);
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPortByte(port, b), PortRead::NoByte);
  EXPECT_GE(MsSince(start), 100.0);
}

// Waiting for the first byte ends as soon as it comes; the read does not wait for more.
TEST_F(PortBehaviour, ReadReturnsTheFirstByteWithoutWaitingForMore) {
  const int32_t port = Open(5000);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line_.peer->Write({0x21});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    line_.peer->Write({0x22});
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_LT(MsSince(start), 1200.0) << "the read waited for more than the first byte";
  EXPECT_EQ(b, 0x21);
  EXPECT_EQ(LastPortArrival(port).bytesAfter, 0u);
  EXPECT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_EQ(b, 0x22);
  later.join();
}

// Dropping the input drops what the port took from the driver and has not handed out yet,
// and what the driver still holds, and counts both.
TEST_F(PortBehaviour, DiscardDropsTheBufferedBytesTooAndCountsThem) {
  const int32_t port = Open(100);
  ASSERT_GE(port, 0) << LastPortErrorText();
  ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
  line_.peer->Write({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint8_t b = 0;
  ASSERT_EQ(ReadPortByte(port, b), PortRead::Byte);
  ASSERT_EQ(b, 0x01);
  line_.peer->Write({0x07, 0x08, 0x09});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t dropped = 0;
  EXPECT_TRUE(DiscardPortInput(port, &dropped));
  EXPECT_EQ(dropped, 8u);
  EXPECT_EQ(ReadPortByte(port, b), PortRead::NoByte);
  line_.peer->Write({0x44});
  EXPECT_EQ(ReadPortByte(port, b), PortRead::Byte);
  EXPECT_EQ(b, 0x44);
}

TEST(PortHandles, HandlesThatHoldNoPortFail) {
  const uint8_t byte = 0x11;
  for (int32_t handle : {PortNotOpened, int32_t{-1}, int32_t{0}, int32_t{12345}}) {
    SCOPED_TRACE(handle);
    uint8_t b = 0;
    EXPECT_EQ(ReadPortByte(handle, b), PortRead::Failed);
    EXPECT_EQ(WritePort(handle, &byte, 1), -1);
    EXPECT_FALSE(ApplyModeString(handle, "19200,N,8,1"));
    EXPECT_FALSE(DiscardPortInput(handle));
    EXPECT_FALSE(PortLineGone(handle));
    EXPECT_FALSE(PortStillAt(handle, PortDevicePath("COM1")));
    CloseComPort(handle);  // does nothing
  }
}

}  // namespace
