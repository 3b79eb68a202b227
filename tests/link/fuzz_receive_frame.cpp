// libFuzzer target: ReceiveFrame fed from memory. The first input byte chooses the
// capacity, the rest is the line; the end of the input is silence. The reply buffer is
// exactly capacity bytes on the heap, so AddressSanitizer catches any store beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "link/codec.h"

namespace {

class InputChannel : public ByteChannel {
public:
  InputChannel(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  PortRead ReadByte(uint8_t &byte) override {
    if (position_ == size_) return PortRead::NoByte;
    byte = data_[position_++];
    return PortRead::Byte;
  }
  bool WriteByte(uint8_t) override { return true; }
  size_t position() const { return position_; }
  bool AtEnd() const { return position_ == size_; }

private:
  const uint8_t *data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint16_t capacity = data[0] == 0xFF ? 256 : data[0];
  InputChannel channel(data + 1, size - 1);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);

  // Receive frame after frame until the input runs out, as Transact's attempts would.
  for (;;) {
    const size_t before = channel.position();
    int32_t result = ReceiveFrame(channel, buffer.get(), capacity);
    const size_t read = channel.position() - before;
    if (read > ReceiveFrameDropLimit + 2u * capacity + 3) std::abort();  // hunt not bounded
    if (result >= 0) {
      if (result > capacity) std::abort();
      uint8_t sum = 0;
      for (int32_t i = 0; i < result; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
      if (sum != 0) std::abort();  // a reply that does not add up was accepted
    } else if (result != LinkNoByte && result != LinkOverflow && result != LinkBadChecksum) {
      std::abort();  // -1 is for failing reads only, and this input never fails
    }
    if (result == LinkNoByte && channel.AtEnd()) break;
    if (read == 0) std::abort();  // no progress
  }
  return 0;
}
