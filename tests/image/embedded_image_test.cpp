// The image the tool carries: what the loader makes of it, and the facts the upgrade relies
// on, read from image/firmware.hex itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "tests/image/image_test_support.h"

namespace {

// Binary mode keeps line-end bytes as they are, so the generator test can compare the text byte
// for byte and a carriage return would show up in the line-length checks. A file that cannot be
// opened gives an empty string, which the callers notice as a wrong line count or a difference.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FileLines() {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(VANTOR2_FIRMWARE_HEX));
  // getline drops the '\n' and adds no empty entry after a final one, so the count is the same
  // with or without a newline at the end of the file.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// An independent, strict reading of the committed text.
struct ParsedLine {
  int count, offset, type;
  std::vector<int> data;
  bool checksumMatches;
};

struct ParsedImage {
  std::vector<ParsedLine> lines;
  // A second byte at the same address would replace the first here, while bytes would keep both.
  std::map<uint32_t, int> memory;  // address -> byte
  std::vector<std::array<uint32_t, 3>> bytes;  // in text order: address, value, line
};

ParsedImage Parse(const std::vector<std::string> &text) {
  ParsedImage image;
  // The upper address half carries over from line to line until the next type 4 record changes it,
  // and it is zero before the first one.
  uint32_t upper = 0;
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string &s = text[n];
    ParsedLine line{};
    std::vector<int> raw;
    for (size_t i = 1; i + 1 < s.size(); i += 2) raw.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    line.count = raw.at(0);
    line.offset = raw.at(1) << 8 | raw.at(2);
    line.type = raw.at(3);
    // The data is what lies between the four header bytes and the checksum, so its length comes
    // from the text and not from the count field. This needs a line of at least five bytes.
    line.data.assign(raw.begin() + 4, raw.end() - 1);
    int sum = 0;
    for (int b : raw) sum += b;
    // All bytes including the checksum must add up to a multiple of 256: ":020000040000FA" gives
    // 02 + 04 + FA = 0x100. The result is only recorded, because most application lines do not
    // match and must still be parsed.
    line.checksumMatches = (sum & 0xFF) == 0;
    if (line.type == 4) {
      upper = static_cast<uint32_t>(line.data.at(0) << 8 | line.data.at(1));
    } else if (line.type == 0) {
      for (size_t k = 0; k < line.data.size(); ++k) {
        // After ":0200000400F00A" upper is 0x00F0, so offset 0x00F0 and k = 15 give 0xF000FF, the
        // last address of the image.
        const uint32_t address = (upper << 16) + static_cast<uint32_t>(line.offset) + static_cast<uint32_t>(k);
        image.memory[address] = line.data[k];
        image.bytes.push_back({address, static_cast<uint32_t>(line.data[k]), static_cast<uint32_t>(n + 1)});
      }
    }
    image.lines.push_back(line);
  }
  return image;
}

bool AllErased(const ParsedImage &image, uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to; ++a) {
    // at() throws for an address the text does not define, so a gap fails the test instead of
    // passing as erased.
    if (image.memory.at(a) != 0xFF) return false;
  }
  return true;
}

// Eight-byte blocks in [from, to) that hold a byte other than 0xFF.
int NonBlankBlocks(const ParsedImage &image, uint32_t from, uint32_t to) {
  int blocks = 0;
  // The range must be a multiple of eight long, or the last block would reach past its end.
  for (uint32_t block = from; block < to; block += 8) {
    if (!AllErased(image, block, block + 8)) ++blocks;
  }
  return blocks;
}

// Tests that fill the global ImageTable use this fixture. Those that only read the text are plain
// tests under another suite name, since googletest does not allow both kinds in one suite.
class EmbeddedImageTest : public ImageTableTest {};

TEST_F(EmbeddedImageTest, LinesAreTheCommittedFileInOrder) {
  const std::vector<std::string> file = FileLines();
  const auto embedded = EmbeddedImageLines();
  ASSERT_EQ(embedded.size(), 2067u);
  ASSERT_EQ(file.size(), embedded.size());
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(embedded[i], file[i]) << "line " << i + 1;
  EmbeddedImageMemo memo;
  ASSERT_EQ(memo.LineCount(), 2067);
  EXPECT_EQ(memo.LineAt(0), ":020000040000FA");
  EXPECT_EQ(memo.LineAt(2049), ":0200000400F00A");
  EXPECT_EQ(memo.LineAt(2066), ":020000040030CA");
}

