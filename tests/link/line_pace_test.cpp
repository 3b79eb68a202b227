// Replies judged by the pace of the line: on a line whose replies come at the pace of a
// real serial line, a frame that ends sooner than the request and the frame can have taken
// on the line is an earlier reply (a copy sent twice) and is not taken for the request's.
// Driven from memory on a virtual clock, so that the line's timing is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "link/codec.h"
#include "tests/link/link_test_support.h"

using namespace linktest;
using namespace std::chrono_literals;

namespace {

using Clock = ByteChannel::Clock;
constexpr std::chrono::nanoseconds ByteTime19200{520833};  // 10 bits at 19200 baud

// A line on a virtual clock. What the tool writes takes the line's byte time each and
// reaches the device when its last byte is through; the device's answer to each request,
// chosen by `answer`, comes either paced (one byte per byte time) or all at once.
class VirtualLine : public ByteChannel {
public:
  struct Answer {
    std::vector<Bytes> frames;  // line bytes of each frame, sent one after the other
    bool paced = true;
  };
  // The request's payload and its number (1 for the first) -> what the device sends back.
  std::function<Answer(const Bytes &, int)> answer;

  PortRead ReadByte(uint8_t &byte) override {
    if (incoming.empty() || incoming.front().at > now + 280ms) {
      now += 280ms;
      return PortRead::NoByte;
    }
    now = std::max(now, incoming.front().at);
    byte = incoming.front().value;
    incoming.pop_front();
    return PortRead::Byte;
  }
  bool WriteByte(uint8_t byte) override {
    lineFree = std::max(lineFree, now) + ByteTime19200;
    if (splitter.Feed(byte) != FrameFinder::Event::Ended) return true;
    const Answer a = answer(splitter.LastPayload(), ++requests);
    Clock::time_point at = lineFree;  // the device has the whole request now
    for (const Bytes &frame : a.frames)
      for (uint8_t b : frame) Schedule(at += a.paced ? ByteTime19200 : std::chrono::nanoseconds(1000), b);
    return true;
  }
  // A byte that reaches the tool at `at`, in time order with the others.
  void Schedule(Clock::time_point at, uint8_t b) {
    auto it = std::upper_bound(incoming.begin(), incoming.end(), at,
                               [](Clock::time_point t, const Timed &x) { return t < x.at; });
    incoming.insert(it, Timed{at, b});
  }
  uint32_t DiscardInput() override {
    uint32_t dropped = 0;
    while (!incoming.empty() && incoming.front().at <= now) {
      incoming.pop_front();
      ++dropped;
    }
    return dropped;
  }
  Clock::time_point Now() override { return now; }
  std::chrono::nanoseconds ByteTime() override { return ByteTime19200; }
  LinePace Pace() override { return pace; }
  void SetPace(const LinePace &p) override { pace = p; }

