// The image the console installs.
#include "image_load.h"

#include "embedded_image.h"
#include "hex_file.h"
#include "hex_loader.h"
#include "image_table.h"

std::string LoadImage(const std::string &hexPath, std::FILE *human) {
  if (hexPath.empty()) {
    if (LoadImageFromMemo(EmbeddedImageMemo{}) != 0 || ImageTable.RecordCount <= 0)
      return "the built-in image did not load";
    return "";
  }
  // Read once, checked strictly, loaded from the same bytes; replaces the built-in image.
  HexFileReport report;
  if (LoadHexFileStrictly(hexPath, report) != 0) return report.problem;
  for (const std::string &warning : report.warnings) std::fprintf(stderr, "vantor2-cli: warning: %s\n", warning.c_str());
  if (human != nullptr) std::fprintf(human, "vantor2-cli: %s\n", report.summary.c_str());
  return "";
}
