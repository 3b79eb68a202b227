// The image the console installs: the built-in one or an Intel HEX file, read and checked
// once per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/run/options.h"

// The image of one run, as loaded: what a single port installs, and what the several-port
// runner hands to every child so that all ports install the same bytes.
struct RunImage {
  std::string source = "built-in";  // "built-in" or the --hex path
  bool fromFile = false;
  std::string fileBytes;            // the file's bytes as read, checked and loaded
  uint32_t fileCrc32 = 0;           // their CRC-32, the figure of the summary line
};

// Loads the image into ImageTable before any port is touched: the built-in image when
// there is no --hex, else the file, read strictly (see hex_file.h). With --hex-from-stdin
// the file's bytes come on standard input instead, as the process that started this one
// read and checked them; they are refused unless their CRC-32 is the one it gave. Returns
// an empty string, or the reason the image was refused. A file's warnings go to stderr, its
// summary line to `human` (nowhere when it is nullptr).
std::string LoadImage(const CliOptions &options, std::FILE *human, RunImage &image);

// The check the upgrade makes of the loaded image before it sends anything, made before
// any port is touched: by the dry run, so that a station's preflight refuses what every
// device would refuse, and by the several-port run, so that a refused image starts no port.
// Returns 0 when the upgrade takes the image; else says why on stderr in the words a
// single port's upgrade uses and returns that upgrade's exit code (1).
int RefuseUnfitRunImage();
