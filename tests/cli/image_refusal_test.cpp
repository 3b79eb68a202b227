// The console's words for an image the upgrade refuses before sending anything: the reason,
// and the first offending address with its line when the refusal concerns one byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "hex_record.h"
#include "image_refusal.h"
#include "image_table.h"
#include "test_support.h"
#include "upgrade.h"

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

struct RefusalCase {
  const char *name;
  UpgradeFailure failure;
  const char *text;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class CliImageRefusalText : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CliImageRefusalText, NamesAddressAndLineOnlyForOneByte) {
  EXPECT_EQ(DescribeImageRefusal(GetParam().failure), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliImageRefusalText,
    ::testing::Values(
        RefusalCase{"OneByte",
                    {"image", 0, -1, 0x3E00, "a block lies outside the erased area 0x000200..0x003DFF", 1985},
                    "failed step: image: a block lies outside the erased area 0x000200..0x003DFF (first at address "
                    "0x003E00, line 1985 of the HEX text); nothing was sent"},
        RefusalCase{"AddressAbove24Bits",
                    {"image", 0, -1, 0x01000000, "this address does not fit in 24 bits", 3},
                    "failed step: image: this address does not fit in 24 bits (first at address 0x01000000, line 3 "
                    "of the HEX text); nothing was sent"},
        RefusalCase{"WholeImage",
                    {"image", 0, -1, 0, "no program-memory block to send", 0},
                    "failed step: image: no program-memory block to send; nothing was sent"},
        RefusalCase{"NoReason", {"image", 0, -1, 0, nullptr, 0}, "failed step: image: the image was refused; nothing was sent"}),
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
  EXPECT_TRUE(peer.Bytes().empty()) << Hex(peer.Bytes());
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
