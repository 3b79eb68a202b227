// Frames as the bootloader's line carries them, for the tests' side of the line: the one
// encoder (start pair, payload and checksum escaped, end byte) and the one finder that
// follows frames in a stream of bytes as the bootloader's receiver does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

inline constexpr uint8_t FrameStart = 0x0F;
inline constexpr uint8_t FrameEnd = 0x04;
inline constexpr uint8_t FrameEscape = 0x05;

// One frame as it goes on the line. `checksum` replaces the right one (for a damaged frame).
inline std::vector<uint8_t> Frame(const std::vector<uint8_t> &payload, std::optional<uint8_t> checksum = std::nullopt) {
  std::vector<uint8_t> out{FrameStart, FrameStart};
  auto put = [&out](uint8_t b) {
    if (b == FrameEnd || b == FrameEscape || b == FrameStart) out.push_back(FrameEscape);
    out.push_back(b);
  };
  uint8_t sum = 0;
  for (uint8_t b : payload) {
    put(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  put(checksum ? *checksum : static_cast<uint8_t>(0x100 - sum));
  out.push_back(FrameEnd);
  return out;
}

// Follows the frames of one direction of the line, byte by byte: a start pair opens a frame
// (a start byte inside one begins a new start pair), the escape byte takes the next byte
// as data, the end byte closes it.
class FrameFinder {
public:
  enum class Event { None, Started, Ended };

  Event Feed(uint8_t b) {
    if (!inFrame_) {
      starts_ = b == FrameStart ? starts_ + 1 : 0;
      if (starts_ < 2) return Event::None;
      inFrame_ = true;
      escaped_ = false;
      current_.clear();
      return Event::Started;
    }
    if (escaped_) {
      escaped_ = false;
      current_.push_back(b);
    } else if (b == FrameEscape) {
      escaped_ = true;
    } else if (b == FrameEnd) {
      inFrame_ = false;
      starts_ = 0;
      uint8_t sum = 0;
      for (uint8_t c : current_) sum = static_cast<uint8_t>(sum + c);
      wellFormed_ = !current_.empty() && sum == 0;
      last_.assign(current_.begin(), current_.empty() ? current_.end() : current_.end() - 1);
      return Event::Ended;
    } else if (b == FrameStart) {
      inFrame_ = false;
      starts_ = 1;
    } else {
      current_.push_back(b);
    }
    return Event::None;
  }
  // The last frame that ended: its payload (checksum byte dropped), and whether its
  // checksum was right.
  const std::vector<uint8_t> &LastPayload() const { return last_; }
  bool LastWellFormed() const { return wellFormed_; }

private:
  bool inFrame_ = false;
  bool escaped_ = false;
  bool wellFormed_ = false;
  int starts_ = 0;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> last_;
};

}  // namespace testsupport
