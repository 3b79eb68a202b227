// The strict check of console HEX files: which texts it refuses (line and reason), which it
// accepts with warnings, and - the point of it - that whatever it accepts, the tool's file
// loader puts into the table exactly the bytes the check read.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/hex_strict.h"
#include "tests/support/hex_record.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/image/image_test_support.h"

namespace {

// One record with a correct checksum, upper-case digits, no line end.
std::string Rec(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data) {
  return testsupport::HexRecordText(type, offset, data);
}

// Counting up makes neighbouring bytes differ, so a value stored one place off shows when the
// loader's table is compared. The cast keeps the low 8 bits: four bytes from 0xFE would be FE FF
// 00 01.
std::vector<uint8_t> Counting(uint8_t first, int count) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}

// The text is 11 + 2 * count characters long: colon, count (2 digits), offset (4), type (2), the
// data, checksum (2). Four bytes give 19 characters and sixteen give 43; the columns and cut
// positions in the tables below rest on this.
std::string Data(uint16_t offset, int count, uint8_t first = 0x10) { return Rec(0x00, offset, Counting(first, count)); }
// The upper 16 address bits go in high byte first and apply to the data records that follow: after
// Upper(0x00F0), Data(0x0080, 4) lies at 0xF00080.
std::string Upper(uint16_t upper) { return Rec(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}); }
const std::string End = ":00000001FF";

// The last line gets the end too, so a case that needs an unfinished last line appends it outside
// the call. The lines are joined by their std::string length, so a NUL inside one stays in the
// text.
std::string Lines(const std::vector<std::string> &lines, const char *end = "\n") {
  std::string text;
  for (const std::string &l : lines) text += l + end;
  return text;
}

// The position counts from 0, the columns in the reasons from 1: a NUL put at 20 is reported at
// column 21.
std::string WithNul(std::string record, size_t at) {
  record[at] = '\0';
  return record;
}

// --------------------------------------------------------------------------------------
struct RefusedCase {
  const char *name;
  std::string text;
  int32_t line;        // 0: the whole text
  const char *reason;  // a part of the reason
};

// gtest finds this through the type's namespace and prints the parameter with it; the name stands
// for a struct whose text can run to 4000 lines.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

std::vector<RefusedCase> RefusedCases() {
  std::string tooMany;
  for (int i = 0; i < 4000; ++i) tooMany += Data(static_cast<uint16_t>(i * 16), 16) + "\n";
  // Some texts are wrong in more than one way, and the table fixes which reason is given. Writing
  // 10 (16) over the count of an 8-byte record also spoils its checksum, but the count is named. A
  // 43-character record cut to 42 has an odd 41 digits, yet as a last line without a line end it
  // is reported as cut short.
  return {
      {"OddByteCount", Lines({Data(0x0200, 3), End}), 1, "odd number of data bytes (3)"},
      {"OneByte", Lines({Data(0x0200, 4), Data(0x0204, 1), End}), 2, "would drop the last one (at 0x000204)"},
      {"TwoExtendedInARow", Lines({Upper(0), Upper(1), Data(0, 4), End}), 2,
       "follows the extended linear address record of line 1 but is an extended linear address record"},
      {"ExtendedThenEnd", Lines({Data(0x0200, 4), Upper(0x00F0), End}), 3,
       "follows the extended linear address record of line 2 but is an end-of-file record"},
      {"DataAt0x30000", Lines({Upper(3), Data(0, 16), End}), 2, "starts at 0x030000"},
      {"ExtendedSegment", Lines({Rec(0x02, 0, {0x10, 0x00}), Data(0, 4), End}), 1,
       "extended segment address record (segment 0x1000)"},
      // The later of the two address records sets the base: the standard reads line 5 at
      // 0x000210, the tool's loader would keep the upper address 0x00F0.
      {"SegmentZeroAfterLinear",
       Lines({Data(0x0200, 4), Upper(0x00F0), Data(0x0080, 4), Rec(0x02, 0, {0, 0}), Data(0x0210, 4), End}), 5,
       "puts its data at 0x000210; the tool's loader ignores that record and keeps the extended linear address of "
       "line 2, so it would put the data at 0xF00210"},
      {"StartLinear", Lines({Data(0x0200, 4), Rec(0x05, 0, {0, 0, 2, 0}), End}), 2, "start linear address record"},
      {"UnknownType", Lines({Data(0x0200, 4), Rec(0x06, 0, {}), End}), 2, "record type 06"},
      {"EndWithData", Lines({Data(0x0200, 4), Rec(0x01, 0, {0}), End}), 2, "must have a byte count of 0"},
      {"CutInTheMiddleOfALine", Lines({Data(0x0200, 16)}) + Data(0x0210, 16).substr(0, 20), 2, "cut short"},
      {"CutInTheChecksum", Lines({Data(0x0200, 16)}) + Data(0x0210, 16).substr(0, 42), 2, "cut short"},
      {"NulInALine", Lines({Data(0x0200, 16), WithNul(Data(0x0210, 16), 20), End}), 2, "NUL byte at column 21"},
      {"NulAfterTheRecord", Lines({Data(0x0200, 16) + std::string(1, '\0'), End}), 1, "NUL byte at column 44"},
      {"CountLongerThanLine", Lines({Data(0x0200, 8).replace(1, 2, "10"), End}), 1,
       "byte count says 16 data bytes but the line holds 8"},
      {"CountShorterThanLine", Lines({Data(0x0200, 8).replace(1, 2, "04"), End}), 1,
       "byte count says 4 data bytes but the line holds 8"},
      {"OddDigits", Lines({Data(0x0200, 8) + "F", End}), 1, "odd number of hex digits"},
      {"TooShort", Lines({":0000", End}), 1, "too short for a record"},
      {"NotIntelHex", "hello\n", 1, "does not begin with ':'"},
      {"LeadingSpace", Lines({" " + Data(0x0200, 4), End}), 1, "does not begin with ':'"},
      {"EmptyLine", Lines({Data(0x0200, 4), "", Data(0x0204, 4), End}), 2, "the line is empty"},
      {"EmptyLineAfterExtended", Lines({Upper(0), "", Data(0x0204, 4), End}), 2, "the line is empty"},
      {"NotAHexDigit", Lines({Data(0x0200, 4).replace(9, 1, "G"), End}), 1, "'G' at column 10 is not a hex digit"},
      {"TrailingSpace", Lines({Data(0x0200, 4) + " ", End}), 1, "a space at column 20"},
      {"TwoCarriageReturns", Lines({Data(0x0200, 4), End}, "\r\r\n"), 1, "a carriage return at column 20"},
      {"LineTooLongForTheLoader", Lines({Data(0x0200, 194), End}), 1, "400 characters long"},
      {"RecordAfterTheEnd", Lines({Data(0x0200, 4), End, Data(0x0204, 4)}), 3,
       "after the end-of-file record of line 2"},
      {"NoData", Lines({End}), 0, "no data bytes"},
      {"OnlyAnExtendedRecord", Lines({Upper(0x0030)}), 0, "no data bytes"},
      {"EmptyFile", "", 0, "no data bytes"},
      {"MoreThanTheTableHolds", tooMany, 4000, "more data bytes than the 63998"},
  };
}

