// The upgrade sequence: wake-up half, programming half, the three passes and the bodies
// of the window's upgrade handlers.
#include "upgrade/upgrade.h"

#include <chrono>
#include <cstring>

#include "link/commands.h"
#include "upgrade/upgrade_fit.h"
#include "image/image_table.h"
#include "link/port.h"

namespace {

UpgradeView *g_view = nullptr;
UpgradeFailure g_failure{nullptr, 0, -1, 0, nullptr, 0};

constexpr int32_t VersionReplyLength = 5;  // four payload bytes and the checksum byte
constexpr uint32_t ApplicationStart = 0x200;  // program-memory blocks below it stay as they are
constexpr uint32_t EepromFirst = 0xF00080;
constexpr uint32_t EepromLast = 0xF000FF;
constexpr int32_t RunLength = 8;

void ClearFailure() { g_failure = UpgradeFailure{nullptr, 0, -1, 0, nullptr, 0}; }

void NoteFailure(const char *step, int32_t code, int32_t index, uint32_t address) {
  g_failure = UpgradeFailure{step, code, index, address, nullptr, 0};
}

void AdvanceProgress() {
  UpgradeView *view = CurrentUpgradeView();
  view->SetProgress(view->GetProgress() + 1);
}

bool AllErased(const uint8_t block[RunLength]) {
  for (int32_t i = 0; i < RunLength; ++i) {
    if (block[i] != 0xFF) return false;
  }
  return true;
}


// Shows "Programming error" and returns true when the table would leave the device corrupt
// or without an application (see CheckImageTable); nothing has been sent then.
bool RefuseUnfitImage() {
  UpgradeFailure failure{};
  if (ImageFitForUpgrade(failure)) return false;
  g_failure = failure;
  ShowProgrammingError();
  return true;
}

}  // namespace

bool ImageFitForUpgrade(UpgradeFailure &failure) {
  ImageRefusal refusal{};
  if (CheckImageTable(refusal)) return true;
  failure = UpgradeFailure{"image", 0, -1, refusal.address, refusal.reason, refusal.sourceLine};
  return false;
}

bool ProgramPassSends(uint32_t address, const uint8_t block[8]) {
  return address >= ApplicationStart && !AllErased(block);
}

bool EepromPassSends(uint32_t address) { return address >= EepromFirst && address <= EepromLast; }

void SetUpgradeView(UpgradeView *view) { g_view = view; }
UpgradeView *CurrentUpgradeView() { return g_view; }

UpgradeFailure LastUpgradeFailure() { return g_failure; }

int32_t FormRun(int32_t index, uint8_t block[8]) {
  std::memset(block, 0xFF, RunLength);
  const int32_t count = ImageTable.RecordCount;
  if (index < 0 || index >= count) return 0;
  const ImageRecord *records = ImageTable.Records;
  int32_t length = 0;
  while (length < RunLength && index + length < count) {
    const ImageRecord &record = records[index + length];
    if (length > 0) {
      const uint32_t previous = records[index + length - 1].Address;
      // "One above": an address of 0xFFFFFFFF has nothing above it.
      if (previous == UINT32_MAX || record.Address != previous + 1) break;
    }
    block[length] = static_cast<uint8_t>(record.Value & 0xFF);
    ++length;
  }
  return length;
}

void ShowProgrammingError() {
  UpgradeView *view = CurrentUpgradeView();
  view->ShowStatus();
  view->SetStatusColour(clRed);
  view->SetStatusText(ProgrammingErrorText);
}

int ErasePass() {
  for (int32_t i = 0; i < EraseRequests; ++i) {
    const uint32_t address = EraseAddress(i);
    const int32_t result = EraseRows(PortHandle, address, EraseCount, EraseAttempts);
    if (result < 0) {
      NoteFailure("erase request", result, i, address);
      ShowProgrammingError();
      return -1;
    }
    AdvanceProgress();
  }
  return 0;
}

