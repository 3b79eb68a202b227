// A HEX text already in memory as the loader's line source, cut into lines exactly as the
// file loader's fgets cuts a file: up to and including a line end, at most 399 characters
// at a time. Loading a file's bytes through it gives what loading the file would.
#pragma once

#include <algorithm>
#include <string_view>

#include "image/hex_loader_internal.h"

class HexTextLines : public HexLineSource {
public:
  explicit HexTextLines(std::string_view text) : text_(text) {}
  bool NextLine(std::string_view &line) override {
    if (pos_ >= text_.size()) return false;
    size_t length = std::min(text_.size() - pos_, static_cast<size_t>(HexLineBufferSize - 1));
    const size_t end = text_.substr(pos_, length).find('\n');
    if (end != std::string_view::npos) length = end + 1;
    line = text_.substr(pos_, length);
    pos_ += length;
    return true;
  }

private:
  std::string_view text_;
  size_t pos_ = 0;
};
