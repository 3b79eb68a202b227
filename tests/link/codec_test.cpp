// Frame codec and Transact: frames byte-exact in both directions, from memory and over a
// pseudo-terminal, the attempts of Transact and the bound of the hunt.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "link/codec.h"
#include "tests/link/link_test_support.h"
#include "link/port.h"

using namespace linktest;

namespace {

struct SendCase {
  const char *what;
  Bytes payload;
  Bytes line;
};

const SendCase sendCases[] = {
    {"version request", {0x00, 0x02}, {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}},
    {"end byte escaped", {0x04}, {0x0F, 0x0F, 0x05, 0x04, 0xFC, 0x04}},
    {"checksum 0x0F escaped", {0xF1}, {0x0F, 0x0F, 0xF1, 0x05, 0x0F, 0x04}},
    {"empty payload", {}, {0x0F, 0x0F, 0x00, 0x04}},
    {"start and escape bytes escaped", {0x0F, 0x05}, {0x0F, 0x0F, 0x05, 0x0F, 0x05, 0x05, 0xEC, 0x04}},
    {"checksum 0x04 escaped", {0xFC}, {0x0F, 0x0F, 0xFC, 0x05, 0x04, 0x04}},
    {"checksum 0x05 escaped", {0xFB}, {0x0F, 0x0F, 0xFB, 0x05, 0x05, 0x04}},
    {"sum wraps, other bytes plain", {0x80, 0x80, 0x11, 0x13}, {0x0F, 0x0F, 0x80, 0x80, 0x11, 0x13, 0xDC, 0x04}},
};

TEST(SendFrame, WritesEachFrameByteExactOneByteEachCall) {
  for (const auto &c : sendCases) {
    SCOPED_TRACE(c.what);
    MemoryChannel channel;
    EXPECT_EQ(SendFrame(channel, c.payload.data(), static_cast<uint16_t>(c.payload.size())),
              static_cast<int32_t>(c.payload.size()));
    EXPECT_EQ(channel.written, c.line);
    EXPECT_EQ(channel.writeCalls, c.line.size());
  }
}

TEST(SendFrame, FailingWriteStopsAtOnceLeavingThePartialFrame) {
  const Bytes payload{0x04, 0x22};
  const Bytes line{0x0F, 0x0F, 0x05, 0x04, 0x22, 0xDA, 0x04};
  for (uint32_t failAt = 1; failAt <= line.size(); ++failAt) {
    SCOPED_TRACE(failAt);
    MemoryChannel channel;
    channel.failWriteAt = failAt;
    EXPECT_EQ(SendFrame(channel, payload.data(), 2), LinkPortFailed);
    EXPECT_EQ(channel.writeCalls, failAt);
    EXPECT_EQ(channel.written, Bytes(line.begin(), line.begin() + failAt - 1));
  }
}

struct ReceiveCase {
  const char *what;
  Bytes line;  // then the line stays silent
  uint16_t capacity;
  int32_t result;
  Bytes stored;
};

const ReceiveCase receiveCases[] = {
    {"plain reply", {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 256, 3, {0x00, 0x02, 0xFE}},
    {"noise and lone 0x0F dropped", {0x55, 0x0F, 0x41, 0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 256, 3, {0x00, 0x02, 0xFE}},
    {"escaped start byte", {0x0F, 0x0F, 0x05, 0x0F, 0xF1, 0x04}, 256, 2, {0x0F, 0xF1}},
    {"escaped end and escape bytes", {0x0F, 0x0F, 0x05, 0x04, 0x05, 0x05, 0xF7, 0x04}, 256, 3, {0x04, 0x05, 0xF7}},
    {"empty frame passes the check", {0x0F, 0x0F, 0x04}, 256, 0, {}},
    {"bad checksum", {0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04}, 256, LinkBadChecksum, {}},
    {"restarted frame sums its own bytes", {0x0F, 0x0F, 0x11, 0x22, 0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 256, 3, {0x00, 0x02, 0xFE}},
    {"third 0x0F opens a pair that 00 breaks", {0x0F, 0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 256, LinkNoByte, {}},
    {"three bytes fit capacity 3", {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 3, 3, {0x00, 0x02, 0xFE}},
    {"three bytes overflow capacity 2", {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}, 2, LinkOverflow, {}},
    {"empty frame with capacity 0", {0x0F, 0x0F, 0x04}, 0, 0, {}},
    {"one byte overflows capacity 0", {0x0F, 0x0F, 0x00, 0x04}, 0, LinkOverflow, {}},
    {"silence inside the frame", {0x0F, 0x0F, 0x00, 0x05}, 256, LinkNoByte, {}},
    {"silence after the escape byte", {0x0F, 0x0F, 0x00, 0x02, 0x05}, 256, LinkNoByte, {}},
    {"silence while hunting", {0x55, 0x0F, 0x04}, 256, LinkNoByte, {}},
    {"nothing at all", {}, 256, LinkNoByte, {}},
};

TEST(ReceiveFrame, DecodesTheExampleLinesFromMemory) {
  for (const auto &c : receiveCases) {
    SCOPED_TRACE(c.what);
    MemoryChannel channel;
    channel.input.assign(c.line.begin(), c.line.end());
    // Guard bytes after the capacity show any store beyond it.
    Bytes buffer(c.capacity + 16u, 0xAA);
    int32_t result = ReceiveFrame(channel, buffer.data(), c.capacity);
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + result), c.stored);
    }
    for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << "stored beyond capacity at " << i;
  }
}

TEST(ReceiveFrame, FailingReadGivesMinusOneWhereverItHappens) {
  const Bytes prefixes[] = {{}, {0x0F}, {0x0F, 0x0F, 0x12}, {0x0F, 0x0F, 0x12, 0x05}};
  for (const auto &prefix : prefixes) {
    SCOPED_TRACE(prefix.size());
    MemoryChannel channel;
    channel.input.assign(prefix.begin(), prefix.end());
    channel.failWhenEmpty = true;
    uint8_t buffer[256];
    EXPECT_EQ(ReceiveFrame(channel, buffer, 256), LinkPortFailed);
  }
}

TEST(ReceiveFrame, OverflowLeavesTheRestOfTheFrameInTheInput) {
  MemoryChannel channel;
  const Bytes line{0x0F, 0x0F, 0x01, 0x02, 0x03, 0xFA, 0x04};
  channel.input.assign(line.begin(), line.end());
  uint8_t buffer[2];
  EXPECT_EQ(ReceiveFrame(channel, buffer, 2), LinkOverflow);
  EXPECT_EQ(Bytes(channel.input.begin(), channel.input.end()), (Bytes{0xFA, 0x04}));
}

// A line that never stops: the given pattern over and over.
class EndlessChannel : public ByteChannel {
public:
  explicit EndlessChannel(Bytes pattern) : pattern_(std::move(pattern)) {}
  PortRead ReadByte(uint8_t &byte) override {
    byte = pattern_[reads % pattern_.size()];
    ++reads;
    return PortRead::Byte;
  }
  bool WriteByte(uint8_t) override {
    ++writes;
    return true;
  }
  uint64_t reads = 0;
  uint64_t writes = 0;

private:
  Bytes pattern_;
};

TEST(ReceiveFrame, HuntOnABabblingLineIsBounded) {
  const struct {
    const char *what;
    Bytes pattern;
  } cases[] = {
      {"noise", {0x55}},
      {"lone start bytes", {0x0F, 0x41}},
      {"frames restarted for ever", {0x0F, 0x0F, 0x11}},
      {"escaped bytes restarted for ever", {0x0F, 0x0F, 0x05, 0x0F}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EndlessChannel channel(c.pattern);
    uint8_t buffer[256];
    EXPECT_EQ(ReceiveFrame(channel, buffer, 256), LinkNoByte);
    EXPECT_LE(channel.reads, ReceiveFrameDropLimit + 2u * 256 + 3);

    EndlessChannel line(c.pattern);
    uint8_t request[2] = {0x00, 0x02};
    EXPECT_EQ(Transact(line, request, 2, 256, 4), LinkNoAttemptLeft);
    EXPECT_EQ(line.writes, 4u * 6);
  }
}

// What a receive that gave no reply saw, as the log tells it.
TEST(ReceiveFrame, ReportTellsSilenceNoiseAndAFrameCutShortApart) {
  const struct {
    const char *what;
    Bytes input;
    uint32_t dropped;
    bool cutShort;
  } cases[] = {
      {"silence", {}, 0, false},
      {"noise", {0x55, 0x0F, 0x41, 0x0D, 0x0A}, 5, false},
      {"a frame cut short", {0x55, 0x0F, 0x0F, 0x03, 0x00}, 1, true},
      {"cut short after an escape", {0x0F, 0x0F, 0x05}, 0, true},
      {"a frame abandoned, then noise", {0x0F, 0x0F, 0x11, 0x0F, 0x41}, 5, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryChannel channel;
    channel.input.assign(c.input.begin(), c.input.end());
    uint8_t buffer[256];
    ReceiveReport report;
    EXPECT_EQ(ReceiveFrame(channel, buffer, 256, nullptr, report), LinkNoByte);
    EXPECT_EQ(report.bytesRead, c.input.size());
    EXPECT_EQ(report.droppedBytes, c.dropped);
    EXPECT_EQ(report.frameCutShort, c.cutShort);
    EXPECT_FALSE(report.huntBounded);
  }
}

TEST(ReceiveFrame, LongestReplyAfterLotsOfStrayOutputIsStillReceived) {
  MemoryChannel channel;
  for (int i = 0; i < 4000; ++i) channel.input.push_back(i % 7 == 0 ? 0x0F : 0x33);
  Bytes payload(255, 0x0F);  // every byte escaped: the longest line a 256-byte reply takes
  Bytes line = Frame(payload);
  channel.input.insert(channel.input.end(), line.begin(), line.end());
  Bytes buffer(256);
  ASSERT_EQ(ReceiveFrame(channel, buffer.data(), 256), 256);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 255), payload);
}

TEST(Transact, NoAttemptSendsNothing) {
  MemoryChannel channel;
  uint8_t buffer[256] = {0x00, 0x02};
  EXPECT_EQ(Transact(channel, buffer, 2, 256, 0), LinkNoAttemptLeft);
  EXPECT_TRUE(channel.written.empty());
}

TEST(Transact, OverflowAndPortFailureEndAtOnce) {
  {
    MemoryChannel channel;
    channel.replies.push_back(Frame(Bytes(300, 0x21)));
    channel.replies.push_back(Frame({1, 2, 3}));
    uint8_t buffer[256] = {0x00, 0x02};
    EXPECT_EQ(Transact(channel, buffer, 2, 256, 4), LinkOverflow);
    EXPECT_EQ(channel.requests, 1u);
  }
  {
    MemoryChannel channel;
    channel.failWhenEmpty = true;
    uint8_t buffer[256] = {0x00, 0x02};
    EXPECT_EQ(Transact(channel, buffer, 2, 256, 4), LinkPortFailed);
    EXPECT_EQ(channel.requests, 1u);
  }
  {
    MemoryChannel channel;
    channel.failWriteAt = 3;
    uint8_t buffer[256] = {0x00, 0x02};
    EXPECT_EQ(Transact(channel, buffer, 2, 256, 4), LinkPortFailed);
    EXPECT_EQ(channel.written, (Bytes{0x0F, 0x0F}));
    EXPECT_EQ(channel.reads, 0u);
  }
}

TEST(Transact, BadChecksumsUseUpTheAttempts) {
  MemoryChannel channel;
  for (int i = 0; i < 3; ++i) channel.replies.push_back(Frame({0x10, 0x20}, 0x00));
  uint8_t buffer[256] = {0x03, 0x40, 0x00, 0x02, 0x00};
  EXPECT_EQ(Transact(channel, buffer, 5, 256, 3), LinkNoAttemptLeft);
  EXPECT_EQ(channel.requests, 3u);
}

// --- The same over a pseudo-terminal, through the port layer ---

class CodecOnPty : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
    ASSERT_GE(port, 0) << LastPortErrorText();
  }
  void TearDown() override { CloseComPort(port); }

  Pty pty;
  int32_t port = -1;
};

TEST_F(CodecOnPty, FramesGoOutByteExact) {
  for (const auto &c : sendCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendFrame(port, c.payload.data(), static_cast<uint16_t>(c.payload.size())),
              static_cast<int32_t>(c.payload.size()));
    EXPECT_EQ(pty.Read(c.line.size()), c.line);
  }
  EXPECT_TRUE(pty.Read(1, 50).empty());
}