// No ImageTable fixture is needed, because a refused text is not handed to the loader.
class HexCheckRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HexCheckRefuses, WithTheLineAndTheReason) {
  const RefusedCase &c = GetParam();
  HexCheck check;
  EXPECT_EQ(CheckHexText(c.text, check), -1);
  EXPECT_EQ(check.refusedLine, c.line) << check.reason;
  // Matching a part leaves the wording around it free to change; the numbers inside the part are
  // still pinned.
  EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
}

// The case names become test names, so they must be unique within the table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HexCheckRefuses, ::testing::ValuesIn(RefusedCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------------------
struct AcceptedCase {
  const char *name;
  std::string text;
  size_t bytes;
  // Both ends are inclusive, and the order is that of the file, not of the addresses. In
  // OutOfOrder 0x210-0x213 comes first, and the two adjoining records after it join into
  // 0x200-0x207.
  std::vector<HexRange> ranges;
  int32_t badChecksums;
  // Counted from 1; 0 when no checksum is wrong.
  int32_t firstBadChecksumLine;
  bool endRecord;
};

void PrintTo(const AcceptedCase &c, std::ostream *os) { *os << c.name; }

// The last digit is replaced by one that surely differs, so the record keeps its length and stays
// valid hex. Data(0x0208, 8) sums to 0xAE and ends in 52; here it ends in 50.
std::string BadChecksum(std::string record) {
  record.back() = record.back() == '0' ? '1' : '0';
  return record;
}

