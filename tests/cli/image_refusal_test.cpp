// The console's words for an image the upgrade refuses before sending anything: the reason,
// and the first offending address with its line when the refusal concerns one byte.
#include <gtest/gtest.h>

#include <string>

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
        RefusalCase{"WholeImage",
                    {"image", 0, -1, 0, "no program-memory block to send", 0},
                    "failed step: image: no program-memory block to send; nothing was sent"},
        RefusalCase{"NoReason", {"image", 0, -1, 0, nullptr, 0}, "failed step: image: the image was refused; nothing was sent"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
