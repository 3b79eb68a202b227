/*
 * Passes window events on to the port, image and upgrade code. Clicks and the timer run through
 * HoldThreadFor, which tells the window while a handler holds the thread. A close refused during
 * an upgrade is carried out once a handler returns with none under way.
 */
#include "form_logic.h"

#include "port.h"
#include "upgrade.h"

// Rounds to the nearest whole factor, halves up: 143 gives 1, 144 gives 2.
int WholeScaleFactor(int dpi) {
  const int factor = (dpi + 48) / 96;
  return factor < 1 ? 1 : factor;
}

void FormLogic::FormCreate(const MemoLines &memo) { LoadImageFromMemo(memo); }

PortDisplay FormLogic::ComboBox1Change(int selectedRow) {
  const bool entry = selectedRow >= 0 && selectedRow < PortEntryCount;
  SelectPort(entry ? PortEntryNames[selectedRow] : "");
  if (PortHandle == -1) return PortDisplay{true, WrongComSettingsText, true, false};
  return PortDisplay{false, nullptr, false, true};
}

void FormLogic::PortBoxInput() { ranForThisAction_ = false; }

bool FormLogic::PortBoxChanged(int selectedRow, const std::string &text) {
  // The same row and text count once per action; PortBoxInput starts a new one.
  if (ranForThisAction_ && selectedRow == handledRow_ && text == handledText_) return false;
  ranForThisAction_ = true;
  handledRow_ = selectedRow;
  handledText_ = text;
  return true;
}

void FormLogic::Button2Click() { HoldThreadFor(OnUpgradeButton); }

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
    // Keeps the nesting count balanced when the handler throws.
    ReleaseThread();
    throw;
  }
  ReleaseThread();
}

void FormLogic::ReleaseThread() {
  if (--holding_ == 0) window_.ThreadReleased();
  if (!closeHeld_ || UpgradeUnderWay()) return;
  // Cleared before the call, so a nested release cannot close twice.
  closeHeld_ = false;
  window_.CloseNow();
}
