// The bootloader requests over a pseudo-terminal, against a scripted device that records
// what reaches the line and answers with a frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/commands.h"
#include "tests/link/link_test_support.h"
#include "link/port.h"

using namespace linktest;

namespace {

// ReadVersion, SendFinish and SendFlashRequest take no handle and use the global PortHandle, so
// the fixture stores the opened port there instead of in a member.
class CommandsTest : public ::testing::Test {
protected:
  // The ASSERTs keep a test body from running without a line: gtest skips the body after a fatal
  // failure in SetUp.
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    PortHandle = OpenComPort(pty.slavePath().c_str(), 8, 280);
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
    ApplyModeString(PortHandle, "19200,N,8,1");
  }
  void TearDown() override {
    CloseComPort(PortHandle);
    // The handle is global and outlives the fixture, so it is reset to keep a later test from
    // using a closed port.
    PortHandle = PortNotOpened;
  }

  Pty pty;
};

// Values wrap after 255 because of the cast. Counting(250) gives 0 to 249.
Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Fields not set here stay zero through the empty braces. The attempts default to 4, and tests
// that count retries pass their own number.
BlockRequest Block(uint8_t command, uint8_t length, uint32_t address, uint8_t blockSize, uint8_t unitSize,
                   uint16_t attempts = 4) {
  BlockRequest r{};
  r.Command = command;
  r.DataLength = length;
  r.Address = address;
  r.BlockSize = blockSize;
  r.UnitSize = unitSize;
  r.Attempts = attempts;
  return r;
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Addresses go out low byte first and cut to three bytes: 0x3DC0 becomes C0 3D 00. A write's count
// byte is data length divided by block size, so 8 bytes in blocks of 8 send 1 and 4 bytes in
// blocks of 2 send 2. Results differ by request: version and closing give the reply length with
// its checksum (4 + 1 = 5), an erase gives byte 1 of the exchange buffer, and a write gives its
// data length.
TEST_F(CommandsTest, RequestsGoOutByteExactAndRepliesGiveTheResult) {
  // The second to fourth bytes are values that need escaping, so even the short writes check that
  // the escapes stay out of the count and the result.
  const Bytes data8{0x11, 0x04, 0x05, 0x0F, 0x22, 0x33, 0x44, 0x55};
  const Bytes data250 = Counting(250);  // holds 0x04, 0x05 and 0x0F, escaped on the line
  const struct {
    const char *what;
    std::function<int32_t()> call;
    Bytes request;  // payload before framing
    Bytes reply;    // reply payload (the checksum is added)
    int32_t result;
  } cases[] = {
      {"version", [] { return ReadVersion(); }, {0x00, 0x02}, {0x01, 0x02, 0x03, 0x04}, 5},
      {"version, three-byte payload", [] { return ReadVersion(); }, {0x00, 0x02}, {0x01, 0x02, 0x03}, 4},
      {"erase at 0x200, 64 rows", [] { return EraseRows(PortHandle, 0x200, 64, 4); },
       {0x03, 0x40, 0x00, 0x02, 0x00}, {0x00, 0x7A}, 0x7A},
      // With a one-byte reply, byte 1 of the exchange buffer is still the request's count.
      {"erase, one-byte reply", [] { return EraseRows(PortHandle, 0x3DC0, 64, 4); },
       {0x03, 0x40, 0xC0, 0x3D, 0x00}, {}, 0x40},
      {"erase, address cut to 24 bits", [] { return EraseRows(PortHandle, 0xFF123456, 1, 4); },
       {0x03, 0x01, 0x56, 0x34, 0x12}, {0x00, 0x00, 0x00}, 0},
      {"program block at 0x208",
       [&] { return WriteBlock(PortHandle, Block(0x02, 8, 0x208, 8, 2, 16), data8.data()); },
       Concat({0x02, 0x01, 0x08, 0x02, 0x00}, data8), {}, 8},  // a one-byte reply will do
      {"EEPROM block at 0x80", [&] { return WriteBlock(PortHandle, Block(0x05, 8, 0x80, 1, 1), data8.data()); },
       Concat({0x05, 0x08, 0x80, 0x00, 0x00}, data8), {0x01, 0x02, 0x03, 0x04}, 8},
      {"third write kind, address cut to 24 bits",
       [&] { return WriteBlock(PortHandle, Block(0x07, 4, 0xABF00080, 2, 2), data8.data()); },
       Concat({0x07, 0x02, 0x80, 0x00, 0xF0}, Bytes(data8.begin(), data8.begin() + 4)), {0x00}, 4},
      {"no data", [&] { return WriteBlock(PortHandle, Block(0x02, 0, 0x200, 8, 2), nullptr); },
       {0x02, 0x00, 0x00, 0x02, 0x00}, {0x00}, 0},
      {"250 data bytes", [&] { return WriteBlock(PortHandle, Block(0x02, 250, 0x1000, 1, 1), data250.data()); },
       Concat({0x02, 250, 0x00, 0x10, 0x00}, data250), {0x00}, 250},
      {"closing request", [] { return SendFinish(); }, {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF}, {0x00}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The peer has to answer while the call is waiting for its reply, so it is started first and
    // stopped after the call returns. Its records are read only then.
    ScriptedPeer peer(pty.master(), ScriptedReplies({Frame(c.reply)}));
    int32_t result = c.call();
    peer.Stop();
    EXPECT_EQ(result, c.result);
    // Received holds the raw line with framing and escapes, Requests the payloads taken out of it.
    // A wrong escape shows in the first, a wrong field in both.
    EXPECT_EQ(peer.Received(), Frame(c.request)) << "the line holds exactly one request frame";
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0], c.request);
  }
}