std::vector<AcceptedCase> AcceptedCases() {
  // Data from 0xA0 up puts letters among the digits; with the default start of 0x10 lower case
  // would hardly be tried.
  std::string lower = Data(0x0200, 16, 0xA0);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The cases near 0x30000 mark the edge of the refusal: what counts is where a record with data
  // starts. Upper(2) with offset 0xFFF8 starts at 0x2FFF8 and may run on to 0x30007, and a record
  // without data may stand at 0x30000 itself.
  return {
      {"Plain", Lines({Data(0x0200, 16), Data(0x0210, 8), End}), 24, {{0x200, 0x217}}, 0, 0, true},
      {"CrLfAndLowerCase", Lines({lower, End}, "\r\n"), 16, {{0x200, 0x20F}}, 0, 0, true},
      {"WrongChecksumOnly", Lines({Data(0x0200, 8), BadChecksum(Data(0x0208, 8)), End}), 16, {{0x200, 0x20F}}, 1, 2,
       true},
      {"NoEndRecord", Lines({Data(0x0200, 8)}), 8, {{0x200, 0x207}}, 0, 0, false},
      {"LastLineWithoutLineEnd", Lines({Data(0x0200, 8)}) + End, 8, {{0x200, 0x207}}, 0, 0, true},
      {"ExtendedRecordLast", Lines({Upper(0x00F0), Data(0x0080, 8), Upper(0x0030)}), 8, {{0xF00080, 0xF00087}}, 0, 0,
       false},
      // A segment record after an extended linear address is harmless while no data follows
      // it, or the linear address is 0, or a new one follows.
      {"SegmentZeroAfterLinearWithNoDataAfterIt",
       Lines({Data(0x0200, 4), Upper(0x00F0), Data(0x0080, 4), Rec(0x02, 0, {0, 0}), End}), 8,
       {{0x200, 0x203}, {0xF00080, 0xF00083}}, 0, 0, true},
      {"SegmentZeroAfterLinearZero",
       Lines({Upper(0x00F0), Data(0x0080, 4), Upper(0), Data(0x0200, 4), Rec(0x02, 0, {0, 0}), Data(0x0204, 4), End}),
       12, {{0xF00080, 0xF00083}, {0x200, 0x207}}, 0, 0, true},
      {"SegmentZeroAfterLinearThenLinearAgain",
       Lines({Upper(0x00F0), Data(0x0080, 4), Rec(0x02, 0, {0, 0}), Upper(0), Data(0x0200, 4), End}), 8,
       {{0xF00080, 0xF00083}, {0x200, 0x203}}, 0, 0, true},
      {"SegmentZeroAndStartSegment",
       Lines({Rec(0x02, 0, {0, 0}), Data(0x0200, 4), Rec(0x03, 0, {0, 0, 2, 0}), End}), 4, {{0x200, 0x203}}, 0, 0,
       true},
      {"EmptyLinesAfterTheEnd", Lines({Data(0x0200, 4), End, "", "\r"}), 4, {{0x200, 0x203}}, 0, 0, true},
      {"DataRunningOver0x30000", Lines({Upper(2), Data(0xFFF8, 16), End}), 16, {{0x2FFF8, 0x30007}}, 0, 0, true},
      {"DataAt0x300000", Lines({Upper(0x0030), Data(0, 4), End}), 4, {{0x300000, 0x300003}}, 0, 0, true},
      {"EmptyDataRecordAt0x30000", Lines({Upper(3), Data(0, 0), Upper(0), Data(0x0200, 2), End}), 2,
       {{0x200, 0x201}}, 0, 0, true},
      {"LongestLine", Lines({Data(0x0200, 192), End}), 192, {{0x200, 0x2BF}}, 0, 0, true},
      {"OutOfOrder", Lines({Data(0x0210, 4), Data(0x0200, 4), Data(0x0204, 4), End}), 12,
       {{0x210, 0x213}, {0x200, 0x207}}, 0, 0, true},
  };
}

// The parameter comes through WithParamInterface because ImageTableTest already derives from Test;
// TestWithParam would bring in a second Test base.
class HexCheckAccepts : public ImageTableTest, public ::testing::WithParamInterface<AcceptedCase> {};

// The file loader, on a file of the same bytes, stores exactly what the check read.
void ExpectLoaderAgrees(const std::string &path, const HexCheck &check) {
  // The comparison starts at entry 0 and wants the count of this one file. The fixture restores
  // the count only after the test, while the damage test below comes here many times within one.
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromFile(path.c_str()), 0);
  // The count must agree before the loop, which indexes the table by the check's size.
  ASSERT_EQ(ImageTable.RecordCount, static_cast<int32_t>(check.bytes.size()));
  for (size_t i = 0; i < check.bytes.size(); ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const HexByte &b = check.bytes[i];
    ASSERT_EQ(r.Address, b.address) << i;
    ASSERT_EQ(r.Value, b.value) << i;
    // The line number is compared as well, so both readers must also count lines alike, whatever
    // the line ends.
    ASSERT_EQ(r.SourceLine, b.line) << i;
  }
}