namespace {

// Walks the table run by run, advancing the progress once per run, and sends the block of
// each run that `sends` picks with `request`, its address as `address` returns it. The first
// request that fails is shown and ends the walk with -1.
template <typename Picks, typename Addresses>
int SendRuns(BlockRequest request, const char *step, Picks sends, Addresses address) {
  uint8_t block[RunLength];
  int32_t index = 0;
  while (index < ImageTable.RecordCount) {
    AdvanceProgress();
    const int32_t length = FormRun(index, block);
    const uint32_t first = ImageTable.Records[index].Address;
    if (sends(first, block)) {
      request.Address = address(first);
      const int32_t result = WriteBlock(PortHandle, request, block);
      if (result < 0) {
        NoteFailure(step, result, index, request.Address);
        ShowProgrammingError();
        return -1;
      }
    }
    index += length;
  }
  return 0;
}

}  // namespace

int WriteProgramPass() {
  return SendRuns(ProgramPassRequest, "program-memory write", ProgramPassSends, [](uint32_t first) { return first; });
}

int WriteEepromPass() {
  return SendRuns(
      EepromPassRequest, "data-EEPROM write", [](uint32_t first, const uint8_t *) { return EepromPassSends(first); },
      [](uint32_t first) { return first & EepromAddressMask; });
}

int RunUpgrade(int mode) {
  UpgradeView *view = CurrentUpgradeView();
  if (mode == 0) {
    for (int line = 0; line < WakeUpLines; ++line) {
      SendFlashRequest();  // a short or failed write shows later as a silent bootloader
      view->ArmStartTimer();
      view->Pause(std::chrono::milliseconds(WakeUpPauseMs));
    }
    return 0;
  }

  ClearFailure();
  if (RefuseUnfitImage()) return 0;
  // Transact drops whatever came in before each request (replies of an earlier upgrade that
  // was cut off, the firmware's answer to the wake-up lines).
  const int32_t version = ReadVersion();
  if (version != VersionReplyLength) {
    NoteFailure("version request", version, -1, 0);
    ShowProgrammingError();
    return 0;
  }
  view->ShowStatus();
  if (ErasePass() < 0) return 0;
  if (WriteProgramPass() < 0) return 0;
  if (WriteEepromPass() < 0) return 0;
  view->SetStatusColour(clBlue);
  view->SetStatusText(ProgrammingSuccessText);
  return SendFinish();  // its failure is not reported: the image is in place
}

void OnUpgradeButton() {
  UpgradeView *view = CurrentUpgradeView();
  ClearFailure();
  view->SetProgress(0);
  if (RefuseUnfitImage()) return;
  view->ShowStatus();
  view->SetStatusColour(clBlue);
  view->SetStatusText(ProgrammingText);
  RunUpgrade(0);
}

void OnStartTimer() {
  CurrentUpgradeView()->DisarmStartTimer();
  RunUpgrade(1);
}

void OnProgramPassButton() {
  ClearFailure();
  if (RefuseUnfitImage()) return;
  WriteProgramPass();
}

UpgradePlan PlanUpgrade() {
  UpgradePlan plan;
  uint8_t block[RunLength];
  std::vector<uint32_t> runStarts;
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    runStarts.push_back(static_cast<uint32_t>(index));
    index += FormRun(index, block);
  }
  plan.runs = static_cast<int32_t>(runStarts.size());
  plan.progressSteps = EraseRequests + 2 * plan.runs;
  plan.exchangesDone.reserve(static_cast<size_t>(plan.progressSteps));

  int32_t done = VersionRequests;
  for (int32_t i = 0; i < EraseRequests; ++i) plan.exchangesDone.push_back(++done);
  for (uint32_t start : runStarts) {
    plan.exchangesDone.push_back(done);  // the step comes before the run's request
    FormRun(static_cast<int32_t>(start), block);
    if (ProgramPassSends(ImageTable.Records[start].Address, block)) {
      ++plan.programWrites;
      ++done;
    }
  }
  for (uint32_t start : runStarts) {
    plan.exchangesDone.push_back(done);
    if (EepromPassSends(ImageTable.Records[start].Address)) {
      ++plan.eepromWrites;
      ++done;
    }
  }
  plan.exchanges = done + ClosingRequests;
  return plan;
}
