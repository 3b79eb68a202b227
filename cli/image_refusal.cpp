// The console's message for a refused image.
#include "image_refusal.h"

#include <cstdio>

std::string DescribeImageRefusal(const UpgradeFailure &failure) {
  std::string text = "failed step: image: ";
  text += failure.reason != nullptr ? failure.reason : "the image was refused";
  if (failure.sourceLine > 0) {
    char where[96];
    // Six digits, as the device's addresses; eight for one that does not fit in 24 bits.
    std::snprintf(where, sizeof where, " (first at address 0x%0*X, line %d of the HEX text)",
                  failure.address > 0xFFFFFF ? 8 : 6, static_cast<unsigned>(failure.address),
                  static_cast<int>(failure.sourceLine));
    text += where;
  }
  return text + "; nothing was sent";
}
