// Hands the loader each line in a heap buffer of exactly the line's size, so that
// AddressSanitizer flags any read past the end of a line.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/hex_loader_internal.h"

class ExactLines : public HexLineSource {
public:
  explicit ExactLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool NextLine(std::string_view &line) override {
    if (next_ >= lines_.size()) return false;
    const std::string &text = lines_[next_++];
    current_ = std::make_unique<char[]>(text.size());
    if (!text.empty()) std::memcpy(current_.get(), text.data(), text.size());
    line = std::string_view(current_.get(), text.size());
    return true;
  }

private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::unique_ptr<char[]> current_;
};
