// The device's side of the framing: a receiver that finds frames in the incoming byte
// stream exactly as the tool's receiver does, and the encoder of reply frames.
//
// Frame: 0x0F 0x0F, payload with 0x04/0x05/0x0F preceded by the escape 0x05, the checksum
// (two's complement of the payload sum, escaped likewise), 0x04. An unescaped 0x0F inside a
// frame counts as the first byte of a new start pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

inline constexpr uint8_t FrameStart = 0x0F;
inline constexpr uint8_t FrameEnd = 0x04;
inline constexpr uint8_t FrameEscape = 0x05;
// Largest number of stored bytes (payload and checksum) of one frame; a longer frame is
// abandoned, as the tool's receiver abandons a reply beyond its 256-byte capacity.
inline constexpr size_t FrameCapacity = 256;

uint8_t Checksum(const uint8_t *payload, size_t length);
inline bool NeedsEscape(uint8_t b) { return b == FrameStart || b == FrameEnd || b == FrameEscape; }

// The bytes of one frame on the line. The checksum is the correct one plus checksumOffset
// (a non-zero offset gives a frame whose bytes do not add up).
std::vector<uint8_t> EncodeFrame(const std::vector<uint8_t> &payload, uint8_t checksumOffset = 0);

class FrameReceiver {
public:
  enum class Result {
    None,       // byte consumed, nothing complete yet
    Frame,      // a frame ended and its bytes add up: Stored() holds payload and checksum
    BadSum,     // a frame ended and its bytes do not add up
    Overflow,   // a frame grew beyond FrameCapacity; it is abandoned and the hunt starts over
    Abandoned,  // an unescaped 0x0F inside a frame dropped the bytes stored so far
  };

  Result Push(uint8_t byte);
  // Abandons a partly received frame (the tool's receiver does so after its read time-out);
  // true if bytes of a frame had been taken.
  bool Reset();
  bool InFrame() const { return state_ == State::InFrame || state_ == State::AfterEscape; }
  bool FrameStarted() const { return state_ != State::Hunt2; }
  const std::vector<uint8_t> &Stored() const { return stored_; }

private:
  enum class State { Hunt2, Hunt1, InFrame, AfterEscape };
  Result Store(uint8_t byte);

  State state_ = State::Hunt2;
  std::vector<uint8_t> stored_;
  uint8_t sum_ = 0;
  bool fromFrame_ = false;  // Hunt1 was entered from inside a frame
};

}  // namespace devsim
