// Intel HEX loader: appends every data byte it accepts to ImageTable.
// Two entry points, one algorithm: a list of lines (the window's memo, the embedded
// image, a test's vector) and a text file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A list of lines read by index, as the window's memo offers them.
class MemoLines {
public:
  virtual ~MemoLines() = default;
  virtual int LineCount() const = 0;
  virtual std::string LineAt(int index) const = 0;
};

// Lines held in a vector (tests, the console front end).
class VectorLines : public MemoLines {
public:
  explicit VectorLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  int LineCount() const override { return static_cast<int>(lines_.size()); }
  std::string LineAt(int index) const override { return lines_[static_cast<size_t>(index)]; }

private:
  std::vector<std::string> lines_;
};

// Returns 0 or -1. Appends after what the table holds. A failed load leaves the table as it
// was, except where the text would be installed elsewhere than it says (data after an
// extended segment address record that moves it, see hex_loader.cpp): then the table is
// emptied and ImageTable.EmptiedFor says why, so that the upgrade refuses it.
int LoadImageFromMemo(const MemoLines &memo);
// Returns 0 or -1. Appends after what the table holds, as LoadImageFromMemo. The file is
// read whole first (regular_file.h): a path that is not a regular file (a FIFO, a directory,
// a device) gives -1 without being opened, so it never blocks, and so does a file larger
// than RegularFileLimit; the table is left as it was. A file that changed while it was read
// (its size or modification time moved, or its bytes differ when read again) gives -1 with
// the table emptied and the reason in ImageTable.EmptiedFor: the table would hold a mixture
// of two versions. On Windows the path is UTF-8 (see ReadRegularTextFile).
int LoadImageFromFile(const char *path);
// Returns 0 or -1: a file's bytes, already read whole, loaded as LoadImageFromFile loads the
// file (the same cutting into lines, the same rules for a file's lines).
int LoadImageFromFileBytes(std::string_view bytes);
