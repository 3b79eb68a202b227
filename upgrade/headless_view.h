// An UpgradeView without a window: keeps the status line, the progress position (held
// within 0..ProgressMaximum) and a StartTimer. The console front end and the tests
// derive from it and add what they show or record.
#pragma once

#include <string>

#include "upgrade/start_timer.h"
#include "upgrade/upgrade_view.h"

class HeadlessUpgradeView : public UpgradeView {
public:
  void ShowStatus() override { statusVisible_ = true; }
  void SetStatusColour(StatusColour colour) override { colour_ = colour; }
  void SetStatusText(const std::string &text) override { text_ = text; }
  int GetProgress() override { return progress_; }
  void SetProgress(int position) override;
  void ArmStartTimer() override { timer_.Arm(); }
  void DisarmStartTimer() override { timer_.Disarm(); }

  bool StatusVisible() const { return statusVisible_; }
  StatusColour Colour() const { return colour_; }
  const std::string &Text() const { return text_; }
  int Progress() const { return progress_; }
  StartTimer &Timer() { return timer_; }

private:
  bool statusVisible_ = false;
  StatusColour colour_ = clBlue;
  std::string text_;
  int progress_ = 0;
  StartTimer timer_;
};
