// The image the console installs: the built-in one or an Intel HEX file.
#pragma once

#include <string>

// Loads the image into ImageTable before any port is touched: the built-in image when
// hexPath is empty, else the file. Returns an empty string, or the reason it was refused.
std::string LoadImage(const std::string &hexPath);
