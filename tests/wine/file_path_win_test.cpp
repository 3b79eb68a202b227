// The "open" button's loader on Windows: a file whose name the system's 8-bit code page
// cannot hold (as the open-file dialog gives it, in UTF-16) is reached through its UTF-8
// path; a folder is refused as on Linux. Runs under Wine (a Windows program).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "window/win32/wide_text.h"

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

}  // namespace
