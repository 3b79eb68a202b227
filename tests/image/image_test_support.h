// Shared helpers of the image tests: a fixture that leaves ImageTable's count as it found
// it, and temporary HEX files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/image_table.h"

class ImageTableTest : public ::testing::Test {
protected:
  void SetUp() override { savedCount_ = ImageTable.RecordCount; }
  void TearDown() override {
    ImageTable.RecordCount = savedCount_;
    for (const std::string &path : files_) std::remove(path.c_str());
  }

  // Stands for the entries of an earlier load: n marked entries, RecordCount = n.
  static void Prefill(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      ImageTable.Records[i] = {0xDEAD0000u + static_cast<uint32_t>(i),
                               static_cast<int16_t>(i & 0xFF), -7};
    }
    ImageTable.RecordCount = n;
  }
  static bool PrefillIntact(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      const ImageRecord &r = ImageTable.Records[i];
      if (r.Address != 0xDEAD0000u + static_cast<uint32_t>(i) || r.Value != (i & 0xFF) ||
          r.SourceLine != -7) {
        return false;
      }
    }
    return true;
  }

  // Writes text byte for byte to a new temporary file, removed after the test.
  std::string WriteTempFile(const std::string &text) {
    std::string path = ::testing::TempDir() + "vantor2_image_XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

private:
  int32_t savedCount_ = 0;
  std::vector<std::string> files_;
};
