/*
 * Turns payloads into escaped, checksummed frames and recovers them from a byte stream one byte at
 * a time. The receiver hunts for two start bytes, then stores unescaped bytes while keeping a
 * running sum that must be zero at the end byte. Its state carries over between calls, and the
 * stored bytes last only until a later Push or Reset clears them.
 */
#include "devsim/frame.h"

namespace devsim {

uint8_t Checksum(const uint8_t *payload, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  // Payload 06 00 sums to 0x06 and gives 0xFA, so payload and checksum together wrap to zero.
  return static_cast<uint8_t>(0x100 - sum);
}

std::vector<uint8_t> EncodeFrame(const std::vector<uint8_t> &payload, uint8_t checksumOffset) {
  std::vector<uint8_t> out;
  // Worst case: two start bytes, every payload byte escaped, an escaped checksum and the end byte.
  out.reserve(payload.size() * 2 + 5);
  out.push_back(FrameStart);
  out.push_back(FrameStart);
  for (uint8_t b : payload) {
    if (NeedsEscape(b)) out.push_back(FrameEscape);
    out.push_back(b);
  }
  const uint8_t sum = static_cast<uint8_t>(Checksum(payload.data(), payload.size()) + checksumOffset);
  if (NeedsEscape(sum)) out.push_back(FrameEscape);
  out.push_back(sum);
  out.push_back(FrameEnd);
  return out;
}

FrameReceiver::Result FrameReceiver::Store(uint8_t byte) {
  if (stored_.size() >= FrameCapacity) {
    state_ = State::Hunt2;
    stored_.clear();
    sum_ = 0;
    return Result::Overflow;
  }
  stored_.push_back(byte);
  sum_ = static_cast<uint8_t>(sum_ + byte);
  state_ = State::InFrame;
  return Result::None;
}

FrameReceiver::Result FrameReceiver::Push(uint8_t byte) {
  switch (state_) {
    case State::Hunt2:
      state_ = byte == FrameStart ? State::Hunt1 : State::Hunt2;
      return Result::None;
    case State::Hunt1: {
      // The loss is reported one byte after the 0x0F that caused it, whether or not this byte
      // completes a new start pair.
      const bool dropped = fromFrame_;
      fromFrame_ = false;
      if (byte == FrameStart) {
        state_ = State::InFrame;
      } else {
        state_ = State::Hunt2;
      }
      stored_.clear();
      sum_ = 0;
      return dropped ? Result::Abandoned : Result::None;
    }
    case State::InFrame:
      if (byte == FrameEnd) {
        state_ = State::Hunt2;
        return sum_ == 0 ? Result::Frame : Result::BadSum;
      }
      if (byte == FrameEscape) {
        state_ = State::AfterEscape;
        return Result::None;
      }
      if (byte == FrameStart) {
        // A new start pair may begin here; what was stored counts for nothing.
        state_ = State::Hunt1;
        fromFrame_ = true;
        return Result::None;
      }
      return Store(byte);
    case State::AfterEscape:
      return Store(byte);
  }
  return Result::None;
}

bool FrameReceiver::Reset() {
  const bool had = InFrame() || fromFrame_;
  fromFrame_ = false;
  state_ = State::Hunt2;
  stored_.clear();
  sum_ = 0;
  return had;
}

}  // namespace devsim
