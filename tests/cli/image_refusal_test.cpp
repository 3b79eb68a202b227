// The console's words for an image the upgrade refuses before sending anything: the reason,
// and the first offending address with its line when the refusal concerns one byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "image/hex_loader.h"
#include "tests/support/hex_record.h"
#include "upgrade/failure_text.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/upgrade/test_support.h"
#include "upgrade/upgrade.h"

using namespace testsupport;

namespace {

// The refusal the upgrade itself makes today: an empty table. No port is open, so a
// refusal that let anything through would fail on the port, not here.
TEST(CliImageRefusal, EmptyTableNamesTheReasonAndNothingElse) {
  TableGuard guard;
  ImageTable.RecordCount = 0;
  RecordingView view;
  ViewScope scope(&view);
  OnUpgradeButton();
  const UpgradeFailure failure = LastUpgradeFailure();
  ASSERT_NE(failure.step, nullptr);
  ASSERT_EQ(std::string(failure.step), "image");
  EXPECT_EQ(DescribeImageRefusal(failure), "failed step: image: the image table is empty; nothing was sent");
  EXPECT_TRUE(view.arms.empty());
}

struct ImageRefusalCase {
  const char *name;
  UpgradeFailure failure;
  const char *text;
};

void PrintTo(const ImageRefusalCase &c, std::ostream *os) { *os << c.name; }

class CliImageRefusalText : public ::testing::TestWithParam<ImageRefusalCase> {};

TEST_P(CliImageRefusalText, NamesAddressAndLineOnlyForOneByte) {
  EXPECT_EQ(DescribeImageRefusal(GetParam().failure), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliImageRefusalText,
    ::testing::Values(
        ImageRefusalCase{"OneByte",
                    {"image", 0, -1, 0x3E00, "a block lies outside the erased area 0x000200..0x003DFF", 1985},
                    "failed step: image: a block lies outside the erased area 0x000200..0x003DFF (first at address "
                    "0x003E00, line 1985 of the HEX text); nothing was sent"},
        ImageRefusalCase{"AddressAbove24Bits",
                    {"image", 0, -1, 0x01000000, "this address does not fit in 24 bits", 3},
                    "failed step: image: this address does not fit in 24 bits (first at address 0x01000000, line 3 "
                    "of the HEX text); nothing was sent"},
        ImageRefusalCase{"WholeImage",
                    {"image", 0, -1, 0, "no program-memory block to send", 0},
                    "failed step: image: no program-memory block to send; nothing was sent"},
        ImageRefusalCase{"NoReason", {"image", 0, -1, 0, nullptr, 0}, "failed step: image: the image was refused; nothing was sent"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whole runs: a --hex file that reads well but would corrupt the device is refused by the
// upgrade before the first wake-up line. Exit 1, the reason with the address and line on
// stderr, and nothing on the line.
struct FileCase {
  const char *name;
  std::vector<std::string> records;
  const char *reason;  // a part of the message
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class CliImageRefusalRun : public ::testing::TestWithParam<FileCase> {};

TEST_P(CliImageRefusalRun, ExitsOneAndSendsNothing) {
  const FileCase &c = GetParam();
  PortMap ports;
  ScriptedPeer peer({.answer = true});
  ports.Map("COM8", peer.PortPath());
  const std::string path = ports.root() + "/image.hex";
  {
    std::ofstream file(path);
    for (const std::string &record : c.records) file << record << "\n";
    file << HexRecordText(0x01, 0, {}) << "\n";
  }
  clitest::CliRun run;
  run.args = {"--port", "COM8", "--hex", path};
  const clitest::CliOutcome outcome = clitest::RunCliProcess(run);
  peer.WaitQuiet(100);
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_TRUE(clitest::Contains(outcome.err, c.reason)) << outcome.err;
  EXPECT_TRUE(clitest::Contains(outcome.err, "nothing was sent")) << outcome.err;
  EXPECT_TRUE(clitest::Contains(outcome.out, "Programming error")) << outcome.out;
  EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());
}

const std::vector<uint8_t> Eight{1, 2, 3, 4, 5, 6, 7, 8};

INSTANTIATE_TEST_SUITE_P(
    Table, CliImageRefusalRun,
    ::testing::Values(
        FileCase{"DataOnlyBelow200", {HexRecordText(0x00, 0x0100, Eight)}, "no program-memory block"},
        FileCase{"BlockAt3E00",
                 {HexRecordText(0x00, 0x0200, Eight), HexRecordText(0x00, 0x3E00, Eight)},
                 "(first at address 0x003E00, line 2 of the HEX text)"},
        FileCase{"AddressTwice",
                 {HexRecordText(0x00, 0x0200, Eight), HexRecordText(0x00, 0x0204, {9, 9})},
                 "(first at address 0x000204, line 2 of the HEX text)"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Small files that would put something else on the device than they say, through every way
// an image gets installed: the console's --hex, and the window's "open" button followed by
// the upgrade button or by the program-pass button. Each is refused before anything is sent
// - not even a wake-up line reaches the line - naming the reason, the first address and the
// HEX line. (The open button appends to the table; here it starts empty, so that the file's
// own bytes are what the upgrade sees, not a conflict with the embedded image.)
struct EntryCase {
  const char *name;
  std::vector<std::string> records;  // the lines before the end-of-file record
  int consoleExit;                   // 1: the upgrade refuses the image; 2: the strict check the file
  const char *consoleSays;           // a part of the console's message
  const char *windowSays;            // a part of the reason the upgrade gives after the open button
  uint32_t address;
  int32_t line;
};
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

std::string Record(uint8_t type, uint16_t offset, std::vector<uint8_t> data) { return HexRecordText(type, offset, data); }
std::string Upper(uint16_t upper) { return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}); }
std::vector<uint8_t> Counting(int count, uint8_t first = 0x30) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}
const std::string App = Record(0x00, 0x0200, Counting(8));

std::vector<EntryCase> EntryCases() {
  const char *wide = "does not fit in the 24 bits";
  return {
      {"AddressAbove24Bits", {App, Upper(0x0100), Record(0x00, 0x0000, Counting(16))}, 1, wide, wide, 0x01000000, 3},
      {"AddressAbove24BitsOnTheApplication",
       {Upper(0x0100), Record(0x00, 0x0200, Counting(8)), Upper(0), Record(0x00, 0x0208, Counting(8))}, 1, wide, wide,
       0x01000200, 2},
      {"AnotherFamilysImage", {Upper(0x0800), Record(0x00, 0x0000, Counting(16))}, 1, wide, wide, 0x08000000, 2},
      {"AddressFF000100", {App, Upper(0xFF00), Record(0x00, 0x0100, Counting(8))}, 1, wide, wide, 0xFF000100, 3},
      {"SegmentRecordAfterLinearAddress",
       {App, Upper(0x00F0), Record(0x00, 0x0080, Counting(8)), Record(0x02, 0, {0, 0}), Record(0x00, 0x0210, Counting(8))},
       2, "by the standard puts its data at 0x000210; the tool's loader ignores that record and keeps the extended "
          "linear address of line 2, so it would put the data at 0xF00210",
       "extended segment address record", 0x000210, 5},
      {"EepromRunPastItsEnd", {App, Upper(0x00F0), Record(0x00, 0x00FC, Counting(8))}, 1, "past 0xF000FF",
       "past 0xF000FF", 0xF000FC, 3},
      {"ApplicationOffAnEightByteBoundary", {Record(0x00, 0x0204, Counting(16))}, 1, "not a multiple of 8",
       "not a multiple of 8", 0x000204, 1},
  };
}

class ImageFileEntryPoints : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ImageFileEntryPoints, RefuseBeforeAnythingIsSent) {
  const EntryCase &c = GetParam();
  PortMap ports;
  const std::string path = ports.root() + "/image.hex";
  {
    std::ofstream file(path);
    for (const std::string &record : c.records) file << record << "\n";
    file << HexRecordText(0x01, 0, {}) << "\n";
  }
  char address[16];
  std::snprintf(address, sizeof address, "0x%0*X", c.address > 0xFFFFFF ? 8 : 6, static_cast<unsigned>(c.address));

  {  // The console.
    SCOPED_TRACE("vantor2-cli --hex");
    ScriptedPeer peer({.answer = true});
    ports.Map("COM8", peer.PortPath());
    clitest::CliRun run;
    run.args = {"--port", "COM8", "--hex", path};
    const clitest::CliOutcome outcome = clitest::RunCliProcess(run);
    peer.WaitQuiet(100);
    EXPECT_EQ(outcome.exitCode, c.consoleExit) << outcome.err;
    EXPECT_TRUE(clitest::Contains(outcome.err, c.consoleSays)) << outcome.err;
    EXPECT_TRUE(clitest::Contains(outcome.err, address)) << address << "\n" << outcome.err;
    EXPECT_TRUE(clitest::Contains(outcome.err, "line " + std::to_string(c.line))) << outcome.err;
    EXPECT_TRUE(clitest::Contains(outcome.err, "nothing was sent")) << outcome.err;
    EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());
  }

  for (const bool programPass : {false, true}) {  // The window.
    SCOPED_TRACE(programPass ? "open, then the program-pass button" : "open, then Upgrade software");
    TableGuard guard;
    ImageTable.RecordCount = 0;
    LoadImageFromFile(path.c_str());  // as the open button: the result is not shown
    ScriptedPeer peer({.answer = true});
    ports.Map("COM8", peer.PortPath());
    SelectPort("COM8");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
    RecordingView view;
    ViewScope scope(&view);
    if (programPass) OnProgramPassButton();
    else OnUpgradeButton();
    peer.WaitQuiet(100);
    SelectPort("");
    EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());
    EXPECT_TRUE(view.arms.empty());
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back().text, "Programming error");
    const UpgradeFailure failure = LastUpgradeFailure();
    ASSERT_NE(failure.step, nullptr);
    EXPECT_STREQ(failure.step, "image");
    ASSERT_NE(failure.reason, nullptr);
    EXPECT_TRUE(clitest::Contains(failure.reason, c.windowSays)) << failure.reason;
    EXPECT_EQ(failure.address, c.address);
    EXPECT_EQ(failure.sourceLine, c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFileEntryPoints, ::testing::ValuesIn(EntryCases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