TEST_F(EmbeddedImageTest, LoadsIntoTheTableAsTheTextSays) {
  // Loads append to what the table holds, so the count must be zero for entry numbers to start at
  // the image's first byte.
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo()), 0);
  // 2,064 data lines of 16 bytes: 0x8000 of program memory and 0x100 of data EEPROM.
  ASSERT_EQ(ImageTable.RecordCount, 33024);

  const struct {
    int index;
    uint32_t address;
    int line;
  } landmarks[] = {{0, 0x0000, 2}, {512, 0x0200, 34}, {32768, 0xF00000, 2051}, {33023, 0xF000FF, 2066}};
  for (const auto &l : landmarks) {
    EXPECT_EQ(ImageTable.Records[l.index].Address, l.address) << "entry " << l.index;
    EXPECT_EQ(ImageTable.Records[l.index].SourceLine, l.line) << "entry " << l.index;
  }
  EXPECT_EQ(ImageTable.Records[0].Value, 0xFF);
  EXPECT_NE(ImageTable.Records[512].Value, 0xFF);  // first application byte

  // Every entry as an independent reading of the text gives it.
  const ParsedImage parsed = Parse(FileLines());
  ASSERT_EQ(parsed.bytes.size(), 33024u);
  for (size_t i = 0; i < parsed.bytes.size(); ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    ASSERT_EQ(r.Address, parsed.bytes[i][0]) << "entry " << i;
    ASSERT_EQ(static_cast<uint32_t>(r.Value), parsed.bytes[i][1]) << "entry " << i;
    ASSERT_EQ(static_cast<uint32_t>(r.SourceLine), parsed.bytes[i][2]) << "entry " << i;
  }
  for (int i = 0; i < ImageTable.RecordCount; ++i) {
    const uint32_t a = ImageTable.Records[i].Address;
    // The text's last line selects upper half 0x0030, but no data follows it, so nothing may land
    // in this window.
    ASSERT_FALSE(a >= 0x300000 && a <= 0x30FFFF) << "entry " << i;
    if (i > 0) {
      // Strictly rising addresses also rule out duplicates.
      ASSERT_GT(a, ImageTable.Records[i - 1].Address) << "entry " << i;
    }
  }
}

TEST_F(EmbeddedImageTest, FileLoaderReadsTheSameImage) {
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromFile(VANTOR2_FIRMWARE_HEX), 0);
  ASSERT_EQ(ImageTable.RecordCount, 33024);
  // Copied out because the second load writes over the same records.
  std::vector<ImageRecord> fromFile(ImageTable.Records, ImageTable.Records + 33024);
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo()), 0);
  for (size_t i = 0; i < fromFile.size(); ++i) {
    ASSERT_EQ(fromFile[i].Address, ImageTable.Records[i].Address);
    ASSERT_EQ(fromFile[i].Value, ImageTable.Records[i].Value);
    ASSERT_EQ(fromFile[i].SourceLine, ImageTable.Records[i].SourceLine);
  }
}

// A failing file load after start-up keeps the embedded image; a good one appends to it.
TEST_F(EmbeddedImageTest, FileLoadsAfterStartUpKeepOrAppend) {
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo()), 0);
  const ImageRecord last = ImageTable.Records[33023];

  EXPECT_EQ(LoadImageFromFile(WriteTempFile("no start code\n").c_str()), -1);
  EXPECT_EQ(ImageTable.RecordCount, 33024);
  // Two good lines store four entries before the third fails, so this checks that the count is put
  // back, not merely left alone.
  EXPECT_EQ(LoadImageFromFile(WriteTempFile(":02000000AABB99\n:02000200CCDD00\n?\n").c_str()), -1);
  EXPECT_EQ(ImageTable.RecordCount, 33024);
  // The image a second time would need 66,048 entries: capacity fails, the first copy stays.
  EXPECT_EQ(LoadImageFromFile(VANTOR2_FIRMWARE_HEX), -1);
  EXPECT_EQ(ImageTable.RecordCount, 33024);

  ASSERT_EQ(LoadImageFromFile(WriteTempFile(":0200000400F00A\n:04010000A1A2A3A4AA\n").c_str()), 0);
  ASSERT_EQ(ImageTable.RecordCount, 33028);
  EXPECT_EQ(ImageTable.Records[33023].Address, last.Address);
  EXPECT_EQ(ImageTable.Records[33023].Value, last.Value);
  // The new bytes follow directly after 0xF000FF, and their line numbers start again with the new
  // file.
  EXPECT_EQ(ImageTable.Records[33024].Address, 0xF00100u);
  EXPECT_EQ(ImageTable.Records[33027].Value, 0xA4);
  EXPECT_EQ(ImageTable.Records[33027].SourceLine, 2);
}