// The frame is written out by hand here, so it does not depend on the Frame helper that the table
// above uses on both sides. The checksum 0xFE brings 0x00 + 0x02 to 0x100, whose low byte is zero.
TEST_F(CommandsTest, VersionRequestOnTheLine) {
  ScriptedPeer peer(pty.master(), ScriptedReplies({Frame({0x01, 0x02, 0x03, 0x04})}));
  EXPECT_EQ(ReadVersion(), 5);
  peer.Stop();
  EXPECT_EQ(peer.Received(), (Bytes{0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}));
}

TEST_F(CommandsTest, AttemptsAreTheCallersAndFailuresPassThrough) {
  {
    ScriptedPeer peer(pty.master(), ScriptedReplies({}));  // silent
    // Two attempts without an answer mean two requests on the line, and then -5.
    EXPECT_EQ(EraseRows(PortHandle, 0x200, 64, 2), -5);
    peer.Stop();
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
  {
    // The second argument forces the checksum to 0x00, which is wrong for payloads 1, 2 and 3. A
    // damaged reply uses up an attempt just as silence does, so three attempts send three
    // requests.
    ScriptedPeer peer(pty.master(), ScriptedReplies({Frame({1}, 0x00), Frame({2}, 0x00), Frame({3}, 0x00)}));  // bad checksums
    const uint8_t data[8] = {};
    EXPECT_EQ(WriteBlock(PortHandle, Block(0x05, 8, 0x80, 1, 1, 3), data), -5);
    peer.Stop();
    EXPECT_EQ(peer.Requests().size(), 3u);
  }
  {
    // A reply that is too long ends the exchange at once with -3. The single request shows that it
    // is not tried again.
    ScriptedPeer peer(pty.master(), ScriptedReplies({Frame(Bytes(256, 0x01))}));  // 257 bytes with the checksum
    EXPECT_EQ(SendFinish(), -3);
    peer.Stop();
    EXPECT_EQ(peer.Requests().size(), 1u);
  }
}

// Rows with two faults fix the order of the checks: command, unit size zero, unit size too large,
// block size below unit, length over 250, length not a multiple. With that order a block size of 0
// is refused before the multiple check, which would divide by it. Length 250 is allowed but still
// fails with block size 8, as 31 blocks make 248.
TEST_F(CommandsTest, InvalidWriteRequestsAreRefusedBeforeAnythingIsSent) {
  const struct {
    const char *what;
    BlockRequest request;
    int32_t code;
  } cases[] = {
      {"command 0x04 with unit size 0: command first", Block(0x04, 8, 0x200, 8, 0), BlockBadCommand},
      {"command 0x00", Block(0x00, 8, 0x200, 8, 2), BlockBadCommand},
      {"command 0x03", Block(0x03, 8, 0x200, 8, 2), BlockBadCommand},
      {"command 0x06", Block(0x06, 8, 0x200, 8, 2), BlockBadCommand},
      {"unit size 0 with block size 0", Block(0x02, 8, 0x200, 0, 0), BlockUnitZero},
      {"unit size 3", Block(0x02, 8, 0x200, 8, 3), BlockUnitTooLarge},
      {"unit size 3, length too long", Block(0x02, 251, 0x200, 8, 3), BlockUnitTooLarge},
      {"unit size 2, block size 1", Block(0x02, 8, 0x200, 1, 2), BlockSizeBelowUnit},
      {"block size 0 below unit 1", Block(0x05, 0, 0x80, 0, 1), BlockSizeBelowUnit},
      {"length 251", Block(0x02, 251, 0x200, 1, 1), BlockTooLong},
      {"length 255, not a multiple either", Block(0x02, 255, 0x200, 8, 1), BlockTooLong},
      {"length 9, block size 8", Block(0x02, 9, 0x200, 8, 2), BlockNotMultiple},
      {"length 250, block size 8", Block(0x05, 250, 0x80, 8, 1), BlockNotMultiple},
  };
  // 256 bytes cover the longest length in the table, 255, so no row describes more data than the
  // buffer holds.
  const Bytes data(256, 0x5A);
  // One peer serves the whole table and has a single reply. A refused request that leaked out
  // would be recorded ahead of the version request and use up that reply.
  ScriptedPeer peer(pty.master(), ScriptedReplies({Frame({0x01, 0x02, 0x03, 0x04})}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WriteBlock(PortHandle, c.request, data.data()), c.code);
  }
  // The first frame the device sees is this version request: nothing went out before it.
  EXPECT_EQ(ReadVersion(), 5);
  peer.Stop();
  EXPECT_EQ(peer.Received(), (Bytes{0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}));
}

// The result is the number of bytes written: 12 characters plus CR and LF make 14. There is no
// start byte, checksum or end byte.
TEST_F(CommandsTest, WakeUpLineGoesOutUnframedInOneWrite) {
  EXPECT_EQ(SendFlashRequest(), 14);
  const std::string line = "#VANTX_FLASH\r\n";
  // The test reads the master side itself, with no scripted peer competing for the bytes. Asking
  // for 64 lets anything sent beyond the 14 show up.
  EXPECT_EQ(pty.Read(64, 200), Bytes(line.begin(), line.end()));
}

// This is a plain TEST because the fixture would open a port. Both values that stand for no port
// have to give the same results.
TEST(CommandsWithoutPort, EveryRequestFailsAsAWriteFailure) {
  for (int32_t handle : {PortNotOpened, int32_t{-1}}) {
    SCOPED_TRACE(handle);
    PortHandle = handle;
    const uint8_t data[8] = {};
    EXPECT_EQ(ReadVersion(), -1);
    EXPECT_EQ(EraseRows(PortHandle, 0x200, 64, 4), -1);
    EXPECT_EQ(WriteBlock(PortHandle, Block(0x02, 8, 0x208, 8, 2, 16), data), -1);
    // The request is checked before the port is used, so a bad length is reported as such even
    // when nothing could be sent.
    EXPECT_EQ(WriteBlock(PortHandle, Block(0x02, 9, 0x208, 8, 2, 16), data), BlockNotMultiple);
    EXPECT_EQ(SendFinish(), -1);
    // The wake-up line reports a count of bytes, so its failure is 0 and not -1.
    EXPECT_EQ(SendFlashRequest(), 0);
  }
  // The loop leaves -1 in the global handle; this puts back the value other tests start from.
  PortHandle = PortNotOpened;
}

}  // namespace
