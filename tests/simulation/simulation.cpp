// One upgrade in virtual time, and its properties.
#include "tests/simulation/simulation.h"

#include <cstdio>

#include "link/codec.h"
#include "image/embedded_image.h"
#include "upgrade/headless_view.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/simulation/sim_world.h"
#include "upgrade/upgrade.h"

namespace sim {

// The schedules promise no more of a late reply than the tool allows for.
static_assert(LateReplyLimitMs <= LateAnswerAllowanceMs);

namespace {

constexpr uint32_t ErasedFirst = 0x200, ErasedEnd = 0x3E00;
constexpr uint32_t EepromFirst = 0xF00080, EepromLast = 0xF000FF;

// The window as the upgrade sees it, with the wake-up half's pauses in virtual time.
class SimView : public HeadlessUpgradeView {
public:
  explicit SimView(World &world) : world_(world) {}
  void Pause(std::chrono::milliseconds length) override { world_.Wait(length); }

private:
  World &world_;
};

// The link's requests and replies with the world's virtual time.
class SimTrace : public LinkTrace {
public:
  SimTrace(std::FILE *out, World &world) : out_(out), world_(world) {}
  void RequestSent(const uint8_t *payload, uint16_t length, uint16_t attempt, uint32_t discarded) override {
    std::fprintf(out_, "%10.4f >", world_.Seconds());
    for (uint16_t i = 0; i < length && i < 8; ++i) std::fprintf(out_, " %02X", payload[i]);
    std::fprintf(out_, "%s  (attempt %u, %u bytes dropped before)\n", length > 8 ? " ..." : "", attempt, discarded);
  }
  void ReplyReceived(const uint8_t *buffer, int32_t result, const ReceiveReport &report) override {
    std::fprintf(out_, "%10.4f <", world_.Seconds());
    for (int32_t i = 0; i < result && i < 8; ++i) std::fprintf(out_, " %02X", buffer[i]);
    std::fprintf(out_, "  (result %d, %u dropped, %u stale)\n", static_cast<int>(result), report.droppedBytes,
                 report.staleFrames);
  }
  void QuietWaitEnded(uint32_t dropped, bool bounded) override {
    std::fprintf(out_, "%10.4f . quiet again, %u dropped%s\n", world_.Seconds(), dropped, bounded ? ", bounded" : "");
  }

private:
  std::FILE *out_;
  World &world_;
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(value));
  return text;
}

// One upgrade as the window runs it: the button's handler, then the start timer's once it is
// due (the wake-up half outlasts its interval). Returns whether it ended in success.
bool Upgrade(SimView &view) {
  OnUpgradeButton();
  if (view.Timer().Armed()) OnStartTimer();
  return view.Text() == ProgrammingSuccessText;
}

}  // namespace

Simulation::Simulation() : initial_(1) {
  ImageTable.RecordCount = 0;
  LoadImageFromMemo(EmbeddedImageMemo{});

  programExpected_.assign(devsim::ProgramMemorySize, -1);
  eepromExpected_.assign(devsim::EepromSize, -1);
  for (uint32_t a = ErasedFirst; a < ErasedEnd; ++a) programExpected_[a] = 0xFF;
  uint8_t block[8];
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    const int32_t length = FormRun(index, block);
    const uint32_t first = ImageTable.Records[index].Address;
    if (ProgramPassSends(first, block))
      for (uint32_t i = 0; i < 8; ++i)
        if (first + i < devsim::ProgramMemorySize) programExpected_[first + i] &= block[i];
    if (first >= EepromFirst && first <= EepromLast)
      for (uint32_t i = 0; i < 8; ++i) eepromExpected_[(first + i) & 0xFF] = block[i];
    index += length;
  }
}

std::string Simulation::CompareWithImage(const devsim::DeviceMemory &memory) const {
  for (uint32_t a = 0; a < devsim::ProgramMemorySize; ++a) {
    const int expected = programExpected_[a] >= 0 ? programExpected_[a] : initial_.program[a];
    if (memory.program[a] != expected)
      return "program memory at " + Hex(a) + " holds " + Hex(memory.program[a]) + ", not " + Hex(expected);
  }
  for (uint32_t a = 0; a < devsim::EepromSize; ++a) {
    const int expected = eepromExpected_[a] >= 0 ? eepromExpected_[a] : initial_.eeprom[a];
    if (memory.eeprom[a] != expected)
      return "data EEPROM at " + Hex(a) + " holds " + Hex(memory.eeprom[a]) + ", not " + Hex(expected);
  }
  return "";
}

