// The image the console installs: the built-in one or an Intel HEX file.
#pragma once

#include <cstdio>
#include <string>

// Loads the image into ImageTable before any port is touched: the built-in image when
// hexPath is empty, else the file, read strictly (see hex_file.h). Returns an empty string,
// or the reason it was refused. A file's warnings go to stderr, its summary line to `human`
// (nowhere when it is nullptr).
std::string LoadImage(const std::string &hexPath, std::FILE *human);