TEST(EmbeddedImageText, HasTheLayoutTheUpgradeRelies) {
  const std::vector<std::string> text = FileLines();
  ASSERT_EQ(text.size(), 2067u);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool extended = i == 0 || i == 2049 || i == 2066;
    ASSERT_EQ(text[i].size(), extended ? 15u : 43u) << "line " << i + 1;
    ASSERT_EQ(text[i].find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << "line " << i + 1;
  }
  EXPECT_EQ(text[0], ":020000040000FA");
  EXPECT_EQ(text[2049], ":0200000400F00A");
  EXPECT_EQ(text[2066], ":020000040030CA");

  const ParsedImage image = Parse(text);
  for (size_t i = 0; i < image.lines.size(); ++i) {
    const ParsedLine &l = image.lines[i];
    if (l.type == 4) continue;
    ASSERT_EQ(l.type, 0) << "line " << i + 1;
    ASSERT_EQ(l.count, 16) << "line " << i + 1;
    // Offsets restart after the second address record: index 2048 is the last program line at
    // 0x7FF0, and index 2050 is the first EEPROM line at 0.
    const int expectedOffset = i < 2049 ? static_cast<int>(i - 1) * 16 : static_cast<int>(i - 2050) * 16;
    ASSERT_EQ(l.offset, expectedOffset) << "line " << i + 1;
  }

  // Checksums: wrong in 573 of the 579 application lines (34..612), right everywhere else.
  int mismatched = 0;
  for (size_t i = 0; i < image.lines.size(); ++i) {
    const bool application = i + 1 >= 34 && i + 1 <= 612;
    if (application) {
      mismatched += image.lines[i].checksumMatches ? 0 : 1;
    } else {
      EXPECT_TRUE(image.lines[i].checksumMatches) << "line " << i + 1;
    }
  }
  EXPECT_EQ(mismatched, 573);

  // Program memory.
  EXPECT_TRUE(AllErased(image, 0x0000, 0x0200));
  EXPECT_TRUE(AllErased(image, 0x2630, 0x8000));
  EXPECT_NE(image.memory.at(0x0200), 0xFF);
  EXPECT_NE(image.memory.at(0x262F), 0xFF);
  // 0x2430 bytes make exactly 1,158 blocks, so no block of the application is blank.
  EXPECT_EQ(NonBlankBlocks(image, 0x0200, 0x2630), 1158);
  for (int escaped : {0x04, 0x05, 0x0F}) {
    bool present = false;
    for (uint32_t a = 0x0200; a < 0x2630; ++a) present = present || image.memory.at(a) == escaped;
    EXPECT_TRUE(present) << "no byte " << escaped << " in the application";
  }

  // Data EEPROM.
  const struct {
    uint32_t from, to;
    bool blank;
  } regions[] = {{0xF00000, 0xF00010, false}, {0xF00010, 0xF00020, false},
                 {0xF00020, 0xF00030, true},  {0xF000A0, 0xF000F0, true},
                 {0xF000F0, 0xF00100, false}};
  for (const auto &r : regions) {
    EXPECT_EQ(AllErased(image, r.from, r.to), r.blank) << std::hex << r.from;
  }
  for (uint32_t line = 0xF00030; line < 0xF000A0; line += 16) {
    EXPECT_FALSE(AllErased(image, line, line + 16)) << std::hex << line;
  }
  // The blank regions above take 12 of the 32 blocks, so 19 means that one more half-line is
  // blank. The next check places it at or above 0xF00080, where 10 of 16 blocks are already blank
  // and 5 are not.
  EXPECT_EQ(NonBlankBlocks(image, 0xF00000, 0xF00100), 19);
  EXPECT_EQ(NonBlankBlocks(image, 0xF00080, 0xF00100), 5);
}

#ifdef VANTOR2_PYTHON
TEST(EmbeddedImageText, GeneratorReproducesTheCommittedFile) {
  const std::string command =
      std::string("\"") + VANTOR2_PYTHON + "\" \"" + VANTOR2_FIRMWARE_GENERATOR + "\" --stdout";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // The output is read to its end first, so the generator is never cut off while writing. A
  // non-zero status means that it failed, whatever it printed.
  ASSERT_EQ(pclose(pipe), 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole texts.
  EXPECT_TRUE(output == ReadText(VANTOR2_FIRMWARE_HEX)) << "generate_firmware.py output differs";
}
#endif

}  // namespace
