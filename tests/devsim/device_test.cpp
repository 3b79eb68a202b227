// The virtual device over a real pseudo-terminal pair, driven from the tool's end.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "tests/devsim/tool_side.h"
#include "devsim/virtual_device.h"

using namespace toolside;

namespace {

// These are bare payloads: Frame or Exchange puts the start pair, checksum, escapes and end byte
// around them before they go out.
const Bytes VersionRequest = {0x00, 0x02};
// Three of the four bytes, 05, 04 and 0F, have a meaning in the framing, so a reply matches this
// only if the device escapes it properly.
const Bytes VersionPayload = {0x05, 0x04, 0x0F, 0x21};
// The address runs low byte first, so 00 02 00 is 0x200. The memory test expects 0x200 to 0x23F to
// read 0xFF after this request.
const Bytes EraseAt200 = {0x03, 0x40, 0x00, 0x02, 0x00};
const Bytes ClosingRequest = {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF};
const std::string FirmwareAnswer = "VANTX going to bootloader\r\n";

// Builds an unframed payload of command, count, 24-bit address with the low byte first, then the
// data. Write(0x02, 0x208, data) starts 02 01 08 02 00. The count is not taken from data.size():
// with command 0x02 eight bytes go under a count of 1, while the eight EEPROM bytes of command
// 0x05 go under a count of 8.
Bytes Write(uint8_t cmd, uint32_t addr, const Bytes &data, uint8_t count = 1) {
  Bytes p{cmd, count, static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16)};
  for (uint8_t b : data) p.push_back(b);
  return p;
}

// The payload of the reply in a timeline, or nullopt-like empty + false.
bool GoodReply(const Timeline &t, Bytes &payload) {
  // Receive leaves the checksum as the last stored byte and counts it in its result, so a
  // four-byte version payload gives 5. Zero or a negative verdict means there is no usable frame,
  // and payload then stays as it was.
  Bytes stored;
  const int n = Receive(t, stored);
  if (n <= 0) return false;
  payload.assign(stored.begin(), stored.end() - 1);
  return true;
}

// Owns one device and one tool-side line to it. Boot has to come first in a test, as the other
// helpers use both pointers unchecked.
class Device : public ::testing::Test {
protected:
  // Overwrites handoverMs whatever the caller passed, so tests that need another delay must build
  // their own device. It returns void because the ASSERT macros need that.
  void Boot(devsim::Options options = {}) {
    options.handoverMs = 20;
    dev = std::make_unique<devsim::VirtualDevice>(options);
    ASSERT_TRUE(dev->Start()) << dev->Error();
    line = std::make_unique<Line>(dev->PortPath());
    ASSERT_TRUE(line->ok());
  }
  // Sends the wake-up line, takes the firmware's answer and waits for the bootloader.
  void WakeUp() {
    ASSERT_TRUE(line->Write(WakeUpLine));
    // Reading exactly the length of the answer takes it off the line, so it cannot turn up in
    // front of the first framed reply.
    const Bytes answer = line->ReadBytes(FirmwareAnswer.size());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), FirmwareAnswer);
    // The answer comes before the hand-over is complete, so a request sent without this wait could
    // still reach the firmware, which drops it.
    ASSERT_TRUE(WaitFor([&] { return dev->InBootloader(); }));
  }
  // Returns the payload without its checksum. With no good reply it records a failure and returns
  // empty bytes, so a comparison in the caller fails too, but the test goes on.
  Bytes Reply(const Bytes &request) {
    Bytes payload;
    const Timeline t = line->Exchange(request);
    EXPECT_TRUE(GoodReply(t, payload)) << "no good reply to request " << int(request[0]);
    return payload;
  }

  // Members are destroyed in reverse order, so the line is closed before the device goes away.
  std::unique_ptr<devsim::VirtualDevice> dev;
  std::unique_ptr<Line> line;
};

// --- Frames are found as the tool's receiver finds them -------------------------------

struct RawCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *name;
  // Sent exactly as given; a case that needs a valid frame calls Frame itself.
  Bytes raw;
  bool answered;        // a reply 07 00 comes before the version reply that follows
  size_t pauseAt = 0;   // > 0: pause 400 ms after this many bytes
};

// GoogleTest finds this by argument lookup and prints the name in place of a dump of the object's
// bytes.
void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

// Device already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FrameFinding : public Device, public ::testing::WithParamInterface<RawCase> {};