  struct Timed {
    Clock::time_point at;
    uint8_t value;
  };
  std::deque<Timed> incoming;
  Clock::time_point now{};
  Clock::time_point lineFree{};
  FrameFinder splitter;
  LinePace pace;
  int requests = 0;
};

// One erase-like request numbered n; the device answers with the number.
int32_t Exchange(VirtualLine &line, uint8_t n, uint8_t &answered) {
  uint8_t buffer[256] = {0x03, 0x40, n, 0x02, 0x00};
  const int32_t result = Transact(line, buffer, 5, 256, 4);
  answered = buffer[0];
  return result;
}

class LinePaceTest : public ::testing::Test {
protected:
  void SetUp() override { ResetLinkCounters(); }
};

// On a paced line, the reply to request 4 comes twice in a row. The second copy is through
// before request 5 can have reached the device: it is dropped, and every request keeps its
// own reply.
TEST_F(LinePaceTest, ReplySentTwiceOnAPacedLineIsNotTakenForTheNextRequest) {
  VirtualLine line;
  line.answer = [](const Bytes &request, int n) {
    VirtualLine::Answer a;
    a.frames.push_back(Frame({request[2], 0x00}));
    if (n == 4) a.frames.push_back(Frame({request[2], 0x00}));
    return a;
  };
  for (uint8_t n = 1; n <= 8; ++n) {
    uint8_t answered = 0;
    ASSERT_EQ(Exchange(line, n, answered), 3) << int(n);
    EXPECT_EQ(answered, n) << "request " << int(n) << " took another request's reply";
  }
  EXPECT_EQ(GetLinkCounters().staleFrames, 1u);
  EXPECT_EQ(GetLinkCounters().repeats, 0u);
  EXPECT_EQ(line.requests, 8);
}

// On a line that delivers replies all at once (a pseudo-terminal, a USB link) no frame is
// judged by its time: each reply comes sooner than a real line could carry it and is taken.
TEST_F(LinePaceTest, RepliesThatComeAllAtOnceAreTaken) {
  VirtualLine line;
  line.answer = [](const Bytes &request, int) {
    VirtualLine::Answer a;
    a.frames.push_back(Frame({request[2], 0x00}));
    a.paced = false;
    return a;
  };
  for (uint8_t n = 1; n <= 8; ++n) {
    uint8_t answered = 0;
    ASSERT_EQ(Exchange(line, n, answered), 3) << int(n);
    EXPECT_EQ(answered, n);
  }
  EXPECT_EQ(line.pace.pacedReplies, 0);
  EXPECT_EQ(GetLinkCounters().staleFrames, 0u);
  EXPECT_EQ(line.requests, 8);
}

// A line that was paced starts answering all at once (the device's end changed): such a
// reply is not judged by its time, however soon it comes, and is taken at once.
TEST_F(LinePaceTest, RepliesThatComeAllAtOnceAfterPacedOnesAreTaken) {
  VirtualLine line;
  line.answer = [](const Bytes &request, int n) {
    VirtualLine::Answer a;
    a.frames.push_back(Frame({request[2], 0x00}));
    a.paced = n <= 3;
    return a;
  };
  for (uint8_t n = 1; n <= 6; ++n) {
    uint8_t answered = 0;
    ASSERT_EQ(Exchange(line, n, answered), 3);
    EXPECT_EQ(answered, n);
    EXPECT_EQ(line.pace.pacedReplies, n <= 3 ? LinePacedReplies : 0);
  }
  EXPECT_EQ(line.requests, 6);
  EXPECT_EQ(GetLinkCounters().staleFrames, 0u);
}

// A paced device slow on every copy of one request: the first copy times out, the second
// takes the first copy's reply, and the second copy's reply, coming later, is dropped while
// Transact waits for the line to fall quiet. The next request gets its own reply.
TEST_F(LinePaceTest, SlowOnEveryCopyLeavesTheNextReplyInStep) {
  VirtualLine line;
  line.answer = [&line](const Bytes &request, int n) {
    VirtualLine::Answer a;
    const Bytes frame = Frame({request[2], 0x00});
    if (n != 2 && n != 3) {
      a.frames.push_back(frame);
      return a;
    }
    // Copies 1 and 2 of the second request: answered 400 ms after each came in.
    Clock::time_point at = line.lineFree + 400ms;
    for (uint8_t b : frame) line.Schedule(at += ByteTime19200, b);
    return a;
  };
  uint8_t answered = 0;
  ASSERT_EQ(Exchange(line, 1, answered), 3);
  ASSERT_EQ(Exchange(line, 2, answered), 3);
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(line.requests, 3);  // the second request went out twice
  ASSERT_EQ(Exchange(line, 3, answered), 3);
  EXPECT_EQ(answered, 3) << "the third request took the reply to the second one's second copy";
  EXPECT_TRUE(line.incoming.empty());
}

// A port on a virtual clock that hands bytes over as a real port does, in pieces (what came
// by the time of the read call), with a reader the system holds up before each read call but
// the first of an exchange: between the bytes of a reply. The device answers at once, its
// reply reaching the tool in two parts 0.1 ms apart; or, on a line at its pace, one byte per
// byte time once the request has crossed, and request `twiceAt`'s reply twice.
class LateReaderLine : public ByteChannel {
public:
  LateReaderLine(bool reportPieces, bool paced) : reportPieces_(reportPieces), paced_(paced) {}
  std::chrono::nanoseconds lateBeforeRead = 3ms;
  int twiceAt = 0;

