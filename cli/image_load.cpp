// The image the console installs.
#include "image_load.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "embedded_image.h"
#include "hex_loader.h"
#include "image_table.h"

std::string LoadImage(const std::string &hexPath) {
  if (hexPath.empty()) {
    if (LoadImageFromMemo(EmbeddedImageMemo{}) != 0 || ImageTable.RecordCount <= 0)
      return "the built-in image did not load";
    return "";
  }
  ImageTable.RecordCount = 0;  // the file replaces the built-in image
  std::FILE *probe = std::fopen(hexPath.c_str(), "r");
  if (probe == nullptr) return "cannot read " + hexPath + ": " + std::strerror(errno);
  std::fclose(probe);
  if (LoadImageFromFile(hexPath.c_str()) != 0) return hexPath + " is not an Intel HEX file the tool accepts";
  if (ImageTable.RecordCount <= 0) return hexPath + " holds no data records";
  return "";
}
