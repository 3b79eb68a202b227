// The loader's one algorithm behind its two entry points, open to the tests and the fuzzer.
#pragma once

#include <cstdint>
#include <string_view>

// Where the lines of one load come from.
class HexLineSource {
public:
  virtual ~HexLineSource() = default;
  // Gives the next line, or returns false at the end of input. The view stays valid until
  // the next call. The loader reads no character outside the view.
  virtual bool NextLine(std::string_view &line) = 0;
};

// The entry points differ in three places: the file loader tests the start code of every
// line it reads first, and fails at the end of input when the table is empty.
enum class HexInput { Memo, File };

// Line buffer of the loader: 399 characters and the terminator.
inline constexpr int HexLineBufferSize = 400;

int LoadImageFromLines(HexLineSource &source, HexInput input);

// "%x"-style conversion of one field copied out on its own: optional leading white space,
// an optional sign, an optional 0x/0X, then hex digits of either case up to the first other
// character. False when there is no hex digit to convert.
bool ConvertHexField(std::string_view field, uint32_t &value);