TEST_P(HexCheckAccepts, WithItsWarningsAndTheLoaderAgrees) {
  const AcceptedCase &c = GetParam();
  HexCheck check;
  ASSERT_EQ(CheckHexText(c.text, check), 0) << "line " << check.refusedLine << ": " << check.reason;
  EXPECT_TRUE(check.reason.empty());
  EXPECT_EQ(check.bytes.size(), c.bytes);
  // Fatal, since the loop below indexes both lists by the expected size.
  ASSERT_EQ(check.ranges.size(), c.ranges.size());
  for (size_t i = 0; i < c.ranges.size(); ++i) {
    EXPECT_EQ(check.ranges[i].first, c.ranges[i].first) << i;
    EXPECT_EQ(check.ranges[i].last, c.ranges[i].last) << i;
  }
  EXPECT_EQ(check.badChecksums, c.badChecksums);
  EXPECT_EQ(check.firstBadChecksumLine, c.firstBadChecksumLine);
  EXPECT_EQ(check.endRecord, c.endRecord);
  // The CRC covers the raw text, line ends included, so the same records with CR LF give another
  // value than with LF.
  EXPECT_EQ(check.crc32, Crc32(c.text));
  ExpectLoaderAgrees(WriteTempFile(c.text), check);
}

INSTANTIATE_TEST_SUITE_P(Table, HexCheckAccepts, ::testing::ValuesIn(AcceptedCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The device's own image, as committed: accepted with its two warnings, and read by the file
// loader exactly as the check reads it.
TEST_F(ImageTableTest, TheEmbeddedImagesFileIsAcceptedWithWarnings) {
  // Binary mode keeps the line ends as they are in the file. If the file cannot be opened the text
  // is empty, which the check refuses, so the test fails at the first assertion.
  std::ifstream in(VANTOR2_FIRMWARE_HEX, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HexCheck check;
  ASSERT_EQ(CheckHexText(text, check), 0) << "line " << check.refusedLine << ": " << check.reason;
  // These figures belong to the committed file and change with it. They fit together: 2064 data
  // records of 16 bytes make 33024, which is 0x8000 + 0x100, the sizes of the two ranges.
  EXPECT_EQ(check.records, 2067);
  EXPECT_EQ(check.dataRecords, 2064);
  EXPECT_EQ(check.bytes.size(), 33024u);
  ASSERT_EQ(check.ranges.size(), 2u);
  EXPECT_EQ(check.ranges[0].first, 0x0u);
  EXPECT_EQ(check.ranges[0].last, 0x7FFFu);
  EXPECT_EQ(check.ranges[1].first, 0xF00000u);
  EXPECT_EQ(check.ranges[1].last, 0xF000FFu);
  EXPECT_EQ(check.badChecksums, 573);
  EXPECT_FALSE(check.endRecord);
  ExpectLoaderAgrees(VANTOR2_FIRMWARE_HEX, check);
}

// Every copy of a small file with one character replaced, inserted or removed, or cut at
// any point: whatever the check accepts, the loader reads exactly as the check did.
TEST_F(ImageTableTest, WhateverTheCheckAcceptsTheLoaderReadsTheSame) {
  // Short records after the extended-address records, so that one changed type digit can
  // make the line after such a record something other than data.
  const std::string base = Lines({Upper(0), Data(0x0200, 2), Data(0x0202, 16), Data(0x0212, 6, 0x90), Upper(0x00F0),
                                  Data(0x0080, 0), Data(0x0080, 8), Rec(0x03, 0, {0, 0, 2, 0}), End});
  // The length is given because the list holds a NUL, where a plain C string would end.
  const std::string alphabet("0123456789ABCDEFabcdef:\n\r\0 G", 29);
  std::vector<std::string> copies;
  // Each position gives 2 + 2 * 29 = 60 copies, and the base text has 188 characters, so 11280
  // copies are tried. Replacing a character by itself leaves the text unharmed, so some copies are
  // the base file itself.
  for (size_t at = 0; at < base.size(); ++at) {
    copies.push_back(base.substr(0, at));
    copies.push_back(std::string(base).erase(at, 1));
    for (const char c : alphabet) {
      copies.push_back(std::string(base).replace(at, 1, 1, c));
      copies.push_back(std::string(base).insert(at, 1, c));
    }
  }
  // One file is rewritten for each copy; a new one each time would pile up thousands until the
  // fixture removes them.
  const std::string path = WriteTempFile("");
  int accepted = 0;
  for (const std::string &text : copies) {
    HexCheck check;
    // A refusal is no failure here: the claim runs one way, from accepted by the check to read the
    // same by the loader.
    if (CheckHexText(text, check) != 0) continue;
    ++accepted;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ExpectLoaderAgrees(path, check);
    // An ASSERT in the helper leaves only the helper, so the loop has to look for the failure
    // itself and stop at the first bad text.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "accepted text:\n" << text;
      return;
    }
  }
  // Without this floor, a check that refused everything would pass the test with nothing compared.
  EXPECT_GT(accepted, 100);  // damage the check lets through (checksums, digits' case) was tried
}

// The tests above compare check.crc32 with this same function, so only these fixed values would
// show a wrong polynomial or bit order.
TEST(Crc32, MatchesTheCommonCheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

}  // namespace
