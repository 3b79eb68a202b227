// A terminal resized while bars are being redrawn in place: the program follows the new
// width. The pseudo-terminal is given a width, then, once the bars run, a narrower one
// (TIOCSWINSZ) and SIGWINCH, as a terminal window does when it is made narrower. Every bar
// drawn after that fits the new width (one column is left free), while those before it
// were wider: a bar that kept the old width would wrap and scroll the screen at each draw.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

constexpr unsigned short WideColumns = 140;
constexpr unsigned short NarrowColumns = 50;

// The text each redraw leaves on its line: the pieces between carriage returns and line
// ends, with the cursor and erase sequences taken out.
std::vector<std::string> DrawnLines(const std::string &output) {
  static const std::regex controls("\033\\[[0-9]*[AJK]");
  const std::string text = std::regex_replace(output, controls, "");
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
      continue;
    }
    line += c;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A bar line: "[###---] " with the figures, behind a port's name when there are several.
bool IsBar(const std::string &line) {
  static const std::regex bar("\\[[#-]+\\] ");
  return std::regex_search(line, bar);
}

struct WidthCase {
  const char *name;
  std::vector<std::string> ports;
};

void PrintTo(const WidthCase &c, std::ostream *out) { *out << c.name; }

class TerminalResized : public ::testing::TestWithParam<WidthCase> {
protected:
  PortMap ports_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

TEST_P(TerminalResized, BarsAreRedrawnAtTheNewWidth) {
  std::vector<std::string> args;
  for (const std::string &port : GetParam().ports) {
    devsim::Options options;
    options.firmwareAnswers = false;
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    ASSERT_TRUE(devices_.back()->Start()) << devices_.back()->Error();
    ports_.Map(port, devices_.back()->PortPath());
    args.insert(args.end(), {"--port", port});
  }
  RunControl control;
  control.terminal = true;
  control.columns = WideColumns;
  control.resizeColumns = NarrowColumns;
  // Resized as soon as every port shows its bar, at the start of the programming half:
  // most of the upgrade's bars are still to come. (A later mark, such as the erase pass,
  // may never be drawn: several ports' bars are redrawn four times a second.)
  control.whenOutput = [&](const std::string &out, const std::string &) {
    if (out.find(" pass ") == std::string::npos) return 0;
    for (const std::string &port : GetParam().ports)
      if (GetParam().ports.size() > 1 && out.find(port + "  [") == std::string::npos) return 0;
    return SIGWINCH;
  };
  const ProgramRun run = RunProgram(args, control);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_GT(run.signalledAt, 0u) << "never resized:\n" << run.out;

  const std::vector<std::string> before = DrawnLines(run.out.substr(0, run.signalledAt));
  size_t wideBars = 0;
  for (const std::string &line : before)
    if (IsBar(line) && line.size() >= NarrowColumns) ++wideBars;
  EXPECT_GT(wideBars, 0u) << "the bars before the resize were no wider than the new width";

  // A draw may have been under way when the signal came: each port's first line after it
  // may still be at the old width. From the first narrow one on, every bar fits.
  const std::vector<std::string> after = DrawnLines(run.out.substr(run.signalledAt));
  size_t oldWidth = 0, narrow = 0;
  for (const std::string &line : after) {
    if (!IsBar(line)) continue;
    if (narrow == 0 && line.size() >= NarrowColumns) {
      ++oldWidth;
      continue;
    }
    ++narrow;
    EXPECT_LT(line.size(), NarrowColumns) << "drawn at " << line.size() << " columns: " << line;
  }
  EXPECT_LE(oldWidth, GetParam().ports.size()) << run.out.substr(run.signalledAt);
  EXPECT_GT(narrow, 0u) << "no bar drawn at the new width:\n" << run.out.substr(run.signalledAt);
}

// At the width of a terminal, every bar fits whole, with the time left at its end: cut
// at the terminal's width, the figures lost their end ("elapsed 0" at 80 columns), the one
// a waiting technician looks for.
struct FitCase {
  const char *name;
  unsigned short columns;
  std::vector<std::string> ports;
};
void PrintTo(const FitCase &c, std::ostream *out) { *out << c.name; }

class TerminalWidth : public ::testing::TestWithParam<FitCase> {
protected:
  PortMap ports_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

TEST_P(TerminalWidth, EveryBarFitsWithTheTimeLeft) {
  const FitCase &c = GetParam();
  const std::string file = ports_.root() + "/image.hex";
  {
    std::ofstream text(file);
    for (uint16_t offset = 0x200; offset < 0x600; offset += 8)
      text << HexRecord(offset, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(offset >> 3)}) << "\n";
    text << ":00000001FF\n";
  }
  std::vector<std::string> args{"--hex", file};
  for (const std::string &port : c.ports) {
    devsim::Options options;
    options.firmwareAnswers = false;
    // Several ports' bars are redrawn four times a second: a line at its pace keeps the
    // programming half long enough (3 s) for bars to be drawn at all, however busy the machine.
    if (c.ports.size() > 1) options.baud = 19200;
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    ASSERT_TRUE(devices_.back()->Start()) << devices_.back()->Error();
    ports_.Map(port, devices_.back()->PortPath());
    args.insert(args.end(), {"--port", port});
  }
  RunControl control;
  control.terminal = true;
  control.columns = c.columns;
  const ProgramRun run = RunProgram(args, control);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  static const std::regex timeLeft("left ~(\\?|[0-9]+:[0-9][0-9])$");
  size_t bars = 0;
  for (const std::string &line : DrawnLines(run.out)) {
    if (!IsBar(line)) continue;
    ++bars;
    EXPECT_LT(line.size(), c.columns) << line;
    EXPECT_TRUE(std::regex_search(line, timeLeft)) << "at " << c.columns << " columns: " << line;
  }
  EXPECT_GT(bars, 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalWidth,
                         ::testing::Values(FitCase{"OnePortAt80", 80, {"COM1"}}, FitCase{"OnePortAt60", 60, {"COM1"}},
                                           FitCase{"OnePortAt40", 40, {"COM1"}},
                                           FitCase{"TwoPortsAt80", 80, {"COM1", "COM2"}},
                                           FitCase{"TwoPortsAt50", 50, {"COM1", "COM2"}}),
                         [](const ::testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, TerminalResized,
                         ::testing::Values(WidthCase{"OnePort", {"COM1"}}, WidthCase{"TwoPorts", {"COM1", "COM2"}}),
                         [](const ::testing::TestParamInfo<WidthCase> &info) { return std::string(info.param.name); });

}  // namespace
