// The upgrade shown to a person: the status texts as lines, and the progress either as a
// bar redrawn in place (on a terminal) or as plain lines that carry the elapsed time, one
// at each quarter of each pass and at least one every 10 s while exchanges go on.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/records/run_report.h"

// "m:ss" for a count of seconds (negative counts as 0).
std::string FormatClock(double seconds);

// The figures of one progress line, without the bar: "45%  program memory pass  50%  repeats
// 0  elapsed 0:12  left ~0:10".
std::string FormatProgressFigures(const ProgressNote &note);
// A bar of `width` characters, '#' for the part done.
std::string FormatBar(int percent, int width);
// `line` cut to fit in a terminal of `columns` (one column is left free, so that the
// cursor never wraps to the next line).
std::string FitToColumns(const std::string &line, int columns);
// A bar line redrawn in place: `prefix`, the bar ("[####----] ", at most `widestBar`
// characters between the brackets) and the figures, made to fit in `columns` as
// FitToColumns counts them. Where the whole line does not fit, the bar gets narrower and the
// figures shorter ("rep" for repeats, the elapsed time without its word, then the pass
// left out, then the repeats and elapsed time, then the bar), the time left kept to the last;
// only a line that does not fit even so is cut.
std::string FitBarLine(const std::string &prefix, const ProgressNote &note, int columns, int widestBar);

// When a plain progress line is due: at each new quarter of each pass, and at least every
// 10 s while exchanges go on. Shared by the one-port view and the multi-port runner.
class PlainLinePacer {
public:
  // Whether a line is due for `note`; if so, counts it as shown.
  bool Due(const ProgressNote &note);

private:
  int lastPass_ = -1;
  int lastQuarter_ = 0;
  double lastLineSeconds_ = 0;
};

// The console's RunSink. Writes to `out` (stdout, or stderr when JSON takes stdout).
// `terminal`: `out` is a terminal, so the bar is redrawn in place. `quiet`: only the result
// ("Programming Succesfull", "Programming error") and what follows it.
class ConsoleView : public RunSink {
public:
  ConsoleView(std::FILE *out, bool terminal, bool quiet, int columns = 80)
      : out_(out), terminal_(terminal), quiet_(quiet), columns_(columns) {}

  void Started(const RunReport &report) override;
  void Status(const std::string &text, double elapsedSeconds) override;
  void Progress(const ProgressNote &note) override;
  void Finished(const RunReport &report) override;

  // Follows the terminal's width (of stderr when `useStderr`) as the window is resized: the
  // bar is redrawn at the new width as soon as the next progress comes. Needs
  // WatchTerminalSize.
  void FollowTerminalWidth(bool useStderr) {
    followWidth_ = true;
    widthFromStderr_ = useStderr;
  }

private:
  using Clock = std::chrono::steady_clock;

  void DrawBar(const ProgressNote &note);
  void PlainLine(const ProgressNote &note);
  void EndBar();

  std::FILE *out_;
  const bool terminal_;
  const bool quiet_;
  int columns_;
  bool followWidth_ = false;
  bool widthFromStderr_ = false;
  bool barOpen_ = false;
  ProgressNote last_{};
  bool haveLast_ = false;
  Clock::time_point lastDraw_{};
  int lastPercent_ = -1;
  PlainLinePacer pacer_;
};
