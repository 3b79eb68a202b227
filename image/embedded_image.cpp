#include "image/embedded_image.h"

// EmbeddedImageLines() lives in the source generated from firmware.hex.

int EmbeddedImageMemo::LineCount() const { return static_cast<int>(EmbeddedImageLines().size()); }

std::string EmbeddedImageMemo::LineAt(int index) const {
  return std::string(EmbeddedImageLines()[static_cast<size_t>(index)]);
}
