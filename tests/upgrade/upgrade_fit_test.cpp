// Tables the upgrade refuses before it sends anything, because every request would succeed
// and still leave the device corrupt or without an application; and tables that pass. Each
// case runs through the three ways an upgrade starts (the upgrade button, the programming
// half, the program-pass button) against a scripted peer, and what reached the line is
// checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/regular_file.h"
#include "tests/support/hex_record.h"
#include "upgrade/upgrade_fit.h"
#include "link/port.h"
#include "tests/upgrade/test_support.h"
#include "upgrade/upgrade.h"

using namespace testsupport;

namespace {

struct GuardCase {
  const char *name;
  std::vector<Byte> table;
  const char *refusedFor;   // a word of the reason; nullptr when the table passes
  uint32_t address = 0;     // first offending address
  int32_t index = -1;       // table index of the offending record (its line is index + 100)
};

void PrintTo(const GuardCase &c, std::ostream *out) { *out << c.name; }

const std::vector<Byte> Application = Consecutive(0x200, 16, 0x10);

std::vector<GuardCase> GuardCases() {
  return {
      {"OverlapWithEqualValuesPasses", Join({Application, Consecutive(0x208, 4, 0x18)}), nullptr},
      {"OverlapWithDifferentValues", Join({Application, Consecutive(0x208, 4, 0x40)}), "twice", 0x208, 16},
      // The later of three records conflicts only with the first, not with the equal second.
      {"ConflictFoundInTableOrder",
       Join({Application, {{0x300, 1}, {0x300, 1}, {0x301, 5}, {0x300, 2}}}), "twice", 0x300, 19},
      {"BlockAt3E00", Join({Application, Consecutive(0x3E00, 8, 0x20)}), "outside", 0x3E00, 16},
      {"BlockStraddling3DFC", Join({Application, Consecutive(0x3DFC, 8, 0x20)}), "outside", 0x3DFC, 16},
      {"ShortRunEndingAt3DFFPasses", Join({Application, Consecutive(0x3DF8, 8, 0x20)}), nullptr},
      {"BlankBlockAt3E00IsNotSentAndPasses", Join({Application, Blank(0x3E00, 8)}), nullptr},
      {"RunFrom1FCTo203", Join({Consecutive(0x1FC, 8, 0x30), Consecutive(0x208, 8, 0x10)}), "below 0x200", 0x200,
       4},
      {"RunEndingAt1FFPasses", Join({Consecutive(0x1F8, 8, 0x30), Application}), nullptr},
      {"DataOnlyBelow200", Consecutive(0x100, 16, 0x30), "no program-memory block", 0, -1},
      {"OnlyBlankApplication", Blank(0x200, 16), "no program-memory block", 0, -1},
      {"DataAt300000Passes", Join({Application, Consecutive(0x300000, 8, 0x50)}), nullptr},
      {"OnlyDataAt300000", Consecutive(0x300000, 8, 0x50), "no program-memory block", 0, -1},
      {"EepromRangePasses", Join({Application, Consecutive(0xF00080, 8, 0x60)}), nullptr},
      {"EmptyTable", {}, "empty", 0, -1},
      // Requests carry 24 address bits: 0x01000000 would go out as 0x000000 (the bootloader),
      // 0x01000200 as the application, 0xFF000100 as 0x100, another family's 0x08000000 as 0.
      {"AddressAbove24Bits", Join({Application, Consecutive(0x01000000, 16, 0x70)}), "24 bits", 0x01000000, 16},
      {"AddressAbove24BitsOnTheApplication", Join({Application, Consecutive(0x01000210, 8, 0x70)}), "24 bits",
       0x01000210, 16},
      {"AddressFF000100", Join({Application, Consecutive(0xFF000100, 8, 0x70)}), "24 bits", 0xFF000100, 16},
      {"AnotherFamilysImage", Join({Application, Consecutive(0x08000000, 16, 0x70)}), "24 bits", 0x08000000, 16},
      // Found first, before a conflict it would also make on the wire.
      {"AddressAbove24BitsBeforeAConflict", Join({Consecutive(0x01000200, 8, 0x70), Application}), "24 bits",
       0x01000200, 0},
      {"HighestAddressThatFitsPasses", Join({Application, Consecutive(0xFFFFF8, 8, 0x70)}), nullptr},
      // The data-EEPROM pass sends eight bytes from a run's first address, filled with 0xFF.
      {"EepromRunFromF000FC", Join({Application, Consecutive(0xF000FC, 8, 0x60)}), "past 0xF000FF", 0xF000FC, 16},
      {"ShortEepromRunFromF000FC", Join({Application, Consecutive(0xF000FC, 4, 0x60)}), "past 0xF000FF", 0xF000FC,
       16},
      {"EepromRunFromF000F9", Join({Application, Blank(0xF000F9, 7)}), "past 0xF000FF", 0xF000F9, 16},
      {"EepromRunEndingAtF000FFPasses", Join({Application, Consecutive(0xF000F8, 8, 0x60)}), nullptr},
      {"UnalignedEepromRunInsideItPasses", Join({Application, Consecutive(0xF00081, 8, 0x60)}), nullptr},
      // Program-memory blocks in 0x200..0x3DFF go to the device's eight-byte blocks.
      {"ApplicationFrom204", Consecutive(0x204, 16, 0x10), "multiple of 8", 0x204, 0},
      {"UnalignedBlockAfterAGap", Join({Application, Consecutive(0x305, 3, 0x40)}), "multiple of 8", 0x305, 16},
      {"UnalignedBlankBlockIsNotSentAndPasses", Join({Application, Blank(0x304, 8)}), nullptr},
      {"ShortAlignedRunsPass", Join({Consecutive(0x200, 4, 0x10), Consecutive(0x208, 2, 0x20)}), nullptr},
      {"UnalignedBlockAt300004Passes", Join({Application, Consecutive(0x300004, 8, 0x50)}), nullptr},
  };
}

void FillNumbered(const std::vector<Byte> &records) {
  FillTable(records);
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) ImageTable.Records[i].SourceLine = 100 + i;
}

