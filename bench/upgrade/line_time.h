// The time the bytes of an exchange need on a serial line, for the upgrade benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devsim/virtual_device.h"

namespace bench {

// Bytes of the frame that carries `payload`: start pair, escaped payload, escaped
// checksum, end byte.
inline size_t FrameSize(const std::vector<uint8_t> &payload) {
  auto size = [](uint8_t b) -> size_t { return (b == 0x04 || b == 0x05 || b == 0x0F) ? 2 : 1; };
  uint8_t sum = 0;
  size_t bytes = 2 + 1;  // start pair, end byte
  for (uint8_t b : payload) {
    bytes += size(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  return bytes + size(static_cast<uint8_t>(-sum));
}

// The bytes that crossed the line from `since` (device clock) on.
struct LineBytes {
  size_t toDevice = 0;
  size_t fromDevice = 0;
  int exchanges = 0;
  // Seconds they need at `baud`, 10 bits a byte.
  double Seconds(uint32_t baud) const { return static_cast<double>(toDevice + fromDevice) * 10.0 / baud; }
};

inline LineBytes CountLineBytes(const std::vector<devsim::Event> &transcript, double since) {
  LineBytes line;
  for (const devsim::Event &e : transcript) {
    if (e.seconds < since) continue;
    if (e.kind == devsim::Event::Request) {
      line.toDevice += FrameSize(e.bytes);
      ++line.exchanges;
    } else if (e.kind == devsim::Event::Reply) {
      line.fromDevice += FrameSize(e.bytes);
    }
  }
  return line;
}

// The tool's own delay from `since` on: from each reply's last byte to the first byte of
// the next request, less the one byte time by which the device dates a request byte late.
inline double ToolDelaySeconds(const std::vector<devsim::Event> &transcript, double since, uint32_t baud) {
  double total = 0;
  const devsim::Event *lastReply = nullptr;
  for (const devsim::Event &e : transcript) {
    if (e.seconds < since) continue;
    if (e.kind == devsim::Event::Reply) {
      lastReply = &e;
    } else if (e.kind == devsim::Event::Request && lastReply) {
      total += e.firstByteSeconds - lastReply->lastByteSeconds - 10.0 / baud;
      lastReply = nullptr;
    }
  }
  return total;
}

}  // namespace bench