TEST_F(CodecOnPty, RepliesComeInDecoded) {
  for (const auto &c : receiveCases) {
    if (c.result < 0) continue;  // failures: see the memory cases; here the real read path
    SCOPED_TRACE(c.what);
    pty.Write(c.line);
    Bytes buffer(c.capacity + 16u, 0xAA);
    int32_t result = ReceiveFrame(port, buffer.data(), c.capacity);
    ASSERT_EQ(result, c.result);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + result), c.stored);
  }
  // Bad checksum, then silence in the middle of a frame after an escape.
  pty.Write({0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04});
  uint8_t buffer[256];
  EXPECT_EQ(ReceiveFrame(port, buffer, 256), LinkBadChecksum);
  pty.Write({0x0F, 0x0F, 0x00, 0x05});
  EXPECT_EQ(ReceiveFrame(port, buffer, 256), LinkNoByte);
}

TEST_F(CodecOnPty, DamagedThenGoodReplySendsTheSameRequestTwice) {
  // The damaged reply is longer than the request and lands over it in the buffer.
  const Bytes damaged = Frame({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, 0x99);
  const Bytes goodReply = Frame({0x01, 0x02, 0x03, 0x04});
  ScriptedPeer peer(pty.master(), ScriptedReplies({damaged, goodReply}));
  uint8_t buffer[256] = {0x02, 0x01, 0x08, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  int32_t result = Transact(port, buffer, 13, 256, 16);
  peer.Stop();
  EXPECT_EQ(result, 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0xF6}));
  const Bytes request = Frame({0x02, 0x01, 0x08, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  Bytes twice = request;
  twice.insert(twice.end(), request.begin(), request.end());
  EXPECT_EQ(peer.Received(), twice);
}

// Four read time-outs, then the wait for what the four copies may still bring back (as long
// as they took, plus the 800 ms allowed for a late answer): the failure comes in bounded time.
TEST_F(CodecOnPty, SilentPeerGetsFourRequestsThenMinusFive) {
  ScriptedPeer peer(pty.master(), ScriptedReplies({}));
  uint8_t buffer[256] = {0x00, 0x02};
  auto start = std::chrono::steady_clock::now();
  int32_t result = Transact(port, buffer, 2, 256, 4);
  double ms = MsSince(start);
  peer.Stop();
  EXPECT_EQ(result, LinkNoAttemptLeft);
  EXPECT_GE(ms, 4 * 280.0 + 4 * 280.0 + 800.0);
  EXPECT_LT(ms, 4000.0);
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04});
  EXPECT_EQ(peer.Received(), four);
}

