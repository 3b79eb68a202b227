// The console's message for a refused image.
#include "image_refusal.h"

#include <cstdio>

std::string DescribeImageRefusal(const UpgradeFailure &failure) {
  std::string text = "failed step: image: ";
  text += failure.reason != nullptr ? failure.reason : "the image was refused";
  if (failure.sourceLine > 0) {
    char where[96];
    std::snprintf(where, sizeof where, " (first at address 0x%06X, line %d of the HEX text)",
                  static_cast<unsigned>(failure.address), static_cast<int>(failure.sourceLine));
    text += where;
  }
  return text + "; nothing was sent";
}