enum class Start { UpgradeButton, ProgrammingHalf, ProgramPassButton };

class ImageGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ImageGuard, RefusesBeforeAnythingIsSentOrLetsThrough) {
  const GuardCase &c = GetParam();
  TableGuard guard;
  FillNumbered(c.table);

  ImageRefusal refusal{};
  const bool passes = CheckImageTable(refusal);
  ASSERT_EQ(passes, c.refusedFor == nullptr) << (passes ? "" : refusal.reason);
  if (!passes) {
    EXPECT_NE(std::string(refusal.reason).find(c.refusedFor), std::string::npos) << refusal.reason;
    EXPECT_EQ(refusal.address, c.address);
    EXPECT_EQ(refusal.sourceLine, c.index < 0 ? 0 : 100 + c.index);
  }

  for (Start start : {Start::UpgradeButton, Start::ProgrammingHalf, Start::ProgramPassButton}) {
    // The upgrade button of an accepted table runs the 3 s wake-up half; the programming half
    // shows what such a table puts on the line.
    if (passes && start == Start::UpgradeButton) continue;
    SCOPED_TRACE(static_cast<int>(start));
    PortMap ports;
    ScriptedPeer peer({.answer = true});
    ports.Map("COM2", peer.PortPath());
    SelectPort("COM2");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
    RecordingView view;
    ViewScope scope(&view);

    switch (start) {
    case Start::UpgradeButton: OnUpgradeButton(); break;
    case Start::ProgrammingHalf: OnStartTimer(); break;
    case Start::ProgramPassButton: OnProgramPassButton(); break;
    }
    peer.WaitQuiet(100);

    if (passes) {
      EXPECT_FALSE(peer.Requests().empty());
      EXPECT_EQ(LastUpgradeFailure().step, nullptr);
      if (start == Start::ProgrammingHalf) {
        ASSERT_FALSE(view.texts.empty());
        EXPECT_EQ(view.texts.back().text, "Programming Succesfull");
      }
    } else {
      EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());  // not even a wake-up line
      EXPECT_TRUE(view.arms.empty());
      ASSERT_FALSE(view.texts.empty());
      EXPECT_EQ(view.texts.back().text, "Programming error");
      EXPECT_EQ(view.texts.back().colour, clRed);
      const UpgradeFailure failure = LastUpgradeFailure();
      ASSERT_NE(failure.step, nullptr);
      EXPECT_STREQ(failure.step, "image");
      EXPECT_STREQ(failure.reason, refusal.reason);
      EXPECT_EQ(failure.address, c.address);
      EXPECT_EQ(failure.sourceLine, refusal.sourceLine);
    }
    SelectPort("");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ImageGuard, ::testing::ValuesIn(GuardCases()),
                         [](const ::testing::TestParamInfo<GuardCase> &info) { return std::string(info.param.name); });