// A device that answers a request after the read time-out: the tool has sent the request
// again and takes the late answer for the repeat's. The repeat's own answer must not then be
// taken for the next request's, or every later reply is paired with the request before it.
TEST_F(CodecOnPty, AnswerToARepeatIsNotTakenForTheNextRequest) {
  const Bytes late = Frame({0xA1});
  const Bytes toRepeat = Frame({0xA2});
  const Bytes toNext = Frame({0xB1});
  ScriptedPeer peer(pty.master(), ScriptedReplies({late, toRepeat, toNext}, {400, 0, 0}));
  uint8_t first[256] = {0x03, 0x40, 0x00, 0x02, 0x00};
  EXPECT_EQ(Transact(port, first, 5, 256, 4), 2);
  EXPECT_EQ(first[0], 0xA1);
  uint8_t next[256] = {0x03, 0x40, 0x40, 0x02, 0x00};
  EXPECT_EQ(Transact(port, next, 5, 256, 4), 2);
  EXPECT_EQ(next[0], 0xB1) << "the reply to the repeated request was taken for this one's";
  peer.Stop();
  EXPECT_EQ(peer.Requests().size(), 3u);
}

// Noise that keeps coming a little faster than the read time-out, with never a start pair:
// the receive gives up on time, not only after thousands of bytes (at 100 bytes/s the byte
// bound alone held each attempt for 41 s).
TEST_F(CodecOnPty, SlowNoiseEndsTheReceiveInTime) {
  std::atomic<bool> stop{false};
  std::thread babbler([&] {
    while (!stop) {
      pty.Write({0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  uint8_t buffer[256];
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = ReceiveFrame(port, buffer, 256);
  const double ms = MsSince(start);
  stop = true;
  babbler.join();
  EXPECT_EQ(result, LinkNoByte);
  EXPECT_GE(ms, ReceiveFrameTimeLimitMs);
  EXPECT_LT(ms, ReceiveFrameTimeLimitMs + 2000.0);  // one more read time-out at most, and slack
}

// A reply whose bytes come 150 ms apart: each well within the read time-out, the whole frame
// (eight bytes, 1.2 s) over the hunt's time bound. It is received, on the first attempt (the
// time bound used to cut every attempt of such a reply, and the upgrade failed after 16).
TEST_F(CodecOnPty, ReplyWhoseBytesComeSlowlyWithinTheTimeOutIsReceived) {
  std::thread device([&] {
    Bytes request = pty.Read(6, 2000);
    if (request.size() != 6) return;
    for (uint8_t b : Frame({0x00, 0x01, 0x02, 0x03})) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      pty.Write({b});
    }
  });
  uint8_t buffer[256] = {0x00, 0x02};
  const int32_t result = Transact(port, buffer, 2, 256, 4);
  device.join();
  EXPECT_EQ(result, 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x00, 0x01, 0x02, 0x03, 0xFA}));
  EXPECT_TRUE(pty.Read(1, 300).empty()) << "the request went out again";
}

TEST_F(CodecOnPty, HangUpEndsTheExchangeAtOnceWithMinusOne) {
  uint8_t buffer[256] = {0x00, 0x02};
  pty.CloseMaster();
  // -1, not -5: a hang-up is never taken for a silent device.
  EXPECT_EQ(Transact(port, buffer, 2, 256, 4), LinkPortFailed);
}

}  // namespace

namespace {

// How many read and write calls this thread has made (Linux: /proc/thread-self/io).
struct CallCount {
  uint64_t reads = 0, writes = 0;
};
CallCount ThreadCalls() {
  CallCount count;
  FILE *f = std::fopen("/proc/thread-self/io", "r");
  if (!f) return count;
  char key[32];
  unsigned long long value = 0;
  while (std::fscanf(f, "%31[^:]: %llu\n", key, &value) == 2) {
    if (std::strcmp(key, "syscr") == 0) count.reads = value;
    if (std::strcmp(key, "syscw") == 0) count.writes = value;
  }
  std::fclose(f);
  return count;
}

// A device on the master side of a pty that answers each request with a scripted reply
// delivered in pieces: each piece in one write, `pauseMs` apart, as a USB adapter or a slow
// reader would see a reply come in parts.
// Replies in pieces. A later reply comes no sooner than a device on a line at 19200 baud can
// send it, so that a line an earlier reply showed to be paced does not drop it as too soon when
// the peer's thread is slow to be scheduled (seen under load).
ScriptedPeer::Options Piecewise(std::vector<std::vector<Bytes>> replies, int pauseMs) {
  constexpr int LaterReplyDelayMs = 15;
  ScriptedPeer::Options options;
  options.answer = false;
  options.delaysMs.assign(replies.size(), LaterReplyDelayMs);
  if (!options.delaysMs.empty()) options.delaysMs[0] = 0;
  options.script = std::move(replies);
  options.pauseMs = pauseMs;
  return options;
}

Bytes Joined(const std::vector<Bytes> &pieces) {
  Bytes all;
  for (const Bytes &p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Splits bytes into pieces at the given offsets.
std::vector<Bytes> Cut(const Bytes &bytes, std::vector<size_t> at) {
  std::vector<Bytes> pieces;
  size_t from = 0;
  at.push_back(bytes.size());
  for (size_t to : at) {
    pieces.emplace_back(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
    from = to;
  }
  return pieces;
}

}  // namespace

// Each request goes to the port in one write, and a reply that comes whole is taken in one
// read, after one read that drops what was waiting: a real port pays per call, not per byte.
TEST_F(CodecOnPty, RequestIsOneWriteAndAWholeReplyOneRead) {
  const uint8_t request[] = {0x02, 0x01, 0x08, 0x02, 0x00, 0x04, 0x05, 0x0F, 3, 4, 5, 6, 7};
  std::vector<std::vector<Bytes>> replies;
  for (int i = 0; i < 6; ++i) replies.push_back({Frame({0x02, 0x00})});
  ScriptedPeer peer(pty.master(), Piecewise(replies, 0));
  ResetLinkCounters();
  // Reading the counters costs calls of their own; the first exchange runs unmeasured, for
  // whatever a runtime does once on first use (the sanitizers write on their own).
  const CallCount a = ThreadCalls(), b = ThreadCalls();
  const uint64_t ownReads = b.reads - a.reads, ownWrites = b.writes - a.writes;
  {
    uint8_t buffer[256];
    std::memcpy(buffer, request, sizeof request);
    ASSERT_EQ(Transact(port, buffer, sizeof request, 256, 4), 3);
  }
  for (int i = 0; i < 5; ++i) {
    uint8_t buffer[256];
    std::memcpy(buffer, request, sizeof request);
    const CallCount before = ThreadCalls();
    ASSERT_EQ(Transact(port, buffer, sizeof request, 256, 4), 3);
    const CallCount after = ThreadCalls();
    EXPECT_EQ(after.writes - before.writes - ownWrites, 1u) << "exchange " << i;
    EXPECT_LE(after.reads - before.reads - ownReads, 2u) << "exchange " << i;
  }
  peer.Stop();
  EXPECT_EQ(GetLinkCounters().repeats, 0u);
}

// The port hands the codec what the driver held in one call, whatever the pieces a reply came
// in: the verdicts are those of a reply read one byte at a time. What follows a reply in its
// piece (the start of garbage, a second copy of the reply) is dropped before the next request,
// which gets its own reply.
TEST_F(CodecOnPty, ReplyDeliveriesGiveTheVerdictsOfByteByByteReads) {
  const Bytes reply = Frame({0x02, 0x00, 0x0F, 0x44});
  const Bytes next = Frame({0x7E, 0x01});
  struct Case {
    const char *what;
    std::vector<Bytes> pieces;
    int pauseMs;
  };
  Bytes noisy = {0x55, 0x0F, 0x41};
  noisy.insert(noisy.end(), reply.begin(), reply.end());
  Bytes twoReplies = reply;
  twoReplies.insert(twoReplies.end(), reply.begin(), reply.end());
  Bytes replyAndGarbage = reply;
  replyAndGarbage.insert(replyAndGarbage.end(), {0x55, 0x0F, 0x41, 0x0F});
  Bytes damagedThenGood = Frame({0x02, 0x00}, 0x11);
  damagedThenGood.insert(damagedThenGood.end(), reply.begin(), reply.end());
  std::vector<Bytes> byteByByte;
  for (uint8_t b : reply) byteByByte.push_back({b});
  const Case cases[] = {
      {"whole", {reply}, 0},
      {"byte by byte", byteByByte, 2},
      {"pieces across the frame", Cut(noisy, {2, 5, 9}), 3},
      {"a reply and the start of garbage in one piece", {replyAndGarbage}, 0},
      {"two replies in one piece, the second a late copy", {twoReplies}, 0},
      {"two replies in pieces that cut both", Cut(twoReplies, {4, reply.size() + 3}), 2},
      {"a damaged frame and a good one in one piece", {damagedThenGood}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The verdict of the bytes read one at a time, from memory.
    MemoryChannel memory;
    memory.replies.push_back(Joined(c.pieces));
    uint8_t expected[256] = {0x03, 0x40, 0x00, 0x02, 0x00};
    const int32_t expectedResult = Transact(memory, expected, 5, 256, 1);

    // The same bytes in their pieces over a real pseudo-terminal, on a port opened afresh.
    CloseComPort(port);
    port = OpenComPort(pty.slavePath().c_str(), 19200, 280);
    ASSERT_GE(port, 0) << LastPortErrorText();
    ASSERT_TRUE(ApplyModeString(port, "19200,N,8,1"));
    ScriptedPeer peer(pty.master(), Piecewise({c.pieces, {next}}, c.pauseMs));
    uint8_t buffer[256] = {0x03, 0x40, 0x00, 0x02, 0x00};
    const int32_t result = Transact(port, buffer, 5, 256, 1);
    ASSERT_EQ(result, expectedResult);
    if (result > 0) EXPECT_EQ(Bytes(buffer, buffer + result), Bytes(expected, expected + result));
    // Leave the rest of the pieces time to come, then the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 2 * c.pauseMs * static_cast<int>(c.pieces.size())));
    uint8_t second[256] = {0x03, 0x40, 0x40, 0x02, 0x00};
    ASSERT_EQ(Transact(port, second, 5, 256, 1), 3) << "the next request did not get its own reply";
    EXPECT_EQ(Bytes(second, second + 3), (Bytes{0x7E, 0x01, 0x81}));
    peer.Stop();
  }
}