double Simulation::Bound(const FaultSchedule &schedule) {
  // Clean: 3 s of wake-up lines, then 1,435 exchanges of at most about 12 ms on the line.
  double seconds = 3.5 + 1435 * 0.02;
  // A fault costs at most its attempts' time-outs with the hunt's bound (16 x 1.3 s for a run
  // that ends there) or a slow reply's bytes, and the quiet wait after (twice at most 5 s).
  seconds += static_cast<double>(schedule.copies.size()) * 32.0;
  // An adapter that hands bytes over in pieces holds each reply back until its next tick.
  if (schedule.delivery == Delivery::Pieces) seconds += 1435 * (PieceTickLimitMs / 1000.0);
  for (const auto &[exchange, ms] : schedule.slowExchanges) seconds += ms / 1000.0 + 32.0;
  return seconds;
}

Verdict Simulation::Run(const FaultSchedule &schedule) {
  Verdict verdict;
  World world(schedule, initial_);
  SimView view(world);
  SetLinkChannel(&world);
  SetUpgradeView(&view);
  ResetLinkCounters();
  SimTrace trace(trace_, world);
  if (trace_) SetLinkTrace(&trace);

  verdict.succeeded = Upgrade(view);
  verdict.seconds = world.Seconds();
  // The time the system held the tool up comes on top of what the line and the faults cost.
  verdict.boundSeconds = Bound(schedule) + world.LateSeconds();
  verdict.repeats = GetLinkCounters().repeats;
  verdict.writeCalls = world.WriteCalls();
  const UpgradeFailure failure = LastUpgradeFailure();
  const double lateInFirst = world.LateSeconds();

  if (world.OverCallLimit()) {
    verdict.violations.push_back("the upgrade did not end");
  } else if (verdict.succeeded) {
    if (failure.step != nullptr) verdict.violations.push_back(std::string("success with a failed step: ") + failure.step);
    const std::string wrong = CompareWithImage(world.Memory());
    if (!wrong.empty()) verdict.violations.push_back("\"Programming Succesfull\" but " + wrong);
  } else {
    if (view.Text() != ProgrammingErrorText || view.Colour() != clRed)
      verdict.violations.push_back("failed without a red \"Programming error\": \"" + view.Text() + "\"");
    if (failure.step == nullptr)
      verdict.violations.push_back("failed without naming the step");
    else if (failure.code == 0 && std::string(failure.step) != "image" && std::string(failure.step) != "version request")
      verdict.violations.push_back(std::string("failed at the ") + failure.step + " without a code");
  }
  if (schedule.LineWithoutFaults() && !schedule.FasterThanItsLine() && verdict.repeats > 0)
    verdict.violations.push_back(std::to_string(verdict.repeats) + " requests sent again on a line without faults");
  if (schedule.LineWithoutFaults() && schedule.FasterThanItsLine() &&
      verdict.seconds > CleanPacedSeconds + lateInFirst) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "a device faster than its line took %.1f s of virtual time (%llu repeats), more than a clean "
                  "upgrade at 19200 baud",
                  verdict.seconds, static_cast<unsigned long long>(verdict.repeats));
    verdict.violations.push_back(text);
  }
  if (verdict.seconds > verdict.boundSeconds) {
    char text[120];
    std::snprintf(text, sizeof text, "the upgrade took %.1f s of virtual time, over its bound of %.1f s",
                  verdict.seconds, verdict.boundSeconds);
    verdict.violations.push_back(text);
  }

  if (!verdict.succeeded && !world.OverCallLimit()) {
    // The next upgrade, on a clean line, the device as the failure left it.
    world.CleanLine();
    const double start = world.Seconds();
    const bool again = Upgrade(view);
    if (!again) {
      const UpgradeFailure second = LastUpgradeFailure();
      verdict.violations.push_back(std::string("the upgrade after the failure failed too") +
                                   (second.step ? std::string(" at the ") + second.step : std::string()) +
                                   ", code " + std::to_string(second.code));
    } else {
      const std::string wrong = CompareWithImage(world.Memory());
      if (!wrong.empty()) verdict.violations.push_back("the upgrade after the failure succeeded but " + wrong);
    }
    FaultSchedule clean;
    clean.delivery = schedule.delivery;
    if (world.Seconds() - start > Bound(clean) + (world.LateSeconds() - lateInFirst))
      verdict.violations.push_back("the upgrade after the failure took longer than a clean one's bound");
  }

  SetLinkTrace(nullptr);
  SetUpgradeView(nullptr);
  SetLinkChannel(nullptr);
  return verdict;
}

}  // namespace sim
