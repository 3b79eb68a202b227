/*
 * Decides what a port choice, a button press, the start timer and a close request lead to, and
 * leaves the drawing to the window behind FormWindow. A port choice that succeeds records its row
 * and what the name led to; a press of the upgrade button resolves the name again and keeps,
 * reopens or gives up the port before the upgrade starts. The upgrade's handlers run inside a
 * counted hold on the thread, whose release also carries out a close request that had to wait.
 */
#include "window/form/form_logic.h"

#include <cctype>

#include "link/com_names.h"
#include "upgrade/failure_text.h"
#include "link/port.h"
#include "window/form/port_follow.h"
#include "upgrade/upgrade.h"

namespace {

// A sentence of the console's for the window: its first letter in capitals.
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

int WholeScaleFactor(int dpi) {
  // Adding half of 96 rounds the whole-number division: 143 gives 191 / 96 = 1, 144 gives 192 / 96
  // = 2. Below 48 the result is 0, which the next line raises to 1.
  const int factor = (dpi + 48) / 96;
  return factor < 1 ? 1 : factor;
}

void FormLogic::FormCreate(const MemoLines &memo) { LoadImageFromMemo(memo); }

PortDisplay FormLogic::ComboBox1Change(int selectedRow) {
  const bool entry = selectedRow >= 0 && selectedRow < PortEntryCount;
  SelectPort(entry ? PortEntryNames[selectedRow] : "");
  // Forgotten before the outcome is known, so a failed open leaves no row to follow.
  chosenRow_ = -1;
  if (PortHandle != -1) {
    chosenRow_ = selectedRow;
    chosen_ = ResolveComName(PortEntryNames[selectedRow]);
    return PortDisplay{false, nullptr, false, true};
  }
  return PortDisplay{true, WrongComSettingsText, true, false,
                     Sentence(PortRefusalReason()) + ".\n" + PortRefusalRemedy(LastPortError())};
}

std::string FormLogic::PortEntryToolTip(int row) const {
  if (row < 0 || row >= PortEntryCount) return "";
  const std::string summary = ComNameSummary(PortEntryNames[row]);
  if (row != chosenRow_ || PortHandle < 0) return summary;
  if (PortStillAt(PortHandle, ResolveComName(PortEntryNames[row]).path)) return summary;
  return "in use: " + DeviceInUseWords(chosen_) + "; " + PortEntryNames[row] + " now: " + summary;
}

std::string FormLogic::StatusToolTip(const std::string &statusText) const {
  if (statusText != ProgrammingErrorText) return "";
  std::string text;
  for (const std::string &line : UpgradeFailureLines(LastUpgradeFailure())) {
    if (!text.empty()) text += "\n";
    text += Sentence(line);
  }
  return text;
}

void FormLogic::PortBoxInput() { ranForThisAction_ = false; }

bool FormLogic::PortBoxChanged(int selectedRow, const std::string &text) {
  // After row 2 with "COM3" has been handled, the same pair is turned away until PortBoxInput
  // starts a new action; another row or text runs the handler again.
  if (ranForThisAction_ && selectedRow == handledRow_ && text == handledText_) return false;
  ranForThisAction_ = true;
  handledRow_ = selectedRow;
  handledText_ = text;
  return true;
}

void FormLogic::Button2Click(int selectedRow) {
  // With no port open there is nothing to follow, and OnUpgradeButton still runs.
  if (PortHandle >= 0 && !FollowChosenPortOnPress(selectedRow)) return;
  HoldThreadFor(OnUpgradeButton);
}

// Whether the upgrade may start on PortHandle, after the chosen name has been looked up again.
bool FormLogic::FollowChosenPortOnPress(int selectedRow) {
  if (chosenRow_ < 0) return true;  // a port opened outside the port choice: nothing to follow
  const std::string name = PortEntryNames[chosenRow_];
  const ComNameTarget now = ResolveComName(name);
  const PortFollowing following = FollowChosenPort(name, chosen_, now, PortStillAt(PortHandle, now.path));
  switch (following.action) {
  case PortOnPress::Keep:
    return true;
  case PortOnPress::Reopen:
    // The entry selected is the one chosen: any other change of the port box has given the
    // port up already.
    window_.ShowPortDisplay(ComboBox1Change(selectedRow >= 0 ? selectedRow : chosenRow_));
    return PortHandle != -1;
  case PortOnPress::Refuse:
    break;
  }
  CloseComPort(PortHandle);
  PortHandle = -1;
  // Row and handle are reset together, so later tooltips and presses no longer refer to the port
  // given up.
  chosenRow_ = -1;
  window_.ShowPortDisplay(PortDisplay{true, WrongComSettingsText, true, false, following.reason});
  return false;
}

void FormLogic::Timer1Timer() { HoldThreadFor(OnStartTimer); }

void FormLogic::Button1Click() { HoldThreadFor(OnProgramPassButton); }

void FormLogic::FileChosen(const std::string &path) { LoadImageFromFile(path.c_str()); }

bool FormLogic::CloseRequested() {
  if (!UpgradeUnderWay()) return true;
  closeHeld_ = true;
  return false;
}

void FormLogic::HoldThreadFor(void (*handler)()) {
  if (holding_++ == 0) window_.ThreadHeld();
  try {
    handler();
  } catch (...) {
    // Without this release holding_ would stay above 0 after an error, and every later close
    // request would be held.
    ReleaseThread();
    throw;
  }
  ReleaseThread();
}

void FormLogic::ReleaseThread() {
  if (--holding_ == 0) window_.ThreadReleased();
  // The count can be 0 while the start timer is armed between the two halves; the close then waits
  // for the release after the timer's handler.
  if (!closeHeld_ || UpgradeUnderWay()) return;
  closeHeld_ = false;
  window_.CloseNow();
}
