// The loader's behaviour on small HEX texts, through both entry points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/hex_loader.h"
#include "tests/image/exact_lines.h"
#include "image/hex_loader_internal.h"
#include "image/regular_file.h"
#include "tests/support/hex_record.h"
#include "image/image_table.h"
#include "tests/image/image_test_support.h"

namespace {

struct Rec {
  uint32_t address;
  int value;
  int line;
};

struct Outcome {
  int result;
  // Entries the load writes from the starting count on. After a failed load RecordCount is
  // back at the starting count; otherwise it is the starting count plus these.
  std::vector<Rec> written;
};

struct LoaderCase {
  std::string name;
  std::string text;  // the file's bytes; the memo gets its lines (split at '\n')
  int32_t start;     // entries already in the table
  Outcome memo;
  std::optional<Outcome> file;  // when it differs from the memo's
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const LoaderCase &c, std::ostream *os) { *os << c.name; }

std::vector<Rec> Run(uint32_t address, std::vector<int> values, int line) {
  std::vector<Rec> out;
  for (int v : values) out.push_back({address++, v, line});
  return out;
}

std::vector<Rec> Concat(std::vector<Rec> a, const std::vector<Rec> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> Bytes(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back((first + i) & 0xFF);
  return v;
}

// count bytes first, first+1, ... as hex text.
std::string HexBytes(int first, int count) {
  std::string s;
  char two[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02X", (first + i) & 0xFF);
    s += two;
  }
  return s;
}

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<LoaderCase> Cases() {
  // Record texts used below carry checksums that are often wrong: the loader never reads them.
  const std::string sixteen = ":10000000" + HexBytes(0, 16) + "00\n";
  // A data record at 0 whose line is exactly n characters long (line end not counted):
  // byte count 0xC2 (194 bytes) and as many data characters as fit.
  const auto longLine = [](size_t n, const char *count) {
    std::string line = std::string(":") + count + "000000";
    while (line.size() < n) line += HexBytes(static_cast<int>(line.size() / 2), 1);
    return line.substr(0, n) + "\n";
  };
  // The 194 bytes (97 pairs) those lines hold at the front of their data.
  const std::vector<int> bytes97pairs = Bytes(4, 194);

  return {
      {"EndOfFileRecordEndsLoad",
       ":0400000011223344AA\n:00000001FF\n:0400100055667788AA\n", 0,
       {0, Run(0x0000, {0x11, 0x22, 0x33, 0x44}, 1)}, {}},
      {"EndOfFileRecordWithEmptyTableFails", ":00000001FF\n:0200000011220B\n", 0,
       {-1, {}}, {}},
      {"EndOfFileRecordAfterEarlierEntriesSucceeds", ":00000001FF\n", 4, {0, {}}, {}},
      {"AddressExactly0x30000IsSkipped",
       ":020000040003F7\n:0400000011223344AA\n:0400100055667788AA\n", 0,
       {0, Run(0x30010, {0x55, 0x66, 0x77, 0x88}, 3)}, {}},
      {"RecordAt0x2FFF8StoresAllSixteen", ":020000040002F8\n:10FFF800" + HexBytes(0xA0, 16) + "00\n",
       0, {0, Run(0x2FFF8, Bytes(0xA0, 16), 2)}, {}},
      {"WindowAt0x300000IsStored", ":020000040030CA\n:02000000AABB99\n", 0,
       {0, Run(0x300000, {0xAA, 0xBB}, 2)}, {}},
      {"ByteCount0x10StoresSixteen", sixteen, 0, {0, Run(0, Bytes(0, 16), 1)}, {}},
      {"ByteCount0x03StoresTwo", ":03004000AABBCC00\n", 0, {0, Run(0x40, {0xAA, 0xBB}, 1)}, {}},
      {"ByteCount0x01StoresNone", ":01004000AA00\n", 0, {0, {}}, Outcome{-1, {}}},
      {"ByteCount0x00StoresNone", ":0000400000\n", 2, {0, {}}, {}},
      {"DataBeforeAnyExtendedAddressUsesUpperZero", ":0412340001020304AA\n", 0,
       {0, Run(0x1234, {1, 2, 3, 4}, 1)}, {}},
      {"ExtendedAddressThenEndOfFileRecordLoadsOn",
       ":020000040001F9\n:00000001FF\n:02001000AABB00\n", 0,
       {0, Run(0x10010, {0xAA, 0xBB}, 3)}, {}},
      {"ExtendedAddressOnLastLineStoresNothing", ":02000000AABB99\n:020000040001F9\n", 0,
       {0, Run(0x0000, {0xAA, 0xBB}, 1)}, {}},
      {"ExtendedAddressAloneOnlyEmptyTable", ":020000040001F9\n", 0, {0, {}}, Outcome{-1, {}}},
      {"LineAfterExtendedAddressCarriesItsOwnNumber",
       ":02000000AABB99\n:020000040001F9\n:02002000CCDD00\n", 0,
       {0, Concat(Run(0x0000, {0xAA, 0xBB}, 1), Run(0x10020, {0xCC, 0xDD}, 3))}, {}},
      {"LineAfterExtendedAddressIsDataWhateverItsType",
       ":020000040001F9\n:02003002EEFF00\n", 0, {0, Run(0x10030, {0xEE, 0xFF}, 2)}, {}},
      {"OtherRecordTypesAreSkippedAndKeepUpperDigits",
       ":020000040001F9\n:02000000AABB00\n:020000021000EC\n:02000003CCDD00\n:02050000EEFF00\n", 0,
       {0, Concat(Run(0x10000, {0xAA, 0xBB}, 2), Run(0x10500, {0xEE, 0xFF}, 5))}, {}},
      {"WrongChecksumLoads", ":02000000AABB00\n", 0, {0, Run(0, {0xAA, 0xBB}, 1)}, {}},
      {"LowerCaseHex", ":0200000400f00a\n:02001000aabbcc\n", 0,
       {0, Run(0xF00010, {0xAA, 0xBB}, 2)}, {}},
      {"CrLfLineEnds", ":020000040001F9\r\n:02000000AABB99\r\n", 0,
       {0, Run(0x10000, {0xAA, 0xBB}, 2)}, {}},
      {"EmptyLineFailsFileOnly", ":02000000AABB99\n\n:02000200CCDD00\n", 4,
       {0, Concat(Run(0, {0xAA, 0xBB}, 1), Run(2, {0xCC, 0xDD}, 3))},
       Outcome{-1, Run(0, {0xAA, 0xBB}, 1)}},
      {"EmptyLineRightAfterExtendedAddressIsNotTested",
       ":020000040001F9\n\n:02000000AABB99\n", 0, {0, Run(0x10000, {0xAA, 0xBB}, 3)}, {}},
      {"EmptyInputWithEmptyTable", "", 0, {0, {}}, Outcome{-1, {}}},
      {"EmptyInputAfterEarlierEntries", "", 4, {0, {}}, {}},
      {"FirstLineWithoutStartCode", "02000000AABB99\n:02000000CCDD00\n", 4,
       // The memo does not test the start code; the shifted fields give type 0x0A.
       {0, Run(0, {0xCC, 0xDD}, 2)}, Outcome{-1, {}}},
      {"StartCodeMissingAfterEntriesRestoresCount", ":02000000AABB99\nxx\n:02000000CCDD00\n", 6,
       {0, Concat(Run(0, {0xAA, 0xBB}, 1), Run(0, {0xCC, 0xDD}, 3))},
       Outcome{-1, Run(0, {0xAA, 0xBB}, 1)}},
      {"CapacityReachedByPairStoresThenFails", ":0400000011223344AA\n",
       ImageCapacity - 4, {-1, Run(0, {0x11, 0x22, 0x33, 0x44}, 1)}, {}},
      {"CapacityNotReachedLeavesAtMost63998", ":0400000011223344AA\n", ImageCapacity - 6,
       {0, Run(0, {0x11, 0x22, 0x33, 0x44}, 1)}, {}},
      {"FileLineOf398CharactersLoads", longLine(398, "C2"), 0,
       {0, Run(0, bytes97pairs, 1)}, {}},
      {"FileLineOf399CharactersLeavesItsEndForNextRead", longLine(399, "C2"), 0,
       {0, Run(0, bytes97pairs, 1)}, Outcome{-1, Run(0, bytes97pairs, 1)}},
      {"LineOver399CharactersIsCut", longLine(420, "C8"), 0,
       {0, Run(0, bytes97pairs, 1)}, Outcome{-1, Run(0, bytes97pairs, 1)}},
      // Malformed lines: a field is what the line holds at its positions; a field without a
      // leading hex digit does not convert; a data pair cut short or not hex ends its record.
      {"ShortLinesStoreOnlyWholePairs",
       ":0\n:04000000\n:0400100011\n:04002000112233\n:04003000112233ZZ\n:0400400011ZZ3344\n", 0,
       {0, Concat(Run(0x20, {0x11, 0x22}, 4), Run(0x30, {0x11, 0x22}, 5))}, {}},
      {"NonHexHeaderFieldsStoreNothing",
       ":G4000000AABBCCDD\n:04ZZZZ00AABBCCDD\n:040000ZZAABBCCDD\n:0400000011223344\n", 0,
       {0, Run(0, {0x11, 0x22, 0x33, 0x44}, 4)}, {}},
      {"ByteCountBeyondLineStopsAtLineEnd", ":FF000000AABBCCDD\n", 0,
       {0, Run(0, {0xAA, 0xBB, 0xCC, 0xDD}, 1)}, {}},
      {"ShortExtendedAddressUsesDigitsItHolds",
       ":020000040001F9\n:0200000011220B\n:02000004\n:02001000AABB00\n", 0,
       {0, Concat(Run(0x10000, {0x11, 0x22}, 2), Run(0x0010, {0xAA, 0xBB}, 4))}, {}},
      {"ShortLineAfterExtendedAddressStoresNothing",
       ":020000040001F9\n:0\n:02000000AABB00\n", 0, {0, Run(0x10000, {0xAA, 0xBB}, 3)}, {}},
  };
}

std::string CaseName(const ::testing::TestParamInfo<LoaderCase> &info) { return info.param.name; }

class LoaderTable : public ImageTableTest, public ::testing::WithParamInterface<LoaderCase> {
protected:
  void Check(const Outcome &expected, int result) {
    const LoaderCase &c = GetParam();
    EXPECT_EQ(result, expected.result);
    const int32_t count = expected.result == 0
                              ? c.start + static_cast<int32_t>(expected.written.size())
                              : c.start;
    EXPECT_EQ(ImageTable.RecordCount, count);
    EXPECT_TRUE(PrefillIntact(c.start)) << "entries of the earlier load changed";
    for (size_t i = 0; i < expected.written.size(); ++i) {
      const ImageRecord &r = ImageTable.Records[static_cast<size_t>(c.start) + i];
      SCOPED_TRACE("entry " + std::to_string(c.start + static_cast<int32_t>(i)));
      EXPECT_EQ(r.Address, expected.written[i].address);
      EXPECT_EQ(r.Value, expected.written[i].value);
      EXPECT_EQ(r.SourceLine, expected.written[i].line);
    }
  }
};

TEST_P(LoaderTable, FromMemo) {
  const LoaderCase &c = GetParam();
  Prefill(c.start);
  const int result = LoadImageFromMemo(VectorLines(SplitLines(c.text)));
  Check(c.memo, result);
}

TEST_P(LoaderTable, FromFile) {
  const LoaderCase &c = GetParam();
  const std::string path = WriteTempFile(c.text);
  Prefill(c.start);
  const int result = LoadImageFromFile(path.c_str());
  Check(c.file.value_or(c.memo), result);
}

INSTANTIATE_TEST_SUITE_P(Hex, LoaderTable, ::testing::ValuesIn(Cases()), CaseName);

class LoaderTest : public ImageTableTest {};

TEST_F(LoaderTest, FileThatCannotBeOpenedLeavesTableAlone) {
  Prefill(6);
  EXPECT_EQ(LoadImageFromFile((::testing::TempDir() + "vantor2_no_such_dir/none.hex").c_str()), -1);
  EXPECT_EQ(ImageTable.RecordCount, 6);
  EXPECT_TRUE(PrefillIntact(6));
}

// The window's "open" button takes whatever path the dialog gives. A FIFO with no writer
// used to block the window for ever in the open; only a regular file is read now.
TEST_F(LoaderTest, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string dir = ::testing::TempDir() + "vantor2_not_regular";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string fifo = dir + "/image.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {fifo, dir}) {
    SCOPED_TRACE(path);
    Prefill(6);
    auto load = std::async(std::launch::async, [&] { return LoadImageFromFile(path.c_str()); });
    const bool inTime = load.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!inTime) {  // a writer lets the blocked open return, so the test ends either way
      const int writer = open(fifo.c_str(), O_WRONLY);
      if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(inTime) << "the load blocked";
    EXPECT_EQ(load.get(), -1);
    EXPECT_EQ(ImageTable.RecordCount, 6);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(LoaderTest, LoadsAppendOneAfterAnother) {
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(VectorLines({":020000040001F9", ":02000000AABB99"})), 0);
  const std::string path = WriteTempFile(":02001000CCDD00\n");
  ASSERT_EQ(LoadImageFromFile(path.c_str()), 0);
  ASSERT_EQ(ImageTable.RecordCount, 4);
  // The second load starts again with upper digits 0 and line 1.
  EXPECT_EQ(ImageTable.Records[1].Address, 0x10001u);
  EXPECT_EQ(ImageTable.Records[2].Address, 0x0010u);
  EXPECT_EQ(ImageTable.Records[2].SourceLine, 1);
}

// An extended segment address record sets the base of the data after it, by the standard;
// the loader keeps its upper address digits instead. Where the two differ and data follows,
// the file would be installed elsewhere than it says: the load fails and empties the table
// (the embedded image's entries too), so the next upgrade refuses it with the reason, the
// address the file gives the data and its line. Where they agree, or no data follows before
// the next extended linear address record, the file loads as before.
TEST_F(LoaderTest, DataThatASegmentRecordMovesEmptiesTheTable) {
  const struct {
    const char *name;
    std::string text;
    uint32_t address;  // 0: the load succeeds
    int32_t line;
  } cases[] = {
      {"SegmentZeroAfterLinear", ":0200000400F00A\n:02008000AABB00\n:020000020000FC\n:02021000CCDD00\n", 0x000210, 4},
      {"SegmentElsewhere", ":020000021000EC\n:02021000CCDD00\n", 0x010210, 2},
      {"SegmentAfterLinearElsewhere", ":020000040001F9\n:02008000AABB00\n:020000020200FA\n:02001000CCDD00\n",
       0x002010, 4},
      {"SameBase", ":020000040001F9\n:02008000AABB00\n:020000021000EC\n:02001000CCDD00\n", 0, 0},
      {"NoDataBeforeTheNextLinearAddress",
       ":0200000400F00A\n:02008000AABB00\n:020000020000FC\n:020000040000FA\n:02021000CCDD00\n", 0, 0},
      {"NoDataAfterIt", ":0200000400F00A\n:02008000AABB00\n:020000020000FC\n:0000000000\n", 0, 0},
  };
  for (const auto &c : cases) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromFile ? " from a file" : " from the memo"));
      Prefill(6);
      const int result = fromFile ? LoadImageFromFile(WriteTempFile(c.text).c_str())
                                  : LoadImageFromMemo(VectorLines(SplitLines(c.text)));
      if (c.address == 0) {
        EXPECT_EQ(result, 0);
        EXPECT_GT(ImageTable.RecordCount, 6);
        EXPECT_TRUE(PrefillIntact(6));
        EXPECT_EQ(ImageTable.EmptiedFor.reason, nullptr);
        continue;
      }
      EXPECT_EQ(result, -1);
      EXPECT_EQ(ImageTable.RecordCount, 0);
      ASSERT_NE(ImageTable.EmptiedFor.reason, nullptr);
      EXPECT_NE(std::string(ImageTable.EmptiedFor.reason).find("extended segment address record"), std::string::npos)
          << ImageTable.EmptiedFor.reason;
      EXPECT_EQ(ImageTable.EmptiedFor.address, c.address);
      EXPECT_EQ(ImageTable.EmptiedFor.sourceLine, c.line);
      // The next load that stores anything fills the table again, and the reason goes.
      ASSERT_EQ(LoadImageFromMemo(VectorLines({":02020000AABB00"})), 0);
      EXPECT_EQ(ImageTable.RecordCount, 2);
      EXPECT_EQ(ImageTable.EmptiedFor.reason, nullptr);
    }
  }
}

