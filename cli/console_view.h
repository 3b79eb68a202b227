// The upgrade shown on the console: the status texts as lines and the progress as a bar,
// redrawn in place on a terminal, or as a plain line at each quarter of each pass.
#pragma once

#include <chrono>
#include <string>

#include "headless_view.h"
#include "upgrade.h"

// "m:ss" for a count of seconds (negative counts as 0).
std::string FormatClock(double seconds);

class ConsoleView : public HeadlessUpgradeView {
public:
  ConsoleView(const UpgradePlan &plan, bool terminal) : plan_(plan), terminal_(terminal) {}

  void SetStatusText(const std::string &text) override;
  void SetProgress(int position) override;
  void DisarmStartTimer() override;

private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Now() { return Clock::now(); }
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  struct Pass {
    int number;
    const char *name;
    int done;
    int total;
  };

  Pass CurrentPass() const;
  // Draws the bar: on a terminal when the figures change visibly (or when forced), else
  // as a plain line at each quarter of a pass.
  void Show(bool force = false);
  void EndBar();

  const UpgradePlan &plan_;
  const bool terminal_;
  int steps_ = 0;
  Clock::time_point started_ = Now();
  Clock::time_point programmingStarted_{};
  Clock::time_point lastDraw_{};
  int lastPercent_ = -1;
  int lastPass_ = -1;
  int lastQuarter_ = 0;
  bool barOpen_ = false;
};
