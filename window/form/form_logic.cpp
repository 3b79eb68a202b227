#include "window/form/form_logic.h"

#include <cctype>

#include "link/com_names.h"
#include "upgrade/failure_text.h"
#include "link/port.h"
#include "upgrade/upgrade.h"

namespace {

// A sentence of the console's for the window: its first letter in capitals.
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

int WholeScaleFactor(int dpi) {
  const int factor = (dpi + 48) / 96;
  return factor < 1 ? 1 : factor;
}

void FormLogic::FormCreate(const MemoLines &memo) { LoadImageFromMemo(memo); }

PortDisplay FormLogic::ComboBox1Change(int selectedRow) {
  const bool entry = selectedRow >= 0 && selectedRow < PortEntryCount;
  SelectPort(entry ? PortEntryNames[selectedRow] : "");
  if (PortHandle != -1) return PortDisplay{false, nullptr, false, true};
  return PortDisplay{true, WrongComSettingsText, true, false,
                     Sentence(PortRefusalReason()) + ".\n" + PortRefusalRemedy(LastPortError())};
}

std::string FormLogic::PortEntryToolTip(int row) const {
  if (row < 0 || row >= PortEntryCount) return "";
  return ComNameSummary(PortEntryNames[row]);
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
  if (ranForThisAction_ && selectedRow == handledRow_ && text == handledText_) return false;
  ranForThisAction_ = true;
  handledRow_ = selectedRow;
  handledText_ = text;
  return true;
}

void FormLogic::Button2Click(int selectedRow) {
  if (PortHandle >= 0 && PortLineGone(PortHandle)) {
    window_.ShowPortDisplay(ComboBox1Change(selectedRow));
    if (PortHandle == -1) return;
  }
  HoldThreadFor(OnUpgradeButton);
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
    ReleaseThread();
    throw;
  }
  ReleaseThread();
}

void FormLogic::ReleaseThread() {
  if (--holding_ == 0) window_.ThreadReleased();
  if (!closeHeld_ || UpgradeUnderWay()) return;
  closeHeld_ = false;
  window_.CloseNow();
}