// Silence is proved by order, without waiting for a time-out: if the raw bytes drew an answer, it
// has to come ahead of the version reply.
TEST_P(FrameFinding, AnswersExactlyTheFramesTheToolWouldAccept) {
  const RawCase &c = GetParam();
  Boot();
  WakeUp();
  if (c.pauseAt) {
    // The stalled case sends 0F 0F 07, pauses, then sends F9 04. By then the device must have
    // given the frame up, so the rest counts as noise and the version request still starts afresh.
    ASSERT_TRUE(line->Write(Bytes(c.raw.begin(), c.raw.begin() + c.pauseAt)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(line->Write(Bytes(c.raw.begin() + c.pauseAt, c.raw.end())));
  } else {
    ASSERT_TRUE(line->Write(c.raw));
  }
  // The version request that follows is always answered; whatever comes before its reply
  // is the answer to the raw bytes.
  const auto sent = Clock::now();
  ASSERT_TRUE(line->Write(Frame(VersionRequest)));
  Timeline t = line->Collect(sent);
  Bytes first;
  ASSERT_TRUE(GoodReply(t, first));
  if (c.answered) {
    EXPECT_EQ(first, (Bytes{0x07, 0x00}));
    // The second Collect reads on along the same line, with times still measured from the one
    // sending moment.
    t = line->Collect(sent);
    Bytes second;
    ASSERT_TRUE(GoodReply(t, second));
    EXPECT_EQ(second, VersionPayload);
  } else {
    EXPECT_EQ(first, VersionPayload);
  }
}

// Payload and checksum add up to zero in the low byte: 07 + F9 = 0x100, while 07 + F8 = 0xFF is
// refused. For 07 EA the sum is F1, so the checksum is 0F, which must travel as 05 0F. The case
// with the unescaped checksum sends the same bytes without that 05, so its 0F is read as a start
// byte and the frame is lost.
INSTANTIATE_TEST_SUITE_P(
    Raw, FrameFinding,
    ::testing::Values(
        RawCase{"plain", Frame({0x07}), true},
        RawCase{"noise_with_lone_start_bytes_first", {0x55, 0x0F, 0x41, 0x0F, 0x0F, 0x07, 0xF9, 0x04}, true},
        RawCase{"escaped_data_and_checksum", {0x0F, 0x0F, 0x07, 0xEA, 0x05, 0x0F, 0x04}, true},
        RawCase{"escaped_special_bytes", {0x0F, 0x0F, 0x07, 0x05, 0x0F, 0x05, 0x04, 0x05, 0x05, 0xE1, 0x04}, true},
        RawCase{"restarted_frame_counts_alone", {0x0F, 0x0F, 0x11, 0x22, 0x0F, 0x0F, 0x07, 0xF9, 0x04}, true},
        RawCase{"bad_checksum", {0x0F, 0x0F, 0x07, 0xF8, 0x04}, false},
        RawCase{"unescaped_checksum_0F_restarts", {0x0F, 0x0F, 0x07, 0xEA, 0x0F, 0x04}, false},
        RawCase{"third_start_byte_breaks_the_pair", {0x0F, 0x0F, 0x0F, 0x07, 0xF9, 0x04}, false},
        RawCase{"empty_frame", {0x0F, 0x0F, 0x04}, false},
        RawCase{"unknown_command", Frame({0x09, 0x01, 0x00, 0x00, 0x00}), false},
        RawCase{"short_erase", Frame({0x03, 0x40}), false},
        RawCase{"version_request_of_other_form", Frame({0x00, 0x03}), false},
        RawCase{"wake_up_line_in_the_bootloader", WakeUpLine, false},
        RawCase{"frame_stalled_past_the_read_time_out", Frame({0x07}), false, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The running firmware's wake-up line ---------------------------------------------

struct WakeCase {
  const char *name;
  std::string stream;
  bool wakes;
};

void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.name; }

// Inside this class the name WakeUp means the class and hides Device::WakeUp(), so the test below
// writes the wake-up line itself.
class WakeUp : public Device, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeUp, OnlyTheExactLineHandsOver) {
  const WakeCase &c = GetParam();
  Boot();
  ASSERT_TRUE(line->Write(Bytes(c.stream.begin(), c.stream.end())));
  // A proper line follows; it is the second wake-up line if the stream held one.
  ASSERT_TRUE(line->Write(WakeUpLine));
  // If the stream already held a proper line, the one sent after it is the second; otherwise it is
  // the first and only one.
  const uint32_t lines = c.wakes ? 2 : 1;
  ASSERT_TRUE(WaitFor([&] { return dev->GetSummary().wakeUpLines == lines; }));
  ASSERT_TRUE(WaitFor([&] { return dev->InBootloader(); }));
  // The firmware's text answers have not been read here. They hold no 0x0F, so they cannot pass
  // for the start of the version reply.
  EXPECT_EQ(Reply(VersionRequest), VersionPayload);  // everything before it was seen
  // Checked again after the version reply, since a surplus line counted late would slip past the
  // wait above.
  EXPECT_EQ(dev->GetSummary().wakeUpLines, lines);
  // The hand-over happened once, on the first line seen.
  const auto events = dev->Transcript();
  // rfind with position 0 can match only at the start of the text, so this counts events that
  // begin with the word.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const devsim::Event &e) { return e.text.rfind("hand-over", 0) == 0; }),
            1);
}

// In the false start the matcher has to begin again at the second '#', after "#VAN" has already
// matched. The refused lines each differ from the right one in a single respect: a line-end byte,
// the case of the letters or the leading '#'.
INSTANTIATE_TEST_SUITE_P(
    Lines, WakeUp,
    ::testing::Values(WakeCase{"plain", "#VANTX_FLASH\r\n", true},
                      WakeCase{"after_noise_and_a_false_start", "AB\x0F\x0F#VAN#VANTX_FLASH\r\nCD", true},
                      WakeCase{"without_cr", "#VANTX_FLASH\n", false},
                      WakeCase{"lower_case", "#vantx_flash\r\n", false},
                      WakeCase{"extra_cr", "#VANTX_FLASH\r\r\n", false},
                      WakeCase{"without_hash", "VANTX_FLASH\r\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Memory ---------------------------------------------------------------------------

TEST_F(Device, EraseWriteAndEepromChangeMemoryLikeTheDevice) {
  devsim::Options o;
  o.seed = 7;
  Boot(o);
  const Bytes before = dev->InitialProgramMemory();
  // Fatal on purpose: the ranges and indexes below rely on this size.
  ASSERT_EQ(before.size(), devsim::ProgramMemorySize);
  ASSERT_EQ(dev->ProgramMemory(), before);
  // The older firmware is there to be overwritten: the application rows are not blank.
  EXPECT_NE(std::count(before.begin() + 0x200, before.begin() + 0x3E00, 0xFF), 0x3C00);
  EXPECT_NE(dev->InitialEeprom(), Bytes(devsim::EepromSize, 0xFF));

  WakeUp();
  // Goes first to the freshly erased row, where it must read back unchanged, and then to 0x1000
  // with no erase before it.
  const Bytes data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(Reply(EraseAt200), (Bytes{0x03, 0x00}));
  EXPECT_EQ(Reply(Write(0x02, 0x208, data)), (Bytes{0x02, 0x00}));
  // A write where nothing was erased can only clear bits.
  EXPECT_EQ(Reply(Write(0x02, 0x1000, data)), (Bytes{0x02, 0x00}));
  // EEPROM bytes are stored as they come.
  const Bytes ee = {0xFF, 0x00, 0x0F, 0x04, 0x05, 0x80, 0x81, 0x82};
  EXPECT_EQ(Reply(Write(0x05, 0x80, ee, 8)), (Bytes{0x05, 0x00}));
  // The program-memory command aimed at the EEPROM's address range: recorded only.
  EXPECT_EQ(Reply(Write(0x02, 0xF00010, data)), (Bytes{0x02, 0x00}));
  // An erase beyond program memory is answered and harmless.
  EXPECT_EQ(Reply({0x03, 0x40, 0x00, 0x00, 0xF0}), (Bytes{0x03, 0x00}));
  // This command is answered but must leave all memory as it was. It is the seventh request in the
  // bootloader, which the reply count below relies on.
  EXPECT_EQ(Reply({0x07, 0x01, 0x00, 0x00, 0x00, 0x55}), (Bytes{0x07, 0x00}));

  const Bytes pm = dev->ProgramMemory();
  for (uint32_t a = 0; a < devsim::ProgramMemorySize; ++a) {
    // Starts from the old content and lets later rules override earlier ones, as the requests did.
    // 0x204 was only erased, so it is 0xFF; 0x20A lies in the erased row too but was then written,
    // so it is data[2], 0x56.
    uint8_t want = before[a];
    if (a >= 0x200 && a < 0x240) want = 0xFF;
    if (a >= 0x208 && a < 0x210) want = data[a - 0x208];
    // An unerased byte keeps only the bits set in both values: an old 0x3C written with 0x12 would
    // become 0x10.
    if (a >= 0x1000 && a < 0x1008) want = before[a] & data[a - 0x1000];
    ASSERT_EQ(pm[a], want) << "at " << a;
  }
  // Only 0x80 to 0x87 may differ. This also shows that the erase at 0xF00000 and the
  // program-memory write at 0xF00010 did not reach the EEPROM.
  Bytes wantEe = dev->InitialEeprom();
  std::copy(ee.begin(), ee.end(), wantEe.begin() + 0x80);
  EXPECT_EQ(dev->Eeprom(), wantEe);
  const auto other = dev->OtherWrites();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].first, 0xF00010u);
  EXPECT_EQ(other[0].second, data);

  const devsim::Summary s = dev->GetSummary();
  EXPECT_EQ(s.wakeUpLines, 1u);
  EXPECT_EQ(s.requestsByCommand[0x02], 3u);
  EXPECT_EQ(s.requestsByCommand[0x03], 2u);
  EXPECT_EQ(s.requestsByCommand[0x05], 1u);
  // Three writes by command 0x02, two erases, one EEPROM write and one 0x07 request. The
  // firmware's text answer to the wake-up line is not counted as a reply.
  EXPECT_EQ(s.repliesSent, 7u);
  EXPECT_EQ(s.malformedFrames, 0u);
}

TEST_F(Device, SameSeedSameOlderFirmwareOtherSeedOther) {
  devsim::Options a, b, c;
  a.seed = b.seed = 3;
  c.seed = 4;
  // None of these is started: the older content is already there after construction, so no
  // terminal is needed.
  devsim::VirtualDevice da(a), db(b), dc(c);
  EXPECT_EQ(da.InitialProgramMemory(), db.InitialProgramMemory());
  EXPECT_EQ(da.InitialEeprom(), db.InitialEeprom());
  EXPECT_NE(da.InitialProgramMemory(), dc.InitialProgramMemory());
}

TEST_F(Device, RepeatedRequestIsAcceptedTwice) {
  Boot();
  WakeUp();
  const Bytes data = {0xA5, 0x5A, 0x0F, 0xF0, 0x04, 0x40, 0x05, 0x50};
  // Sending the same request twice leaves the same bytes, because a value combined with itself by
  // AND does not change. A tool that missed a reply can therefore repeat its write without a new
  // erase.
  const Bytes request = Write(0x02, 0x300, data);
  EXPECT_EQ(Reply(EraseAt200), (Bytes{0x03, 0x00}));
  EXPECT_EQ(Reply({0x03, 0x40, 0x00, 0x03, 0x00}), (Bytes{0x03, 0x00}));
  EXPECT_EQ(Reply({0x03, 0x40, 0x00, 0x03, 0x00}), (Bytes{0x03, 0x00}));
  EXPECT_EQ(Reply(request), (Bytes{0x02, 0x00}));
  EXPECT_EQ(Reply(request), (Bytes{0x02, 0x00}));
  EXPECT_EQ(Reply(VersionRequest), VersionPayload);
  EXPECT_EQ(Reply(VersionRequest), VersionPayload);
  const Bytes pm = dev->ProgramMemory();
  EXPECT_EQ(Bytes(pm.begin() + 0x300, pm.begin() + 0x308), data);
  // Repeats are counted one by one, not merged.
  EXPECT_EQ(dev->GetSummary().requestsByCommand[0x02], 2u);
}

TEST_F(Device, ClosingRequestReturnsToTheFirmware) {
  Boot();
  // A wait of 0 only asks for the present state, so it must be false while nothing has been
  // closed.
  EXPECT_FALSE(dev->WaitForClosingRequest(0));
  // Before the wake-up line the firmware drops framed requests; the firmware's answer
  // to the wake-up line is the first thing to come back.
  ASSERT_TRUE(line->Write(Frame(VersionRequest)));
  auto sent = Clock::now();
  ASSERT_TRUE(line->Write(WakeUpLine));
  Timeline t = line->Collect(sent, 300);
  // The whole collected text is compared, so even one byte of an answer to the dropped request
  // would fail here.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.Raw().data()), t.bytes.size()), FirmwareAnswer);
  ASSERT_TRUE(WaitFor([&] { return dev->InBootloader(); }));

  EXPECT_EQ(Reply(ClosingRequest), (Bytes{0x06, 0x00}));
  // The reply can reach the tool before the device has finished with the request, so the state is
  // looked at only after this wait.
  EXPECT_TRUE(dev->WaitForClosingRequest(2000));
  EXPECT_FALSE(dev->InBootloader());
  // Back in the firmware: the version request is dropped, the wake-up line answered.
  ASSERT_TRUE(line->Write(Frame(VersionRequest)));
  sent = Clock::now();
  ASSERT_TRUE(line->Write(WakeUpLine));
  t = line->Collect(sent, 300);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.Raw().data()), t.bytes.size()), FirmwareAnswer);
  ASSERT_TRUE(WaitFor([&] { return dev->InBootloader(); }));
  EXPECT_EQ(Reply(VersionRequest), VersionPayload);
  EXPECT_EQ(dev->GetSummary().wakeUpLines, 2u);
  // Three version requests were sent, but the two that met the running firmware are not counted.
  EXPECT_EQ(dev->GetSummary().requestsByCommand[0x00], 1u);
}