TEST(ImageGuardEmbedded, TheEmbeddedImagePasses) {
  TableGuard guard;
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  ImageRefusal refusal{};
  EXPECT_TRUE(CheckImageTable(refusal)) << refusal.reason << " at " << refusal.address;
}

// The window's "open" button appends a file after the embedded image. The same image again is
// harmless; another build of the firmware would be written over the first without an erase.
TEST(ImageGuardEmbedded, AnotherImageAppendedAfterTheEmbeddedOneIsRefused) {
  TableGuard guard;
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  const auto lines = EmbeddedImageLines();
  ASSERT_EQ(LoadImageFromMemo(VectorLines({lines.begin(), lines.begin() + 300})), 0);  // the same bytes again
  ImageRefusal refusal{};
  EXPECT_TRUE(CheckImageTable(refusal)) << refusal.reason;

  ASSERT_EQ(LoadImageFromMemo(VectorLines({":0402100001020304E2"})), 0);  // 0x210.. differs
  ASSERT_FALSE(CheckImageTable(refusal));
  EXPECT_EQ(refusal.address, 0x210u);
  EXPECT_EQ(refusal.sourceLine, 1);
}

}  // namespace

namespace {

// The window's "open" button on a file that is rewritten in place while it reads it (the
// test does it once the first piece is read): the loader would leave the start of one image
// and the rest of the other in the table. The upgrade button and the program-pass button
// refuse the table then, naming the reason, and nothing reaches the line.
TEST(ImageGuardOpenButton, AFileThatChangesWhileItIsReadIsNeverSent) {
  TableGuard guard;
  PortMap ports;
  const std::string path = ports.root() + "/image.hex";
  const std::string second = FirmwareLikeText(0x22);
  for (Start start : {Start::UpgradeButton, Start::ProgramPassButton}) {
    SCOPED_TRACE(static_cast<int>(start));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << FirmwareLikeText(0x11);
    bool rewritten = false;
    SetRegularFileReadStep([&](size_t) {
      if (rewritten) return;
      rewritten = true;
      const int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
      close(fd);
    });
    ImageTable.RecordCount = 0;
    LoadImageFromFile(path.c_str());  // as the button's handler: the result is not shown
    SetRegularFileReadStep({});
    ASSERT_TRUE(rewritten);

    ScriptedPeer peer({.answer = true});
    ports.Map("COM2", peer.PortPath());
    SelectPort("COM2");
    ASSERT_GE(PortHandle, 0) << LastPortErrorText();
    RecordingView view;
    ViewScope scope(&view);
    if (start == Start::UpgradeButton) OnUpgradeButton();
    else OnProgramPassButton();
    peer.WaitQuiet(100);
    SelectPort("");

    EXPECT_TRUE(peer.Received().empty()) << Hex(peer.Received());
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back().text, "Programming error");
    const UpgradeFailure failure = LastUpgradeFailure();
    ASSERT_NE(failure.step, nullptr);
    EXPECT_STREQ(failure.step, "image");
    ASSERT_NE(failure.reason, nullptr);
    EXPECT_NE(std::string(failure.reason).find("changed while it was read"), std::string::npos) << failure.reason;
  }
}

}  // namespace