  PortRead ReadByte(uint8_t &byte) override {
    if (!piece_.empty()) return Hand(byte);
    if (!firstRead_) now_ += lateBeforeRead;
    firstRead_ = false;
    if (incoming_.empty() || incoming_.front().first > now_ + 280ms) {
      now_ += 280ms;
      lastCallAt_ = now_;
      return PortRead::NoByte;
    }
    now_ = std::max(now_, incoming_.front().first);
    while (!incoming_.empty() && incoming_.front().first <= now_) {
      piece_.push_back(incoming_.front().second);
      incoming_.pop_front();
    }
    arrival_ = Arrival{lastCallAt_, now_, 0};
    lastCallAt_ = now_;
    return Hand(byte);
  }
  bool WriteByte(uint8_t byte) override {
    firstRead_ = true;
    lineFree_ = std::max(lineFree_, now_) + (paced_ ? ByteTime19200 : 1us);
    if (splitter_.Feed(byte) != FrameFinder::Event::Ended) return true;
    ++requests;
    const Bytes reply = Frame({splitter_.LastPayload()[2], 0x00});
    Clock::time_point at = lineFree_ + 10us;
    for (int copy = 0; copy < (requests == twiceAt ? 2 : 1); ++copy)
      for (size_t i = 0; i < reply.size(); ++i) {
        if (paced_) at += ByteTime19200;
        else if (i == 1) at += 100us;
        incoming_.emplace_back(at, reply[i]);
      }
    return true;
  }
  Arrival LastArrival() override { return reportPieces_ ? arrival_ : ByteChannel::LastArrival(); }
  uint32_t DiscardInput() override {
    uint32_t dropped = static_cast<uint32_t>(piece_.size());
    piece_.clear();
    while (!incoming_.empty() && incoming_.front().first <= now_) {
      incoming_.pop_front();
      ++dropped;
    }
    lastCallAt_ = now_;
    return dropped;
  }
  Clock::time_point Now() override { return now_; }
  std::chrono::nanoseconds ByteTime() override { return ByteTime19200; }
  LinePace Pace() override { return pace_; }
  void SetPace(const LinePace &p) override { pace_ = p; }

  int requests = 0;

private:
  PortRead Hand(uint8_t &byte) {
    byte = piece_.front();
    piece_.pop_front();
    arrival_.bytesAfter = static_cast<uint32_t>(piece_.size());
    return PortRead::Byte;
  }
  bool reportPieces_, paced_;
  bool firstRead_ = true;
  std::deque<std::pair<Clock::time_point, uint8_t>> incoming_;
  std::deque<uint8_t> piece_;
  Arrival arrival_;
  Clock::time_point now_{}, lastCallAt_{}, lineFree_{};
  FrameFinder splitter_;
  LinePace pace_;
};

// A device that answers at once, read by a tool the system holds up 3 ms while it reads each
// reply: the second part of the reply sits waiting when the tool comes back to it. A late
// reader spreads nothing: no reply looks paced, none is dropped, no request goes out twice.
TEST_F(LinePaceTest, ReaderHeldUpBetweenTheBytesOfAReplyDropsNoGenuineReply) {
  LateReaderLine line(true, false);
  const Clock::time_point start = line.Now();
  for (uint8_t n = 1; n <= 20; ++n) {
    uint8_t buffer[256] = {0x03, 0x40, n, 0x02, 0x00};
    ASSERT_EQ(Transact(line, buffer, 5, 256, 4), 3) << int(n);
    EXPECT_EQ(buffer[0], n);
  }
  EXPECT_EQ(GetLinkCounters().repeats, 0u);
  EXPECT_EQ(GetLinkCounters().staleFrames, 0u);
  EXPECT_EQ(line.requests, 20);
  EXPECT_LT(std::chrono::duration<double>(line.Now() - start).count(), 0.5);
}

// On a line at its pace, read by a tool held up between the pieces of each reply, no genuine
// reply is dropped, and a reply sent twice never answers the next request: its second copy is
// either dropped with the input before that request, or judged by the latest moment its end
// can have come, which a late read moves only later.
TEST_F(LinePaceTest, PacedLineReadLateKeepsEveryReplyWithItsRequest) {
  for (const auto late : {std::chrono::nanoseconds(200us), std::chrono::nanoseconds(3ms)}) {
    SCOPED_TRACE(std::to_string(late.count() / 1000) + " us late between pieces");
    ResetLinkCounters();
    LateReaderLine line(true, true);
    line.lateBeforeRead = late;
    line.twiceAt = 4;
    for (uint8_t n = 1; n <= 12; ++n) {
      uint8_t buffer[256] = {0x03, 0x40, n, 0x02, 0x00};
      ASSERT_EQ(Transact(line, buffer, 5, 256, 4), 3) << int(n);
      EXPECT_EQ(buffer[0], n) << "request " << int(n) << " took another request's reply";
    }
    EXPECT_EQ(GetLinkCounters().repeats, 0u);
    EXPECT_EQ(line.requests, 12);
    if (late < 1ms) EXPECT_EQ(GetLinkCounters().staleFrames, 1u) << "the second copy came after the drop";
  }
}

}  // namespace