// The tool opens its end for exclusive use and may close and reopen it between runs; the
// device must neither block that open nor lose its line when the tool lets go.
TEST_F(Device, ToolCanOpenItsEndExclusivelyAndReopenIt) {
  Boot();
  // Closes the end that Boot opened, which would otherwise keep the terminal open between the two
  // rounds.
  line.reset();  // only the tool's own opens below
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Line tool(dev->PortPath());
    ASSERT_TRUE(tool.ok());
    // LOCK_NB makes this fail at once, rather than hang, if the device held a lock on the
    // terminal.
    ASSERT_EQ(flock(tool.fd(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(tool.fd(), TIOCEXCL), 0);
    ASSERT_TRUE(tool.Write(WakeUpLine));
    EXPECT_EQ(tool.ReadBytes(FirmwareAnswer.size()).size(), FirmwareAnswer.size());
    ASSERT_TRUE(WaitFor([&] { return dev->InBootloader(); }));
    Bytes payload;
    // Sends the device back to its firmware, so that the second round's wake-up line is answered
    // again.
    EXPECT_TRUE(GoodReply(tool.Exchange(ClosingRequest), payload));
    EXPECT_EQ(payload, (Bytes{0x06, 0x00}));
    // The exclusive mark belongs to the terminal, not to this descriptor, so closing alone may
    // leave it set and the next round's open could be refused. The flock goes with the descriptor.
    ioctl(tool.fd(), TIOCNXCL);
  }
  EXPECT_EQ(dev->GetSummary().requestsByCommand[0x06], 2u);
}

TEST_F(Device, TranscriptHoldsRequestsRepliesAndTheirTimes) {
  Boot();
  WakeUp();
  ASSERT_TRUE(line->Write({0x0F, 0x0F, 0x07, 0xF8, 0x04}));  // bad checksum
  EXPECT_EQ(Reply(EraseAt200), (Bytes{0x03, 0x00}));
  // A local copy, so the iterators found in it stay valid whatever the device records later. The
  // good reply just received shows that the bad frame ahead of it has been handled.
  const auto events = dev->Transcript();
  // Returns the first event of a kind. Only one well-formed request is sent, so the request and
  // reply found belong together.
  auto find = [&](devsim::Event::Kind k) {
    return std::find_if(events.begin(), events.end(), [k](const devsim::Event &e) { return e.kind == k; });
  };
  auto wake = find(devsim::Event::WakeUpLine), bad = find(devsim::Event::MalformedFrame),
       req = find(devsim::Event::Request), rep = find(devsim::Event::Reply);
  ASSERT_NE(wake, events.end());
  ASSERT_NE(bad, events.end());
  ASSERT_NE(req, events.end());
  ASSERT_NE(rep, events.end());
  EXPECT_EQ(wake->bytes, WakeUpLine);
  // Requests and replies are recorded as bare payloads, without start bytes, escapes or checksum.
  EXPECT_EQ(req->bytes, EraseAt200);
  EXPECT_EQ(rep->bytes, (Bytes{0x03, 0x00}));
  EXPECT_LE(wake->lastByteSeconds, req->firstByteSeconds);
  EXPECT_LE(req->firstByteSeconds, req->lastByteSeconds);
  EXPECT_LE(req->lastByteSeconds, rep->firstByteSeconds);
  EXPECT_LE(rep->firstByteSeconds, rep->lastByteSeconds);
  EXPECT_EQ(dev->GetSummary().malformedFrames, 1u);
  EXPECT_NE(devsim::VirtualDevice::FormatEvent(*req).find("erase"), std::string::npos);
}

TEST_F(Device, DumpHexHoldsProgramMemoryAndEeprom) {
  Boot();
  WakeUp();
  EXPECT_EQ(Reply(Write(0x05, 0x10, {0xAB}, 1)), (Bytes{0x05, 0x00}));
  std::map<uint32_t, uint8_t> mem;
  std::string why;
  ASSERT_TRUE(ParseHex(dev->DumpHex(), mem, why)) << why;
  // Blank bytes have to be in the dump too. The size is checked first because mem[a] below would
  // quietly add a zero for an address that is missing.
  ASSERT_EQ(mem.size(), size_t(devsim::ProgramMemorySize + devsim::EepromSize));
  const Bytes pm = dev->ProgramMemory(), ee = dev->Eeprom();
  for (uint32_t a = 0; a < pm.size(); ++a) ASSERT_EQ(mem[a], pm[a]) << a;
  for (uint32_t a = 0; a < ee.size(); ++a) ASSERT_EQ(mem[0xF00000 + a], ee[a]) << a;
  // The EEPROM command counts from 0, while the dump puts the EEPROM at 0xF00000, so address 0x10
  // appears as 0xF00010.
  EXPECT_EQ(mem[0xF00010], 0xAB);
}

// --- Faults -------------------------------------------------------------------------

enum class Expect { Good, None, BadSum, Late, Stray, Split, Cut, Oversize, Closed, ShortVersion };

// One request and what must come of it. The steps of a case share one device, so its fault
// counters run on from step to step.
struct Step {
  Bytes request;
  Expect expect;
};

struct FaultCase {
  const char *name;
  devsim::Faults faults;
  std::vector<Step> steps;
  // Set where the device must not hand over; the test then skips WakeUp(), which would fail while
  // waiting for the bootloader.
  bool staysInFirmware = false;
};

// Lets a table entry set a few faults and keep the defaults for the rest. It takes a plain
// function pointer, so the lambdas passed in cannot capture anything.
devsim::Faults With(void (*set)(devsim::Faults &)) {
  devsim::Faults f;
  set(f);
  return f;
}

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class FaultTable : public Device, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, FaultDoesWhatItSays) {
  const FaultCase &c = GetParam();
  devsim::Options o;
  o.faults = c.faults;
  Boot(o);
  if (c.staysInFirmware) {
    ASSERT_TRUE(line->Write(WakeUpLine));
    // First makes sure the line was seen, since "not in the bootloader" would also hold if it had
    // not arrived yet. The pause after it is five times the 20 ms set by Boot.
    ASSERT_TRUE(WaitFor([&] { return dev->GetSummary().wakeUpLines == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the hand-over time
    EXPECT_FALSE(dev->InBootloader());
  } else {
    WakeUp();
  }
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step &s = c.steps[i];
    const Timeline t = line->Exchange(s.request);
    Bytes stored;
    // Judged with the tool's own limits: above 0 is a good frame, -2 a time-out, -3 a frame that
    // is too long and -4 a wrong checksum.
    const int verdict = Receive(t, stored);
    Bytes timeless;
    size_t start = 0;
    // Reads the same bytes again with the time and length limits lifted. This tells a late frame,
    // good here but -2 above, from a cut one, which is -2 in both. start receives the index at
    // which the frame begins.
    const int frame = Receive(t, timeless, -1, 0, &start);
    const Bytes raw = t.Raw();
    switch (s.expect) {
      case Expect::Good:
      case Expect::ShortVersion: {
        ASSERT_GT(verdict, 0) << "verdict " << verdict;
        const Bytes payload(stored.begin(), stored.end() - 1);
        if (s.request[0] == 0x00)
          EXPECT_EQ(payload.size(), s.expect == Expect::ShortVersion ? 3u : 4u);
        else
          EXPECT_EQ(payload, (Bytes{s.request[0], 0x00}));
        EXPECT_EQ(raw[0], 0x0F) << "no stray bytes expected";
        break;
      }
      case Expect::None:
        EXPECT_TRUE(raw.empty()) << raw.size() << " bytes came";
        // Silence must not come from a closed line, which is a separate outcome.
        EXPECT_FALSE(t.closed);
        break;
      case Expect::BadSum:
        EXPECT_EQ(verdict, -4);
        break;
      case Expect::Late:
        EXPECT_EQ(verdict, -2);
        ASSERT_GT(frame, 0) << "the late reply is a good frame";
        // The fault table asks for a delay of 400 ms; the 20 ms below that is tolerance.
        EXPECT_GE(t.MsFromSent(0), 380.0);
        break;
      case Expect::Stray: {
        ASSERT_GT(verdict, 0);
        ASSERT_GT(start, 0u);
        const Bytes stray(raw.begin(), raw.begin() + static_cast<long>(start));
        EXPECT_NE(std::find(stray.begin(), stray.end(), 0x0F), stray.end()) << "a lone 0x0F among them";
        // A 0F just before the frame would make three in a row, which the receiver does not take
        // as a start pair. For the same reason no two may be adjacent among the stray bytes, or a
        // false frame would begin there.
        EXPECT_NE(stray.back(), 0x0F);
        for (size_t k = 1; k < stray.size(); ++k) EXPECT_FALSE(stray[k] == 0x0F && stray[k - 1] == 0x0F);
        break;
      }
      case Expect::Split:
        EXPECT_GT(verdict, 0) << "pauses stay below the read time-out";
        // The pause asked for is 100 ms; 70 leaves room for scheduling on the reading side.
        EXPECT_GE(t.MaxGapMs(), 70.0);
        break;
      case Expect::Cut:
        ASSERT_GE(raw.size(), 2u);
        EXPECT_EQ(raw[0], 0x0F);
        EXPECT_EQ(frame, -2) << "no end byte";
        EXPECT_EQ(verdict, -2);
        break;
      case Expect::Oversize:
        EXPECT_EQ(verdict, -3);
        EXPECT_GT(frame, 256) << "a complete frame, longer than 256 bytes";
        break;
      case Expect::Closed:
        EXPECT_TRUE(t.closed);
        EXPECT_TRUE(raw.empty());
        EXPECT_TRUE(dev->LineClosed());
        break;
    }
  }
}

const Bytes Data8 = {1, 2, 3, 4, 5, 6, 7, 8};
// Initialised after Data8 because it copies from it; constants in one source file are set up in
// the order they are written. The target is not erased first, which does not matter here, as only
// the reply is checked.
const Bytes WriteReq = Write(0x02, 0x200, Data8);
const Bytes Unknown = {0x09, 0x00};

// An n-th fault strikes once, so most cases end with a good reply. stopAtEraseNth counts erases
// alone: the version request between the two is answered, and after the second erase nothing is.
// In the last case the unknown command is #1, so dropping #3 and corrupting #4 hit the third and
// fourth steps.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTable,
    ::testing::Values(
        FaultCase{"drop_nth", With([](devsim::Faults &f) { f.dropReplyNth = 2; }),
                  {{VersionRequest, Expect::Good}, {EraseAt200, Expect::None}, {EraseAt200, Expect::Good}}},
        FaultCase{"drop_rate_all", With([](devsim::Faults &f) { f.dropReplyRate = 1.0; }),
                  {{VersionRequest, Expect::None}, {EraseAt200, Expect::None}}},
        FaultCase{"corrupt_nth", With([](devsim::Faults &f) { f.corruptChecksumNth = 2; }),
                  {{VersionRequest, Expect::Good}, {WriteReq, Expect::BadSum}, {WriteReq, Expect::Good}}},
        FaultCase{"corrupt_rate_all", With([](devsim::Faults &f) { f.corruptChecksumRate = 1.0; }),
                  {{VersionRequest, Expect::BadSum}, {EraseAt200, Expect::BadSum}}},
        FaultCase{"late_nth", With([](devsim::Faults &f) { f.lateReplyNth = 2; f.lateReplyMs = 400; }),
                  {{VersionRequest, Expect::Good}, {EraseAt200, Expect::Late}, {EraseAt200, Expect::Good}}},
        FaultCase{"stray_nth", With([](devsim::Faults &f) { f.strayBytesNth = 1; }),
                  {{VersionRequest, Expect::Stray}, {VersionRequest, Expect::Good}}},
        FaultCase{"split_nth", With([](devsim::Faults &f) { f.splitReplyNth = 2; f.splitPauseMs = 100; }),
                  {{VersionRequest, Expect::Good}, {VersionRequest, Expect::Split}, {EraseAt200, Expect::Good}}},
        FaultCase{"silent_mid_nth", With([](devsim::Faults &f) { f.silentMidReplyNth = 1; }),
                  {{VersionRequest, Expect::Cut}, {VersionRequest, Expect::Good}}},
        FaultCase{"oversize_nth", With([](devsim::Faults &f) { f.oversizeReplyNth = 2; }),
                  {{VersionRequest, Expect::Good}, {WriteReq, Expect::Oversize}, {VersionRequest, Expect::Good}}},
        FaultCase{"hang_up_after", With([](devsim::Faults &f) { f.hangUpAfter = 2; }),
                  {{VersionRequest, Expect::Good}, {EraseAt200, Expect::Closed}}},
        FaultCase{"version_length", With([](devsim::Faults &f) { f.versionReplyLength = 3; }),
                  {{VersionRequest, Expect::ShortVersion}, {EraseAt200, Expect::Good}}},
        FaultCase{"ignore_wake_up", With([](devsim::Faults &f) { f.ignoreWakeUp = true; }),
                  {{VersionRequest, Expect::None}}, true},
        FaultCase{"stop_at_erase", With([](devsim::Faults &f) { f.stopAtEraseNth = 2; }),
                  {{EraseAt200, Expect::Good},
                   {VersionRequest, Expect::Good},
                   {EraseAt200, Expect::None},
                   {VersionRequest, Expect::None}}},
        // A lost request is not counted: the next one is #2 to the other faults.
        FaultCase{"lose_request_nth", With([](devsim::Faults &f) { f.loseRequestNth = 2; f.dropReplyNth = 2; }),
                  {{VersionRequest, Expect::Good}, {VersionRequest, Expect::None}, {VersionRequest, Expect::None},
                   {VersionRequest, Expect::Good}}},
        // "n-th" counts every well-formed request, those without a reply too.
        FaultCase{"nth_counts_all_commands", With([](devsim::Faults &f) { f.dropReplyNth = 3; f.corruptChecksumNth = 4; }),
                  {{Unknown, Expect::None}, {VersionRequest, Expect::Good}, {VersionRequest, Expect::None},
                   {VersionRequest, Expect::BadSum}, {VersionRequest, Expect::Good}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Which replies a device with rate faults drops or damages depends on the seed only.
std::string RatePattern(uint64_t seed) {
  devsim::Options o;
  o.seed = seed;
  o.handoverMs = 0;
  o.faults.dropReplyRate = 0.3;
  o.faults.corruptChecksumRate = 0.3;
  devsim::VirtualDevice dev(o);
  if (!dev.Start()) return "no start";
  Line line(dev.PortPath());
  line.Write(WakeUpLine);
  WaitFor([&] { return dev.InBootloader(); });
  // The replies are never read; the outcome is taken from the transcript instead.
  for (int i = 0; i < 24; ++i) line.Write(Frame(VersionRequest));
  WaitFor([&] { return dev.GetSummary().requestsByCommand[0] == 24; });
  std::string pattern;
  for (const auto &e : dev.Transcript()) {
    const bool toReply = e.text.rfind("reply to #", 0) == 0;
    // A dropped reply leaves only a note, while a sent one leaves a Reply event. Each request thus
    // adds one letter: D for dropped, C for a wrong checksum, a dot for a good reply.
    if (toReply && e.kind == devsim::Event::Note && e.text.find(" dropped") != std::string::npos) pattern += 'D';
    else if (e.kind == devsim::Event::Reply) pattern += e.text.find("wrong checksum") != std::string::npos ? 'C' : '.';
  }
  return pattern;
}

TEST(DeviceRates, RateFaultsFollowTheSeed) {
  const std::string a = RatePattern(11), b = RatePattern(11), c = RatePattern(12);
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // With fixed seeds the pattern is the same on each run, so asking for all three outcomes among
  // 24 replies does not depend on luck.
  for (char k : {'D', 'C', '.'}) EXPECT_NE(a.find(k), std::string::npos) << a;
}

// --- Pacing ---------------------------------------------------------------------------

TEST_F(Device, PacedLineTakesTheTimeOfRealBytes) {
  devsim::Options o;
  o.baud = 19200;
  o.faults.versionReplyLength = 250;
  Boot(o);
  WakeUp();
  // A byte takes ten bit times on the line, with its start and stop bit: about 0.52 ms at 19200
  // baud.
  const double msPerByte = 10.0 * 1000.0 / 19200.0;

  // A long reply: its bytes come at line speed.
  Timeline t = line->Exchange(VersionRequest);
  Bytes stored;
  // 250 payload bytes and the checksum.
  ASSERT_EQ(Receive(t, stored), 251);
  const size_t n = t.bytes.size();
  const double spread = std::chrono::duration<double, std::milli>(t.bytes.back().second - t.bytes.front().second).count();
  // n bytes have n - 1 gaps between them. With start pair and end byte there are at least 254, so
  // the spread must reach about 119 ms; a burst would fail.
  EXPECT_GE(spread, 0.9 * (n - 1) * msPerByte) << n << " bytes";
  EXPECT_LT(spread, 2000.0);

  // A long request: the device acts on it only once its last byte would have arrived.
  const Bytes request = Write(0x07, 0, Bytes(250, 0x33), 250);
  // The payload is 5 + 250 bytes; checksum, start pair and end byte make it 259, with nothing to
  // escape. That is about 135 ms of line time, of which at least 121 must pass before the first
  // reply byte.
  const size_t requestBytes = Frame(request).size();
  t = line->Exchange(request);
  ASSERT_GT(Receive(t, stored), 0);
  EXPECT_GE(t.MsFromSent(0), 0.9 * requestBytes * msPerByte);
  EXPECT_LT(t.MsFromSent(0), 2000.0);
}

}  // namespace
