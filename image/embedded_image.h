// The firmware image the tool carries: the 2,067 lines of image/firmware.hex, compiled in.
#pragma once

#include <span>
#include <string_view>

#include "image/hex_loader.h"

std::span<const std::string_view> EmbeddedImageLines();

// The embedded lines as a MemoLines, for LoadImageFromMemo.
class EmbeddedImageMemo : public MemoLines {
public:
  int LineCount() const override;
  std::string LineAt(int index) const override;
};
