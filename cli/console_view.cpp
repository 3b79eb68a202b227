// The upgrade shown on the console.
#include "console_view.h"

#include <cstdio>

namespace {

// Turns the progress steps of an upgrade into a percentage bar, redrawn in place on a terminal or
// otherwise printed as plain lines at pass quarters. SetProgress counts steps, and Show maps that
// count to one of three passes and, through plan_, to finished exchanges. Position 0 restarts the
// count and the elapsed clock, while DisarmStartTimer starts the separate clock behind the
// time-left estimate.
constexpr int EraseRequests = 240;

}  // namespace

// Rounds to the nearest second, so 59.6 gives 1:00; minutes never roll into hours, so 3600 gives
// 60:00.
std::string FormatClock(double seconds) {
  if (seconds < 0) seconds = 0;
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

void ConsoleView::SetStatusText(const std::string &text) {
  HeadlessUpgradeView::SetStatusText(text);
  if (terminal_ && barOpen_) Show(true);  // the bar's last state stays on screen
  EndBar();
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void ConsoleView::SetProgress(int position) {
  HeadlessUpgradeView::SetProgress(position);
  if (position == 0) {
    steps_ = 0;
    started_ = Now();
    return;
  }
  // Any nonzero position counts as one step, whatever its value.
  ++steps_;
  Show();
}

void ConsoleView::DisarmStartTimer() {
  HeadlessUpgradeView::DisarmStartTimer();
  programmingStarted_ = Now();  // the timer's handler runs the programming half
}

ConsoleView::Pass ConsoleView::CurrentPass() const {
  // Step 240 still belongs to the erase pass; step 241 is the first of program memory.
  if (steps_ <= EraseRequests) return {0, "erase", steps_, EraseRequests};
  if (steps_ <= EraseRequests + plan_.runs) return {1, "program memory", steps_ - EraseRequests, plan_.runs};
  return {2, "data EEPROM", steps_ - EraseRequests - plan_.runs, plan_.runs};
}

void ConsoleView::Show(bool force) {
  if (steps_ == 0) return;
  const Pass pass = CurrentPass();
  const int quarter = pass.total > 0 ? pass.done * 4 / pass.total : 4;
  const int exchanges = steps_ <= static_cast<int>(plan_.exchangesDone.size())
                            ? plan_.exchangesDone[static_cast<size_t>(steps_ - 1)]
                            : plan_.exchanges;
  const int percent = plan_.exchanges > 0 ? exchanges * 100 / plan_.exchanges : 100;
  const Clock::time_point now = Now();

  if (terminal_) {
    if (!force && percent == lastPercent_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
  } else {
    if (pass.number == lastPass_ && quarter <= lastQuarter_) return;
    // Returns before the pass is recorded, so a new pass prints nothing until its first quarter is
    // done.
    if (quarter == 0) return;
    lastPass_ = pass.number;
    lastQuarter_ = quarter;
  }
  lastPercent_ = percent;
  lastDraw_ = now;

  constexpr int width = 24;
  const int filled = percent * width / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');

  const double elapsed = Seconds(now - started_);
  const double working = Seconds(now - programmingStarted_);
  std::string left = "?";
  // Scales the working time by the exchanges remaining: 10 s for 25 of 100 leaves 30 s.
  if (exchanges > 0 && programmingStarted_ != Clock::time_point{})
    left = FormatClock(working * (plan_.exchanges - exchanges) / exchanges);

  const int passPercent = pass.total > 0 ? pass.done * 100 / pass.total : 100;
  char line[160];
  std::snprintf(line, sizeof line, "[%s] %3d%%  %s pass %3d%%  elapsed %s  left ~%s", bar.c_str(), percent,
                pass.name, passPercent, FormatClock(elapsed).c_str(), left.c_str());
  if (terminal_) {
    // Clearing to the line's end removes the tail of a longer earlier bar.
    std::printf("\r%s\033[K", line);
    barOpen_ = true;
  } else {
    std::printf("%s\n", line);
  }
  std::fflush(stdout);
}

void ConsoleView::EndBar() {
  if (!barOpen_) return;
  std::printf("\n");
  barOpen_ = false;
}
