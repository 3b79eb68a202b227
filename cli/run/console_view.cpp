// The upgrade shown to a person.
#include "cli/run/console_view.h"

#include <algorithm>
#include <cstring>

#include "cli/run/console_platform.h"
#include "cli/run/printable.h"
#include "upgrade/upgrade.h"

namespace {

constexpr double HeartbeatSeconds = 10;  // a plain line at least this often while work goes on
constexpr auto RedrawInterval = std::chrono::milliseconds(250);
constexpr int BarWidth = 24;

bool IsResultText(const std::string &text) {
  return text == ProgrammingSuccessText || text == ProgrammingErrorText;
}

}  // namespace

std::string FormatClock(double seconds) {
  if (seconds < 0) seconds = 0;
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

std::string FormatBar(int percent, int width) {
  const int filled = std::max(0, std::min(width, percent * width / 100));
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  return bar;
}

namespace {

// The characters a line redrawn in place may take in a terminal of `columns`: one column is
// left free, so that the cursor never wraps.
size_t RoomIn(int columns) { return static_cast<size_t>(std::max(columns - 1, 20)); }

}  // namespace

std::string FitToColumns(const std::string &line, int columns) {
  const size_t room = RoomIn(columns);
  return line.size() <= room ? line : line.substr(0, room);
}

namespace {

// The figures in ever shorter forms, the time left in every one; 0 is FormatProgressFigures.
constexpr int FigureForms = 5;

std::string FiguresInForm(const ProgressNote &note, int form) {
  const ProgressFigures &f = note.figures;
  const std::string left = note.leftSeconds < 0 ? "?" : FormatClock(note.leftSeconds);
  const std::string elapsed = FormatClock(note.elapsedSeconds);
  const auto repeats = static_cast<unsigned long long>(note.repeats);
  const int percent = static_cast<int>(f.percent), passPercent = static_cast<int>(f.passPercent);
  char line[200];
  switch (form) {
  case 0:
    std::snprintf(line, sizeof line, "%3d%%  %s pass %3d%%  repeats %llu  elapsed %s  left ~%s", percent,
                  PassName(f.pass), passPercent, repeats, elapsed.c_str(), left.c_str());
    break;
  case 1:
    std::snprintf(line, sizeof line, "%3d%% %s pass %d%% repeats %llu elapsed %s left ~%s", percent, PassName(f.pass),
                  passPercent, repeats, elapsed.c_str(), left.c_str());
    break;
  case 2:
    std::snprintf(line, sizeof line, "%3d%% %s pass %d%% rep %llu %s left ~%s", percent, PassName(f.pass), passPercent,
                  repeats, elapsed.c_str(), left.c_str());
    break;
  case 3:
    std::snprintf(line, sizeof line, "%3d%% rep %llu %s left ~%s", percent, repeats, elapsed.c_str(), left.c_str());
    break;
  default:
    std::snprintf(line, sizeof line, "%3d%% left ~%s", percent, left.c_str());
    break;
  }
  return line;
}

// How much longer the figures of `form` get at another pass, and once the time left is known
// ("?" before, "0:12" after): the bar is laid out for those, so that it keeps its width from
// the first draw to the last.
size_t RoomForLaterFigures(const ProgressNote &note, int form) {
  const size_t unknownLeft = note.leftSeconds < 0 ? 3 : 0;
  if (form > 2) return unknownLeft;  // the shortest forms leave the pass out
  size_t longest = 0;
  for (const UpgradePass pass : {UpgradePass::Version, UpgradePass::Erase, UpgradePass::ProgramMemory,
                                 UpgradePass::DataEeprom, UpgradePass::Closing})
    longest = std::max(longest, std::strlen(PassName(pass)));
  return unknownLeft + longest - std::strlen(PassName(note.figures.pass));
}

// A bar narrower than this tells little; the figures are shortened first.
constexpr int NarrowestBar = 10;
constexpr int NarrowestLastBar = 4;

}  // namespace

std::string FitBarLine(const std::string &prefix, const ProgressNote &note, int columns, int widestBar) {
  const size_t room = RoomIn(columns);
  const auto withBar = [&](int width, const std::string &figures) {
    std::string line = prefix;
    line += "[";
    line += FormatBar(note.figures.percent, width);
    line += "] ";
    line += figures;
    return line;
  };
  for (int form = 0; form < FigureForms; ++form) {
    const std::string figures = FiguresInForm(note, form);
    // "[", "] " and the figures
    const size_t fixed = prefix.size() + 3 + figures.size() + RoomForLaterFigures(note, form);
    if (fixed >= room) continue;
    const int width = std::min(widestBar, static_cast<int>(room - fixed));
    if (width >= (form == FigureForms - 1 ? NarrowestLastBar : NarrowestBar)) return withBar(width, figures);
  }
  return FitToColumns(prefix + FiguresInForm(note, FigureForms - 1), columns);
}

std::string FormatProgressFigures(const ProgressNote &note) { return FiguresInForm(note, 0); }

void ConsoleView::Started(const RunReport &report) {
  if (quiet_) return;
  std::fprintf(out_, "vantor2-cli: %d image bytes from %s; %d program-memory and %d data-EEPROM blocks to write\n",
               static_cast<int>(report.image.records),
               report.image.source == "built-in" ? "the built-in image" : report.image.source.c_str(),
               static_cast<int>(report.image.programBlocks), static_cast<int>(report.image.eepromBlocks));
  const bool mapped = report.device != report.port;
  std::fprintf(out_, "vantor2-cli: port %s%s%s; waking the bootloader (about 3 s)\n", Printable(report.port).c_str(),
               mapped ? " = " : "", mapped ? Printable(report.device).c_str() : "");
  std::fflush(out_);
}

void ConsoleView::Status(const std::string &text, double) {
  if (quiet_ && !IsResultText(text)) return;
  if (barOpen_ && haveLast_) DrawBar(last_);  // the bar's last state stays on screen
  EndBar();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ConsoleView::Progress(const ProgressNote &note) {
  last_ = note;
  haveLast_ = true;
  if (quiet_) return;
  if (terminal_) {
    bool resized = false;
    if (followWidth_ && TerminalSizeChanged()) {
      const int columns = TerminalColumns(widthFromStderr_);
      resized = columns != columns_;
      columns_ = columns;
    }
    if (!resized && note.figures.percent == lastPercent_ && Clock::now() - lastDraw_ < RedrawInterval) return;
    DrawBar(note);
    return;
  }
  PlainLine(note);
}

void ConsoleView::Finished(const RunReport &report) {
  if (!quiet_ && barOpen_ && haveLast_) DrawBar(last_);
  EndBar();
  if (!report.lineQuality.empty())
    std::fprintf(out_, "vantor2-cli: %s in %llu exchanges; check the cable, the adapter and the line's length\n",
                 report.lineQuality.c_str(), static_cast<unsigned long long>(report.counters.exchanges));
  std::fflush(out_);
}

void ConsoleView::DrawBar(const ProgressNote &note) {
  std::fprintf(out_, "\r%s\033[K", FitBarLine("", note, columns_, BarWidth).c_str());
  std::fflush(out_);
  barOpen_ = true;
  lastPercent_ = note.figures.percent;
  lastDraw_ = Clock::now();
}

bool PlainLinePacer::Due(const ProgressNote &note) {
  const ProgressFigures &f = note.figures;
  if (f.exchangesDone == 0) return false;
  const int pass = static_cast<int>(f.pass);
  const int quarter = f.passPercent / 25;
  const bool newQuarter = quarter > 0 && (pass != lastPass_ || quarter > lastQuarter_);
  const bool overdue = note.elapsedSeconds - lastLineSeconds_ >= HeartbeatSeconds;
  if (!newQuarter && !overdue) return false;
  if (newQuarter) {
    lastPass_ = pass;
    lastQuarter_ = quarter;
  }
  lastLineSeconds_ = note.elapsedSeconds;
  return true;
}

// A line at each quarter of each pass, and one at least every 10 s while exchanges go on.
void ConsoleView::PlainLine(const ProgressNote &note) {
  if (!pacer_.Due(note)) return;
  const ProgressFigures &f = note.figures;
  std::fprintf(out_, "[%7.1f s] [%s] %s\n", note.elapsedSeconds, FormatBar(f.percent, BarWidth).c_str(),
               FormatProgressFigures(note).c_str());
  std::fflush(out_);
}

void ConsoleView::EndBar() {
  if (!barOpen_) return;
  std::fprintf(out_, "\n");
  barOpen_ = false;
}