// A file that a build or a copy is still writing while the "open" button reads it: the
// loader would take the lines it read before the change from one image and the rest from
// another. The change is made by the test at a known point of the reading. The load fails and
// empties the table, so that the next upgrade refuses it instead of installing a mixture.
TEST_F(LoaderTest, AFileThatChangesWhileItIsReadEmptiesTheTable) {
  const std::string first = testsupport::FirmwareLikeText(0x11);
  const std::string second = testsupport::FirmwareLikeText(0x22);
  ASSERT_EQ(first.size(), second.size());
  const size_t half = first.find('\n', first.size() / 2) + 1;
  const struct {
    const char *name;
    std::string before;                             // the file when the load starts
    std::function<void(const std::string &)> change;  // done after the first piece is read
  } cases[] = {
      {"RewrittenInPlace", first,
       [&](const std::string &path) {
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
         close(fd);
       }},
      {"GrowsAsACopyArrives", first.substr(0, half),
       [&](const std::string &path) { std::ofstream(path, std::ios::binary | std::ios::app) << first.substr(half); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTempFile(c.before);
    bool changed = false;
    SetRegularFileReadStep([&](size_t) {
      if (!changed) c.change(path);
      changed = true;
    });
    Prefill(6);
    EXPECT_EQ(LoadImageFromFile(path.c_str()), -1);
    SetRegularFileReadStep({});
    EXPECT_TRUE(changed);
    EXPECT_EQ(ImageTable.RecordCount, 0);
    ASSERT_NE(ImageTable.EmptiedFor.reason, nullptr);
    EXPECT_NE(std::string(ImageTable.EmptiedFor.reason).find("changed while it was read"), std::string::npos)
        << ImageTable.EmptiedFor.reason;
    EXPECT_EQ(ImageTable.EmptiedFor.sourceLine, 0);
  }

  // The same file left alone loads whole.
  const std::string path = WriteTempFile(first);
  Prefill(6);
  EXPECT_EQ(LoadImageFromFile(path.c_str()), 0);
  EXPECT_EQ(ImageTable.RecordCount, 6 + 0x8000 + 0x100);
  EXPECT_EQ(ImageTable.EmptiedFor.reason, nullptr);
}

// A memo line is read only within its own text: each line below sits in a buffer of exactly
// its size (AddressSanitizer flags any read past it), and NULs cut a line.
TEST_F(LoaderTest, FieldsNeverComeFromBeyondTheLine) {
  ImageTable.RecordCount = 0;
  using namespace std::string_literals;
  ExactLines lines({":", ":1", ":100000", ":1000000", ":10000000A", ":0200000400", ":02",
                    ":0400000011\0" "223344"s, ":02000000AABB"});
  EXPECT_EQ(LoadImageFromLines(lines, HexInput::Memo), 0);
  ASSERT_EQ(ImageTable.RecordCount, 2);
  // ":02" after the short type-4 record: no load offset, nothing stored; the last line is
  // read normally, with the upper digits "00" the type-4 record held.
  EXPECT_EQ(ImageTable.Records[0].Address, 0x0000u);
  EXPECT_EQ(ImageTable.Records[0].Value, 0xAA);
  EXPECT_EQ(ImageTable.Records[0].SourceLine, 9);
}

TEST(ConvertHexField, BehavesLikeScanfHex) {
  struct {
    const char *field;
    bool converts;
    uint32_t value;
  } const cases[] = {
      {"0A", true, 0x0A}, {"ff", true, 0xFF},    {"Ff", true, 0xFF},   {"00F00010", true, 0xF00010},
      {" F", true, 0xF},  {"+1", true, 1},       {"-1", true, 0xFFFFFFFF}, {"0x", true, 0},
      {"1G", true, 1},    {"G1", false, 0},      {"", false, 0},       {" ", false, 0},
      {"-", false, 0},    {"x1", false, 0},      {"0X1F", true, 0x1F},
  };
  for (const auto &c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(ConvertHexField(c.field, value), c.converts) << '"' << c.field << '"';
    if (c.converts) {
      EXPECT_EQ(value, c.value) << '"' << c.field << '"';
      unsigned scanned = 0;
      EXPECT_EQ(std::sscanf(c.field, "%x", &scanned), 1);
      EXPECT_EQ(scanned, value) << '"' << c.field << "\" differs from sscanf";
    }
  }
}

}  // namespace
