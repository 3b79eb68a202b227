// The "open" button's loader on Windows: a file whose name the system's 8-bit code page
// cannot hold (as the open-file dialog gives it, in UTF-16) is reached through its UTF-8
// path; a folder is refused as on Linux; the file's text is what the C library's text mode
// reads of it. Runs under Wine (a Windows program).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/wide_text_win.h"

namespace {

class UnicodePath : public ::testing::Test {
protected:
  void SetUp() override {
    ImageTable.RecordCount = 0;
    wchar_t temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    folder_ = std::filesystem::path(temp) / L"vantor2-\u00fcbung-\u56fa\u4ef6";
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Writes the embedded image's lines as a file of that name in the folder.
  std::filesystem::path WriteImage(const wchar_t *name) {
    const std::filesystem::path file = folder_ / name;
    FILE *out = _wfopen(file.c_str(), L"wb");
    EXPECT_NE(out, nullptr);
    if (!out) return file;
    for (const auto &line : EmbeddedImageLines()) std::fprintf(out, "%.*s\r\n", static_cast<int>(line.size()), line.data());
    std::fclose(out);
    return file;
  }
  std::filesystem::path folder_;
};

TEST_F(UnicodePath, FileNamedOutsideTheCodePageLoadsThroughItsUtf8Path) {
  const std::filesystem::path file = WriteImage(L"Pr\u00fcfung-\u0444\u0430\u0439\u043b-\u56fa\u4ef6.hex");
  const std::string utf8 = Utf8(file.wstring());
  ASSERT_NE(utf8.find("\xc3\xbc"), std::string::npos);  // the u-umlaut, as UTF-8
  EXPECT_EQ(LoadImageFromFile(utf8.c_str()), 0);
  EXPECT_EQ(ImageTable.RecordCount, 33024);
  EXPECT_EQ(ImageTable.Records[512].Address, 0x200u);
  // The same name in the system's 8-bit code page names no file: the C library's own
  // fopen cannot reach it.
  char ansi[MAX_PATH * 2] = {};
  WideCharToMultiByte(CP_ACP, 0, file.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
  FILE *direct = std::fopen(ansi, "r");
  EXPECT_EQ(direct, nullptr);
  if (direct) std::fclose(direct);
}

TEST_F(UnicodePath, FolderAndMissingFileAreRefusedWithTheTableLeftAlone) {
  WriteImage(L"present.hex");
  ASSERT_EQ(LoadImageFromFile(Utf8((folder_ / L"present.hex").wstring()).c_str()), 0);
  const int32_t before = ImageTable.RecordCount;
  EXPECT_EQ(LoadImageFromFile(Utf8(folder_.wstring()).c_str()), -1);
  EXPECT_EQ(LoadImageFromFile(Utf8((folder_ / L"\u00e4bsent.hex").wstring()).c_str()), -1);
  EXPECT_EQ(LoadImageFromFile("\xff\xfe not UTF-8"), -1);
  EXPECT_EQ(ImageTable.RecordCount, before);
}

// The loader reads a file's text as the C library's text mode gives it (a CR LF pair is one
// LF, a Ctrl-Z ends the text), as when it read the file with fgets: a line of 398
// characters before its CR LF is one line, not one and an empty one, and what follows a
// Ctrl-Z is not read. Each file loads as the bytes that _wfopen(..., L"r") reads of it.
TEST_F(UnicodePath, FileTextIsWhatTheCLibrarysTextModeReads) {
  const std::string record = ":02000000AABB99", other = ":02000200CCDD00";
  const std::string longRecord = ":C4000000" + std::string(389, 'A');  // 398 characters
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"LineOf398BeforeCrLf", longRecord + "\r\n" + record + "\r\n"},
      {"CtrlZEndsTheText", record + "\r\n\x1a not a record\r\n"},
      {"LoneCrStays", record + "\r" + other + "\r\n"},
      {"CrCrLf", record + "\r\r\n" + other + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = folder_ / L"text.hex";
    FILE *out = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), out);
    std::fclose(out);
    std::string text;
    FILE *in = _wfopen(file.c_str(), L"r");
    ASSERT_NE(in, nullptr);
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, got);
    std::fclose(in);

    ImageTable.RecordCount = 0;
    const int expected = LoadImageFromFileBytes(text);
    const std::vector<ImageRecord> wanted(ImageTable.Records, ImageTable.Records + ImageTable.RecordCount);
    ImageTable.RecordCount = 0;
    EXPECT_EQ(LoadImageFromFile(Utf8(file.wstring()).c_str()), expected);
    ASSERT_EQ(ImageTable.RecordCount, static_cast<int32_t>(wanted.size()));
    for (size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(ImageTable.Records[i].Address, wanted[i].Address) << i;
      EXPECT_EQ(ImageTable.Records[i].Value, wanted[i].Value) << i;
      EXPECT_EQ(ImageTable.Records[i].SourceLine, wanted[i].SourceLine) << i;
    }
  }
  // The first two differ from the file's own bytes, so the text mode is what decided them.
  ImageTable.RecordCount = 0;
  EXPECT_EQ(LoadImageFromFileBytes(longRecord + "\r\n" + record + "\r\n"), -1);
  EXPECT_EQ(LoadImageFromFileBytes(record + "\r\n\x1a not a record\r\n"), -1);
}

}  // namespace
